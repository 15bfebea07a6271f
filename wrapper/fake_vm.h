// A controller that runs no VirtualBox command: every operation is a mock, and the base
// operations are mocked too so driver tests see exactly what the driver asked for.
#ifndef TARVANE_WRAPPER_FAKE_VM_H
#define TARVANE_WRAPPER_FAKE_VM_H

#include <gmock/gmock.h>

#include <string>

#include "vm/vbox_base.h"

// Lets a driver test script what the VM reports and check which operations the driver asks for,
// without a hypervisor. The mocks override virtual methods of VBOX_BASE, so code holding a base
// pointer or reference reaches them. A call with no action set returns gMock's default, 0 for int
// and double and false for bool, so an unscripted int operation looks like a return code of 0.
// Plain fields of the base, such as machine_name, are not mocked; a test sets them itself where
// the driver reads them.
class FAKE_VM : public VBOX_BASE {
 public:
  MOCK_METHOD(int, prepare_environment, (), (override));
  MOCK_METHOD(int, build_vm, (), (override));
  MOCK_METHOD(int, register_machine, (), (override));
  MOCK_METHOD(int, unregister_machine, (bool), (override));
  MOCK_METHOD(int, unregister_leftover_machine, (), (override));
  MOCK_METHOD(int, refresh_state, (bool), (override));
  MOCK_METHOD(int, start_machine, (), (override));
  MOCK_METHOD(int, save_and_halt, (), (override));
  MOCK_METHOD(int, power_down, (), (override));
  MOCK_METHOD(int, pause_machine, (), (override));
  MOCK_METHOD(int, resume_machine, (), (override));
  MOCK_METHOD(int, take_checkpoint_snapshot, (double), (override));
  MOCK_METHOD(int, prune_snapshots, (bool), (override));
  MOCK_METHOD(int, revert_to_current_snapshot, (), (override));
  MOCK_METHOD(int, bring_up, (bool), (override));
  MOCK_METHOD(void, tear_down, (), (override));
  MOCK_METHOD(void, report_hypervisor_logs, (bool), (override));
  MOCK_METHOD(void, report_hypervisor_status, (), (override));
  MOCK_METHOD(int, check_registered, (), (override));
  // Unscripted, this answers false and leaves the string alone, so a test that needs true has to
  // say so.
  MOCK_METHOD(bool, check_host_ready, (std::string&), (override));
  MOCK_METHOD(bool, check_media_registered, (), (override));
  MOCK_METHOD(bool, has_remote_display_pack, (), (override));
  MOCK_METHOD(bool, log_shows_extensions_disabled, (), (override));
  MOCK_METHOD(bool, log_shows_extensions_busy, (), (override));
  MOCK_METHOD(bool, log_shows_extensions_missing, (), (override));
  MOCK_METHOD(bool, log_shows_host_memory_shortage, (), (override));
  MOCK_METHOD(bool, log_shows_guest_memory_shortage, (), (override));
  // The answer comes out through the reference. gMock leaves that argument as it was unless an
  // action such as SetArgReferee writes to it, so returning 0 alone gives the caller no new value.
  MOCK_METHOD(int, find_guest_additions_image, (std::string&), (override));
  MOCK_METHOD(int, find_bridge_interface, (std::string&), (override));
  MOCK_METHOD(int, count_bytes_sent, (double&), (override));
  MOCK_METHOD(int, count_bytes_received, (double&), (override));
  MOCK_METHOD(int, find_vm_process_id, (), (override));
  MOCK_METHOD(int, poll_exit_status, (int&), (override));
  MOCK_METHOD(double, vm_cpu_seconds, (), (override));
  MOCK_METHOD(int, set_network_enabled, (bool), (override));
  MOCK_METHOD(int, set_cpu_cap, (int), (override));
  MOCK_METHOD(int, set_network_limit, (int), (override));
  MOCK_METHOD(int, floppy_send, (const std::string&), (override));
  MOCK_METHOD(void, lower_vm_priority, (), (override));
  MOCK_METHOD(void, normal_vm_priority, (), (override));
};

#endif
