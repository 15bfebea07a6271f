// The controller that does everything through VBoxManage. Adds no data to VBOX_BASE.
#ifndef TARVANE_VM_VBOX_VM_H
#define TARVANE_VM_VBOX_VM_H

#include <string>

#include "vm/vbox_base.h"

namespace vboxmanage {

// The last state refresh_state reported with logging on ("poweroff" from its first call on).
extern std::string last_vm_state;
// Makes the next refresh_state count as the first call again.
void forget_last_vm_state();

class VBOX_VM : public VBOX_BASE {
 public:
  VBOX_VM();
  ~VBOX_VM() override;

  int prepare_environment() override;
  int build_vm() override;
  int register_machine() override;
  int unregister_machine(bool delete_media) override;
  int unregister_leftover_machine() override;
  int refresh_state(bool log_state) override;
  int start_machine() override;
  int save_and_halt() override;
  int power_down() override;
  int pause_machine() override;
  int resume_machine() override;
  int take_checkpoint_snapshot(double elapsed_seconds) override;
  int prune_snapshots(bool delete_active) override;
  int revert_to_current_snapshot() override;
  // CurrentSnapshotName and VMState after a restore; both empty when the VM cannot be read.
  void read_restored_snapshot(std::string& name, std::string& state);
  void report_hypervisor_status() override;
  int check_registered() override;
  bool check_host_ready(std::string& message) override;
  bool check_media_registered() override;
  bool has_remote_display_pack() override;
  int find_guest_additions_image(std::string& path) override;
  int find_bridge_interface(std::string& name) override;
  int count_bytes_sent(double& bytes) override;
  int count_bytes_received(double& bytes) override;
  int find_vm_process_id() override;
  int poll_exit_status(int& status) override;
  double vm_cpu_seconds() override;
  int set_network_enabled(bool enabled) override;
  int set_cpu_cap(int percent) override;
  int set_network_limit(int kilobytes) override;
  void lower_vm_priority() override;
  void normal_vm_priority() override;

 private:
  // The version check within prepare_environment.
  int check_version();
  // save_and_halt and power_down differ only in the command and three log lines.
  int stop_machine(bool save_state);
  // The VM target_vm names, with its snapshots, controllers and bandwidth group.
  void remove_machine();
  int count_bytes(const char* pattern, const char* item, double& bytes);
  // slot/name, or name alone when the slot directory is unknown.
  std::string slot_path(const std::string& name);
};

}  // namespace vboxmanage

#endif
