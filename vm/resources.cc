/*
 * Builds VBoxManage command lines that throttle the VM's network and CPU, switch its network cable
 * and read its traffic counters, and hands back vbm_popen's result code. The cable switch picks
 * its command by vm_active, so it relies on the last state poll. CPU time takes another path: it
 * is asked of vm_services for the process tree under vm_process_id.
 */
#include <cstdlib>
#include <cstring>

#include "lib/wrapper_log.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_vm.h"
#include "vm/vm_services.h"

namespace vboxmanage {

namespace {

int run(const VBM_COMMAND& command, const char* item) {
  std::string output;
  return vbm_popen(command, output, item, true, true, true);
}

}  // namespace

int VBOX_VM::set_network_limit(int kilobytes) {
  if (kilobytes) {
    wrapper_log("Setting network throttle for VM. (%dKB)", kilobytes);
  } else {
    wrapper_log("Setting network throttle for VM. (1024GB)");
  }
  // Versions failing this test get the number through modifyvm as it is, 0 included; the others
  // set the limit of a bandwidth group named after the VM plus "_net".
  if (!version_above(4, 2, 0)) {
    VBM_COMMAND command{"modifyvm"};
    command.value(target_vm).word("--nicspeed1").number(kilobytes);
    return run(command, "network throttle");
  }
  VBM_COMMAND command{"bandwidthctl"};
  command.value(target_vm).word("set").value(target_vm + "_net").word("--limit");
  // 500 is sent as "500K"; 0 stands for no throttle and is sent as "1024G".
  if (kilobytes) {
    command.word(std::to_string(kilobytes) + "K");
    return run(command, "network throttle (set)");
  }
  command.word("1024G");
  return run(command, "network throttle (set default value)");
}

int VBOX_VM::set_cpu_cap(int percent) {
  wrapper_log("Setting CPU throttle for VM. (%d%%)", percent);
  VBM_COMMAND command{"controlvm"};
  command.value(target_vm).word("cpuexecutioncap").number(percent);
  return run(command, "CPU throttle");
}

int VBOX_VM::set_network_enabled(bool enabled) {
  // Set before the command runs, so it holds the request even if VBoxManage fails.
  network_blocked = !enabled;
  // A running VM holds its machine locked, so modifyvm would fail on it: its cable is
  // switched through the running session instead.
  VBM_COMMAND command{vm_active ? "controlvm" : "modifyvm"};
  command.value(target_vm);
  if (vm_active) {
    command.word("setlinkstate1").word(enabled ? "on" : "off");
  } else {
    command.word("--cableconnected1").word(enabled ? "on" : "off");
  }
  wrapper_log(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
  return run(command, enabled ? "enable network" : "disable network");
}

int VBOX_VM::count_bytes(const char* pattern, const char* item, double& bytes) {
  VBM_COMMAND command{"debugvm"};
  command.value(target_vm).word("statistics").word("--pattern").value(pattern);
  std::string output;
  int result = vbm_popen(command, output, item, true, true, true);
  if (result) return result;
  // Cleared only after success: a failed command leaves the caller's value alone.
  bytes = 0;
  const char* marker = "c=\"";
  // Sums the c="..." values: c="100" and c="250" give 350. Without a closing quote the rest is
  // parsed and the loop ends.
  for (size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at)) {
    at += strlen(marker);
    size_t end = output.find('"', at);
    bytes += strtod(output.substr(at, end == std::string::npos ? std::string::npos : end - at).c_str(), nullptr);
    if (end == std::string::npos) break;
    at = end;
  }
  return 0;
}

int VBOX_VM::count_bytes_sent(double& bytes) {
  return count_bytes("/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::count_bytes_received(double& bytes) {
  return count_bytes("/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

double VBOX_VM::vm_cpu_seconds() {
  double seconds = vm_services().tree_cpu_seconds(vm_process_id);
  // A lower later reading does not show: 40 after 50 still returns 50.
  if (seconds > peak_cpu_seconds) peak_cpu_seconds = seconds;
  return peak_cpu_seconds;
}

}  // namespace vboxmanage
