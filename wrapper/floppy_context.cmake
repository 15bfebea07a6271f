# The handoff of the task's context to the guest through the VM controller's floppy channel.
add_library(tarvane_floppy_context STATIC ${CMAKE_CURRENT_LIST_DIR}/floppy_context.cc)
target_link_libraries(tarvane_floppy_context PUBLIC tarvane_vm tarvane_api tarvane_lib)

tarvane_unit_test(wrapper_floppy_context_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/floppy_context_test.cc
  LIBS tarvane_floppy_context)
