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
  # Also compiled in, for tests run outside CTest.
  target_compile_definitions(${name} PRIVATE
    TARVANE_BUILD_DIR_PATH="${CMAKE_BINARY_DIR}" TARVANE_SOURCE_DIR_PATH="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_PREFIX "${name}."
    PROPERTIES ENVIRONMENT "TARVANE_BUILD_DIR=${CMAKE_BINARY_DIR}"
      ENVIRONMENT_MODIFICATION "TARVANE_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}" ${T_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()
