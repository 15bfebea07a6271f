# Logical to physical file names; the job reader needs it, and it uses the job's line readers.
add_library(tarvane_api_paths STATIC ${CMAKE_CURRENT_SOURCE_DIR}/resolve_path.cc)
target_link_libraries(tarvane_api_paths PUBLIC tarvane_job tarvane_lib)
target_link_libraries(tarvane_api INTERFACE tarvane_api_paths)

tarvane_unit_test(api_resolve_path_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/resolve_path_test.cc
  LIBS tarvane_api_paths)
