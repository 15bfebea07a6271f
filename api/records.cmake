add_library(tarvane_api_records STATIC
  ${CMAKE_CURRENT_LIST_DIR}/init_data.cc
  ${CMAKE_CURRENT_LIST_DIR}/host_info.cc
  ${CMAKE_CURRENT_LIST_DIR}/prefs.cc
  ${CMAKE_CURRENT_LIST_DIR}/proxy_info.cc
)
target_link_libraries(tarvane_api_records PUBLIC tarvane_job tarvane_devices tarvane_lib)
target_link_libraries(tarvane_api INTERFACE tarvane_api_records)

tarvane_unit_test(api_records_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/init_data_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/host_info_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/prefs_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/proxy_info_test.cc
  LIBS tarvane_api_records)
if(TARGET api_records_test)
  target_compile_definitions(api_records_test PRIVATE
    RECORDS_TESTDATA_DIR="${CMAKE_CURRENT_LIST_DIR}/testdata")
endif()
