// Shared pieces of the controller's unit tests: a slot directory as the working directory, a
// fake clock, a fake VBoxManage, fake runtime services and a captured wrapper log.
#ifndef TARVANE_VM_VM_TEST_SUPPORT_H
#define TARVANE_VM_VM_TEST_SUPPORT_H

#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "api/init_data.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/fake_clock.h"
#include "tests/temp_dir.h"
#include "vm/fake_child_runner.h"
#include "vm/vbox_vm.h"
#include "vm/vm_services.h"

class FAKE_VM_SERVICES : public VM_SERVICES {
 public:
  FAKE_VM_SERVICES() {
    previous_ = install_vm_services(this);
    init_data.slot = 7;
    init_data.major_version = 7;
    init_data.minor_version = 4;
    init_data.release = 2;
    strcpy(init_data.host_info.p_features, "fpu vme de pse tsc msr vmx sse sse2");
  }
  ~FAKE_VM_SERVICES() override { install_vm_services(previous_); }
  // A copy's destructor would restore the previous services while the original is still meant to
  // be in force.
  FAKE_VM_SERVICES(const FAKE_VM_SERVICES&) = delete;
  FAKE_VM_SERVICES& operator=(const FAKE_VM_SERVICES&) = delete;

  void copy_init_data(TASK_INIT_DATA& data) override { data = init_data; }
  bool launch_cancelled() override { return cancelled; }
  double tree_cpu_seconds(int pid) override {
    // The pid is noted before the answer is chosen, so a test can check who was asked about even
    // with no answers set. With cpu_answers {1.5, 3}, three calls give 1.5, 3 and 3.
    cpu_pids.push_back(pid);
    if (cpu_answers.empty()) return 0;
    double answer = cpu_answers.front();
    if (cpu_answers.size() > 1) cpu_answers.erase(cpu_answers.begin());
    return answer;
  }

  unsigned long long process_start_time(int pid) override {
    if (start_times.empty()) return VM_SERVICES::process_start_time(pid);
    unsigned long long answer = start_times.front();
    if (start_times.size() > 1) start_times.erase(start_times.begin());
    return answer;
  }

  // Start times stand for the processes only without a handle bound to the real one.
  int open_process(int pid) override { return start_times.empty() ? VM_SERVICES::open_process(pid) : -1; }

  TASK_INIT_DATA init_data;
  bool cancelled = false;
  std::vector<unsigned long long> start_times;  // given in turn, the last repeats; else /proc's
  std::vector<double> cpu_answers;  // given in turn; the last repeats
  std::vector<int> cpu_pids;

 private:
  VM_SERVICES* previous_;
};

class VM_TEST : public ::testing::Test {
 protected:
  // The members are built before this runs, so the working directory read here is already that of
  // the slot.
  void SetUp() override {
    char buffer[4096];
    ASSERT_NE(nullptr, getcwd(buffer, sizeof(buffer)));
    slot_dir = buffer;
    vm.machine_name = "vorna_0123456789abcdef";
    vm.target_vm = vm.machine_name;
    vm.vm_description = "result_name_0";
    vm.cpu_count_text = "2";
    vm.disk_file = "vm_image.vdi";
    vm.os_name = "Ubuntu";
    vm.memory_size_mb = 512.7;
    vm.version_known = true;
    vm.version_major = 5;
    vm.version_minor = 2;
    vm.version_release = 8;
    // The last state is a global that outlives the fixture; without this, one test's state would
    // change what the next one logs.
    vboxmanage::forget_last_vm_state();
    testing::internal::CaptureStderr();
    // Set last because a failed ASSERT_NE above leaves SetUp early and gtest still calls TearDown,
    // which must not fetch a capture that was never started.
    capturing_ = true;
  }
  void TearDown() override {
    if (capturing_) testing::internal::GetCapturedStderr();
  }

  // The wrapper log since the last call, and capture goes on.
  std::string log() {
    // Fetching the text ends the capture, so a new one must start at once; gtest allows one stderr
    // capture at a time.
    std::string text = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return text;
  }
  // The messages of the wrapper log since the last call, without their time stamp prefix.
  std::vector<std::string> log_messages() {
    std::vector<std::string> messages;
    std::istringstream lines(log());
    std::string line;
    std::string prefix = " (" + std::to_string(getpid()) + "): ";
    while (std::getline(lines, line)) {
      size_t at = line.find(prefix);
      // A message starts only where this process's prefix follows a stamp of 19 characters. Any
      // other line is joined to the message before it, so a message "a", line feed, "b" stays one
      // element; such lines ahead of the first message are dropped.
      if (at == 19) messages.push_back(line.substr(at + prefix.size()));
      else if (!messages.empty()) messages.back() += "\n" + line;  // a message of several lines
    }
    return messages;
  }
  std::string in_slot(const std::string& name) const { return slot_dir + "/" + name; }
  // Writes the VM's VBox.log where VirtualBox keeps it.
  void write_vm_log(const std::string& text) { slot.write(vm.machine_name + "/Logs/VBox.log", text); }

  // Splits at white space and knows no quoting: a quoted "b c" gives two words, each with one
  // quote mark.
  static std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> list;
    std::istringstream in(text);
    std::string word;
    while (in >> word) list.push_back(word);
    return list;
  }

  // Members are destroyed in reverse order, so the VM goes first, while the clock, runner and
  // services still stand, and the slot directory goes last.
  TEMP_DIR slot{true};
  std::string slot_dir;
  FAKE_CLOCK clock;
  FAKE_CHILD_RUNNER runner;
  FAKE_VM_SERVICES services;
  vboxmanage::VBOX_VM vm;

 private:
  bool capturing_ = false;
};

// Carries the machine name that SetUp assigns; change the two together.
constexpr const char* OBJECT_NOT_FOUND_OUTPUT =
    "VBoxManage: error: Could not find a registered machine named 'vorna_0123456789abcdef'\n"
    "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, "
    "interface IVirtualBox, callee nsISupports\n"
    "VBoxManage: error: Context: \"FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())\" at line 2621 "
    "of file VBoxManageInfo.cpp\n";

// What Debian's VBoxManage prints on standard output before every command while its kernel
// driver is missing.
constexpr const char* DRIVER_WARNING =
    "WARNING: The character device /dev/vboxdrv does not exist.\n"
    "\t Please install the virtualbox-dkms package and the appropriate\n"
    "\t headers, most likely linux-headers-amd64.\n"
    "\n"
    "\t You will not be able to start VMs until this problem is fixed.\n";

constexpr const char* GENERIC_FAILURE_OUTPUT =
    "VBoxManage: error: The object functionality is limited\n"
    "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface IMachine\n";

#endif
