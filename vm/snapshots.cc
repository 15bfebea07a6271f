#include <cstring>

#include "lib/error_codes.h"
#include "lib/numbers.h"
#include "lib/wrapper_log.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_vm.h"

namespace vboxmanage {

namespace {

VBM_COMMAND snapshot_command(const std::string& vm, const char* action) {
  VBM_COMMAND command{"snapshot"};
  command.value(vm).word(action);
  return command;
}

const char NO_SNAPSHOTS[] = "does not have any snapshots";

int list_snapshots(const std::string& vm, std::string& listing, bool delete_active) {
  return vbm_popen(snapshot_command(vm, "list"), listing, "enumerate snapshot(s)", !delete_active, false, true);
}

// Deletes what listing (a snapshot list) shows, walking it from the bottom; the current
// snapshot (marked "*") stays unless delete_active.
int prune_listed_snapshots(const std::string& vm, const std::string& listing, bool delete_active) {
  std::string text = " \n" + listing;
  // Lines run from one line feed to the next; the text after the last one is not a line.
  size_t end = text.rfind('\n');
  while (end != std::string::npos && end > 0) {
    size_t start = text.rfind('\n', end - 1);
    if (start == std::string::npos) break;
    std::string line = text.substr(start + 1, end - start - 1);
    end = start;
    if (line.find(NO_SNAPSHOTS) != std::string::npos) return 0;
    if (!delete_active && line.find('*') != std::string::npos) continue;
    const char* marker = "(UUID: ";
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    at += strlen(marker);
    size_t close = line.find(')', at);
    std::string uuid = line.substr(at, close == std::string::npos ? std::string::npos : close - at);
    wrapper_log("Deleting stale snapshot.");
    VBM_COMMAND remove = snapshot_command(vm, "delete");
    remove.value(uuid);
    std::string output;
    int result = vbm_popen(remove, output, "delete stale snapshot", !delete_active, false, true);
    if (result) return result;
  }
  return 0;
}

// The machine-readable value of key in output ("" without one).
std::string machine_readable_value(const std::string& output, const std::string& key) {
  std::string marker = "\n" + key + "=\"";
  size_t at = ("\n" + output).find(marker);
  if (at == std::string::npos) return "";
  at += marker.size() - 1;
  size_t end = output.find('"', at);
  return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

void VBOX_VM::read_restored_snapshot(std::string& name, std::string& state) {
  VBM_COMMAND command{"showvminfo"};
  command.value(target_vm).word("--machinereadable").within(STATE_POLL_TIME_LIMIT);
  std::string output;
  if (vbm_popen(command, output, "restored snapshot", true, false, true) != 0) return;
  name = machine_readable_value(output, "CurrentSnapshotName");
  state = machine_readable_value(output, "VMState");
}

int VBOX_VM::take_checkpoint_snapshot(double elapsed_seconds) {
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Creating new snapshot for VM.");
  pause_machine();
  std::string name = "vorna_" + std::to_string(truncate_to<long long>(elapsed_seconds));
  VBM_COMMAND take = snapshot_command(target_vm, "take");
  take.value(name);
  std::string output;
  int result = vbm_popen(take, output, "create new snapshot", true, true, true);
  if (result) return result;
  resume_machine();
  refresh_state(false);
  std::string listing;
  result = list_snapshots(target_vm, listing, false);
  if (result) return result;
  // A take can fail without a code (or with it beyond what was read): only the list tells.
  if (listing.find("Name: " + name + " (UUID: ") == std::string::npos) {
    wrapper_log("ERROR: The new snapshot (%s) is not in the snapshot list; the checkpoint failed.", name.c_str());
    return ERR_NOT_FOUND;
  }
  result = prune_listed_snapshots(target_vm, listing, false);
  if (result) return result;
  last_snapshot_name = name;
  wrapper_log("Checkpoint completed.");
  return 0;
}

int VBOX_VM::prune_snapshots(bool delete_active) {
  std::string listing;
  int result = list_snapshots(target_vm, listing, delete_active);
  if (result) return result;
  return prune_listed_snapshots(target_vm, listing, delete_active);
}

int VBOX_VM::revert_to_current_snapshot() {
  restore_found_nothing = false;
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Restore from previously saved snapshot.");
  std::string output;
  int result = vbm_popen(snapshot_command(target_vm, "restorecurrent"), output, "restore current snapshot", true,
                         false, true);
  if (result) return result;
  // Said without a result code; the VM then starts from its disk, not from the checkpoint.
  if (output.find(NO_SNAPSHOTS) != std::string::npos) {
    wrapper_log("Restore found no snapshot; the VM starts afresh.");
    restore_found_nothing = true;
    return 0;
  }
  // A refusal without a code shows only in the exit status; the VM then starts from its disk
  // as it is, so nothing of the checkpoint counts.
  int exit_status = last_vboxmanage_exit_status();
  if (exit_status != 0) wrapper_log("VBoxManage snapshot restorecurrent exited with status %d.", exit_status);
  // A snapshot without the VM's saved state (taken while it was off) boots the guest afresh,
  // and another snapshot than the checkpoint's holds other work than its times say.
  std::string restored, state;
  if (exit_status == 0) read_restored_snapshot(restored, state);
  bool expected = expected_snapshot_name.empty() || restored == expected_snapshot_name;
  if (exit_status != 0 || state != "saved" || !expected) {
    if (exit_status == 0) {
      wrapper_log("The restored snapshot is '%s' in state '%s'; the checkpoint's is '%s' in state 'saved'.",
                  restored.c_str(), state.c_str(),
                  expected_snapshot_name.empty() ? "any" : expected_snapshot_name.c_str());
    }
    wrapper_log("Restore failed; the VM starts afresh.");
    restore_found_nothing = true;
    return 0;
  }
  wrapper_log("Restore completed.");
  return 0;
}

}  // namespace vboxmanage
