# scripts/test runs max(8, 2 x cores) tests at once, since most of them wait on real time; a
# test that keeps cores busy says so with PROCESSORS, counted in these slots per core, so that a
# small machine is not asked to run more of them at once than it has cores.
if(NOT DEFINED TARVANE_SLOTS_PER_CORE)
  execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc
    ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT cores GREATER 0)
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  math(EXPR slots "2 * ${cores}")
  if(slots LESS 8)
    set(slots 8)
  endif()
  math(EXPR per_core "(${slots} + ${cores} - 1) / ${cores}")
  set(TARVANE_SLOTS_PER_CORE ${per_core} CACHE STRING "ctest slots that stand for one core (see cmake/tarvane.cmake)")
endif()

# GoogleTest's and GoogleMock's headers and their instantiations are most of the tests' compile
# time, so they are compiled once, here, and every test executable reuses the result. GCC takes a
# precompiled header only when the flags match, so this target is built like the tests: an
# executable (position-independent as they are) with their definitions.
# The folders, given to the tests in the environment too, are also compiled in, for tests run
# outside CTest.
set(TARVANE_TEST_DEFINITIONS
  TARVANE_BUILD_DIR_PATH="${CMAKE_BINARY_DIR}" TARVANE_SOURCE_DIR_PATH="${PROJECT_SOURCE_DIR}")
if(TARVANE_TESTS)
  if(NOT EXISTS ${CMAKE_BINARY_DIR}/tarvane_test_pch.cc)  # unchanged, so not rebuilt at each configure
    file(WRITE ${CMAKE_BINARY_DIR}/tarvane_test_pch.cc "")
  endif()
  add_executable(tarvane_test_pch ${CMAKE_BINARY_DIR}/tarvane_test_pch.cc)
  target_link_libraries(tarvane_test_pch PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(tarvane_test_pch PRIVATE ${TARVANE_TEST_DEFINITIONS})
  # A rejected header would only cost time, silently: say so.
  target_compile_options(tarvane_test_pch PRIVATE -Winvalid-pch)
  target_precompile_headers(tarvane_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h>
    <algorithm> <chrono> <cstdio> <cstdlib> <cstring> <filesystem> <fstream> <functional> <map>
    <memory> <set> <sstream> <string> <thread> <vector>)
endif()

# tarvane_use_test_pch(TARGET): a test executable built outside tarvane_unit_test. The header
# was made with these definitions, and GCC takes it only where they are the same.
function(tarvane_use_test_pch name)
  target_compile_definitions(${name} PRIVATE ${TARVANE_TEST_DEFINITIONS})
  target_compile_options(${name} PRIVATE -Winvalid-pch)
  target_precompile_headers(${name} REUSE_FROM tarvane_test_pch)
endfunction()

# tarvane_unit_test(NAME SOURCES ... LIBS ... [PROPERTIES ...])
# One test executable; each gtest case becomes its own CTest test so `ctest -j` spreads them.
# PROPERTIES are added to every case's (e.g. COST, PROCESSORS).
function(tarvane_unit_test name)
  if(NOT TARVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  tarvane_use_test_pch(${name})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_PREFIX "${name}."
    PROPERTIES ENVIRONMENT "TARVANE_BUILD_DIR=${CMAKE_BINARY_DIR}"
      ENVIRONMENT_MODIFICATION "TARVANE_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}" ${T_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()
