# GoogleTest for the Windows test programs, compiled from the sources Debian's googletest
# package installs; only the -posix mingw compilers build it.
set(QZ_GOOGLETEST_SRC /usr/src/googletest/googletest)
if(NOT EXISTS ${QZ_GOOGLETEST_SRC}/src/gtest-all.cc)
  message(FATAL_ERROR "googletest sources not found at ${QZ_GOOGLETEST_SRC}; run tools/bootstrap.sh")
endif()
add_library(qz_gtest STATIC ${QZ_GOOGLETEST_SRC}/src/gtest-all.cc)
target_include_directories(qz_gtest SYSTEM PUBLIC ${QZ_GOOGLETEST_SRC}/include
                           PRIVATE ${QZ_GOOGLETEST_SRC})
target_compile_options(qz_gtest PRIVATE -w)
add_library(qz_gtest_main STATIC ${QZ_GOOGLETEST_SRC}/src/gtest_main.cc)
target_include_directories(qz_gtest_main PRIVATE ${QZ_GOOGLETEST_SRC})
target_link_libraries(qz_gtest_main PUBLIC qz_gtest)
target_compile_options(qz_gtest_main PRIVATE -w)
