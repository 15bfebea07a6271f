# tarvane_unit_test(NAME SOURCES ... LIBS ...)
# One test executable; each gtest case becomes its own CTest test so `ctest -j` spreads them.
function(tarvane_unit_test name)
  if(NOT TARVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Also compiled in, for tests run outside CTest.
  target_compile_definitions(${name} PRIVATE
    TARVANE_BUILD_DIR_PATH="${CMAKE_BINARY_DIR}" TARVANE_SOURCE_DIR_PATH="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_PREFIX "${name}."
    PROPERTIES ENVIRONMENT "TARVANE_BUILD_DIR=${CMAKE_BINARY_DIR}"
      ENVIRONMENT_MODIFICATION "TARVANE_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
