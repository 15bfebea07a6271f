# GoogleTest and GoogleMock built here from TARVANE_GTEST_SOURCE, under the names the
# distribution's package gives them.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${TARVANE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})  # newer releases define these themselves
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
