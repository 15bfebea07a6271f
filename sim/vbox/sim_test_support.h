// Shared helpers of the stand-in's own end-to-end tests.
#ifndef TARVANE_SIM_VBOX_SIM_TEST_SUPPORT_H
#define TARVANE_SIM_VBOX_SIM_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sim/vbox/testkit.h"
#include "sim/vbox/text_record.h"

namespace simvbox {

// The result of read_text_file is not looked at, so a file that cannot be read does not fail the
// test here.
inline std::string read_all(const std::string& path) {
  std::string text;
  read_text_file(path, text);
  return text;
}

inline void write_all(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // A failed ASSERT returns from this helper only, so the calling test carries on, marked as
  // failed.
  ASSERT_TRUE(write_file_atomically(path, text)) << path;
}

inline void short_pause(double seconds) {
  // Splits the time into whole seconds and nanoseconds, as nanosleep refuses a nanosecond part of
  // 1e9 or more: 1.25 becomes 1 and 250000000.
  timespec pause{static_cast<time_t>(seconds),
                 static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
  nanosleep(&pause, nullptr);
}

// Polls condition every 10 ms for up to timeout seconds of real time.
inline bool eventually(const std::function<bool()>& condition, double timeout = 10) {
  // waited adds up the pauses and leaves out the time spent inside condition.
  for (double waited = 0; waited < timeout; waited += 0.01) {
    if (condition()) return true;
    short_pause(0.01);
  }
  // Catches a condition that came true during the last pause, and gives a timeout of 0 its one
  // check.
  return condition();
}

// A user home plus a slot directory with a shared folder, and verbs for driving a VM.
class SIM_FIXTURE : public ::testing::Test {
 protected:
  SIM_FIXTURE() : slot_(home_.path() + "/slot") { std::filesystem::create_directories(slot_ + "/shared"); }

  // Runs the stand-in and expects success.
  std::string ok(const std::vector<std::string>& args) {
    RUN_RESULT r = home_.run(args);
    EXPECT_EQ(0, r.status) << r.output;
    // VBoxManage prints error codes in hex within parentheses, so this catches an error text even
    // when the exit status is 0.
    EXPECT_EQ(std::string::npos, r.output.find("(0x")) << r.output;
    return r.output;
  }
  RUN_RESULT run(const std::vector<std::string>& args) { return home_.run(args); }

  std::string state(const std::string& vm) {
    std::string out = home_.run({"-q", "showvminfo", vm, "--machinereadable"}).output;
    // The marker includes the equals sign and opening quote, so longer keys starting with VMState
    // do not match. It is 9 characters long, hence the step to the value, which ends at the next
    // quote.
    size_t at = out.find("VMState=\"");
    if (at == std::string::npos) return "";
    at += 9;
    return out.substr(at, out.find('"', at) - at);
  }
  // Each poll runs showvminfo again, so a state that lasts less than the gap between two polls can
  // be missed.
  bool reaches(const std::string& vm, const std::string& wanted, double timeout = 10) {
    return eventually([&] { return state(vm) == wanted; }, timeout);
  }

  // createvm + a SATA controller with the disk on port 0 + the shared folder.
  void make_vm(const std::string& vm, const std::string& disk_text) {
    write_all(slot_ + "/" + vm + ".vdi", disk_text);
    ok({"-q", "createvm", "--name", vm, "--basefolder", slot_, "--ostype", "Linux26", "--register"});
    ok({"-q", "storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAHCI",
        "--hostiocache", "off", "--portcount", "3"});
    ok({"-q", "storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
        "hdd", "--setuuid", "", "--medium", slot_ + "/" + vm + ".vdi"});
    ok({"-q", "sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot_ + "/shared"});
  }
  std::string vm_log(const std::string& vm) { return read_all(slot_ + "/" + vm + "/Logs/VBox.log"); }
  // The VM process opens its log only after startvm has returned: wait for its pid line (0: none).
  long vm_pid(const std::string& vm) {
    for (int round = 0; round < 1000; round++) {
      std::string log = vm_log(vm);
      size_t at = log.find("Process ID: ");
      if (at != std::string::npos && log.find('\n', at) != std::string::npos) return atol(log.c_str() + at + 12);
      short_pause(0.01);
    }
    return 0;
  }
  std::string shared(const std::string& name) { return read_all(slot_ + "/shared/" + name); }

  // Stays declared before slot_, whose initializer reads home_.path(). The slot lies inside the
  // home and is deleted along with it.
  SIM_HOME home_;
  std::string slot_;
};

inline std::string guest(const std::string& body) { return "#!tarvane-sim-guest\n" + body; }

}  // namespace simvbox

#endif
