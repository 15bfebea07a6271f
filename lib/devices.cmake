add_library(tarvane_devices STATIC
  ${CMAKE_CURRENT_LIST_DIR}/coproc.cc
  ${CMAKE_CURRENT_LIST_DIR}/opencl_info.cc
)
target_link_libraries(tarvane_devices PUBLIC tarvane_job tarvane_lib)

tarvane_unit_test(lib_devices_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/coproc_test.cc ${CMAKE_CURRENT_LIST_DIR}/opencl_info_test.cc
  LIBS tarvane_devices)
