# Windows test programs run under Wine in a private prefix inside the build tree. One fixture
# creates the prefix and starts a persistent wineserver; another ends that server when the
# tests are done. Tests share the fixed kernel-object names and the registry of the prefix,
# so they hold one resource lock and never run side by side.
#
# The 64-bit build gets a win64 prefix, which runs programs of both bitnesses; there the loader is
# wine64, so that Wine's own programs (regsvr32, reg, cmd) are the 64-bit ones and see the 64-bit
# registry view. The 32-bit build keeps a win32 prefix and the plain wine loader.
set(QZ_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Private Wine prefix for the tests")
if(QZ_ARCH STREQUAL "x86_64")
  set(QZ_WINEARCH win64)
  find_program(QZ_WINE_LOADER NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(QZ_WINE_LOADER NAMES wine64 REQUIRED)
else()
  set(QZ_WINEARCH win32)
  find_program(QZ_WINE_LOADER NAMES wine REQUIRED)
endif()
set(QZ_WINE_ENV
  "WINEPREFIX=${QZ_WINEPREFIX}"
  "WINEDEBUG=-all"
  "WINEDLLOVERRIDES=mscoree,mshtml="
  "WINEARCH=${QZ_WINEARCH}"
  "QZ_WINE=${QZ_WINE_LOADER}")
if(NOT TEST wine.prefix.up)
  add_test(NAME wine.prefix.up COMMAND ${CMAKE_SOURCE_DIR}/tools/wine-prefix.sh up)
  add_test(NAME wine.prefix.down COMMAND ${CMAKE_SOURCE_DIR}/tools/wine-prefix.sh down)
  set_tests_properties(wine.prefix.up PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${QZ_WINE_ENV}"
                       RESOURCE_LOCK wineprefix TIMEOUT 300)
  set_tests_properties(wine.prefix.down PROPERTIES FIXTURES_CLEANUP wine
                       ENVIRONMENT "${QZ_WINE_ENV}" RESOURCE_LOCK wineprefix)
endif()

# qz_add_wine_test(NAME name COMMAND exe args... [TIMEOUT s])
# Runs a Windows program (or, with SCRIPT, a shell script given the Wine environment).
function(qz_add_wine_test)
  cmake_parse_arguments(W "SCRIPT" "NAME;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 600)
  endif()
  if(W_SCRIPT)
    add_test(NAME ${W_NAME} COMMAND ${W_COMMAND})
  else()
    add_test(NAME ${W_NAME} COMMAND ${CMAKE_SOURCE_DIR}/tools/wine-run.sh ${W_COMMAND})
  endif()
  set_tests_properties(${W_NAME} PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wineprefix
                       ENVIRONMENT "${QZ_WINE_ENV}" TIMEOUT ${W_TIMEOUT})
endfunction()
