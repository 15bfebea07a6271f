add_library(tarvane_api_runtime STATIC
  ${CMAKE_CURRENT_LIST_DIR}/shmem.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cc
  ${CMAKE_CURRENT_LIST_DIR}/timer.cc
  ${CMAKE_CURRENT_LIST_DIR}/trickle.cc
  ${CMAKE_CURRENT_LIST_DIR}/finish.cc
  ${CMAKE_CURRENT_LIST_DIR}/graphics.cc
)
target_link_libraries(tarvane_api_runtime PUBLIC tarvane_api_records tarvane_api_paths tarvane_job
  tarvane_diagnostics tarvane_lib Threads::Threads)
target_link_libraries(tarvane_api INTERFACE tarvane_api_runtime)

tarvane_unit_test(api_runtime_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/shmem_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/trickle_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/finish_test.cc
  LIBS tarvane_api_runtime)
