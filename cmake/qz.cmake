# Project-wide settings and small helpers shared by every folder.

add_library(qz_options INTERFACE)
target_compile_options(qz_options INTERFACE -Wall -Wextra -Werror)
if(WIN32)
  # Which of the two Windows products this tree builds; its Wine prefix and clients follow it.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QZ_ARCH x86_64)
  else()
    set(QZ_ARCH i686)
  endif()
  target_compile_definitions(qz_options INTERFACE
    WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0601)
  # Nothing from the toolchain may have to sit beside our files in a host's process.
  target_link_options(qz_options INTERFACE -static -static-libgcc -static-libstdc++)
  target_link_libraries(qz_options INTERFACE strmiids uuid ole32 oleaut32 advapi32)
elseif(QZ_FUZZ)
  # Coverage for the fuzzer in every library; the targets add the fuzzer's main.
  target_compile_options(qz_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(qz_options INTERFACE -fsanitize=address,undefined)
elseif(QZ_SANITIZE)
  target_compile_options(qz_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  target_link_options(qz_options INTERFACE -fsanitize=address,undefined)
endif()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(qz_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# qz_add_gtest(NAME name SOURCES ... LIBS ... [ARGS ...] [SERIAL])
# A GoogleTest executable: run natively on Linux, under Wine for the Windows builds.
# SERIAL marks tests that use the fixed kernel-object names or the registry of the prefix.
function(qz_add_gtest)
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE qz_options ${T_LIBS})
  if(WIN32)
    target_link_libraries(${T_NAME} PRIVATE qz_gtest_main)
    if(QZ_WINE_TESTS)
      qz_add_wine_test(NAME ${T_NAME} COMMAND $<TARGET_FILE:${T_NAME}> ${T_ARGS}
                       TIMEOUT ${T_TIMEOUT})
    endif()
  else()
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
    if(T_TIMEOUT)
      set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
    endif()
  endif()
endfunction()
