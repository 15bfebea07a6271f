// One sequence of VBoxManage commands with what the real tool (Debian's 7.2.22 on a host
// without its kernel driver) answers, in the parts the program's readers rely on: the exit
// status, the result code the runner reads, and texts that must or must not be there. The
// stand-in and, in the realvbox lane, the real tool are both held to it.
#ifndef TARVANE_TESTS_REALVBOX_FIDELITY_TABLE_H
#define TARVANE_TESTS_REALVBOX_FIDELITY_TABLE_H

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sim/vbox/testkit.h"
#include "tests/temp_dir.h"
#include "vm/vbm_runner.h"

namespace realvbox {

// "@" in an argument or a text stands for the folder the machine and its image live in.
struct FIDELITY_STEP {
  const char* name;
  std::vector<std::string> args;  // after VBoxManage
  int exit_status;
  unsigned code;  // as result_code_of reads it
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

inline std::string with_folder(const std::string& text, const std::string& folder) {
  std::string out;
  for (char c : text) out += c == '@' ? folder : std::string(1, c);
  return out;
}

// The disk image "@/x.vdi" must exist, unregistered, before the first step; the start fails as
// it does without the kernel driver.
inline std::vector<FIDELITY_STEP> fidelity_steps() {
  const std::string gone = "is not currently running.";
  return {
      {"createvm", {"-q", "createvm", "--name", "t", "--basefolder", "@", "--ostype", "Linux26", "--register"}, 0, 0,
       {"Virtual machine 't' is created and registered."}, {}},
      {"modifyvm --audio", {"-q", "modifyvm", "t", "--audio", "none"}, 0, 0,
       {"Warning: --audio is deprecated and will be removed soon. Use --audio-driver instead!"}, {}},
      {"showvminfo fresh", {"-q", "showvminfo", "t", "--machinereadable"}, 0, 0,
       {"\nname=\"t\"\n", "\nVMState=\"poweroff\"\n", "\nostype=\"Linux 2.6 / 3.x / 4.x / 5.x (32-bit)\"\n",
        "\nmemory=", "\n rec_screen0\n"},
       {"ostype=\"Linux26\""}},
      {"showhdinfo unregistered", {"-q", "showhdinfo", "@/x.vdi"}, 0, 0, {"\nLocation:       @/x.vdi\n"},
       {"(UUID: ", "In use by VMs:"}},
      // Whether the image is still listed depends on timing in the real tool: seen listed in most runs
      // and forgotten once on a loaded host (likely its service stopped and started between the two
      // commands), so only the answer's success is compared.
      {"list hdds after showhdinfo", {"-q", "list", "hdds"}, 0, 0, {}, {}},
      {"controlvm stopped", {"-q", "controlvm", "t", "poweroff"}, 1, 0,
       {"VBoxManage: error: Machine 't' " + gone}, {"Details:"}},
      {"debugvm stopped", {"-q", "debugvm", "t", "statistics", "--pattern", "/Public/NetAdapter/0/BytesReceived"}, 1,
       0, {"VBoxManage: error: Machine 't' " + gone}, {"Details:"}},
      {"snapshot list none", {"-q", "snapshot", "t", "list"}, 1, 0, {"This machine does not have any snapshots"},
       {"(UUID: "}},
      {"storagectl", {"-q", "storagectl", "t", "--name", "Hard Disk Controller", "--add", "ide"}, 0, 0, {}, {}},
      {"storageattach",
       {"-q", "storageattach", "t", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
        "hdd", "--medium", "@/x.vdi"},
       0, 0, {}, {}},
      {"showhdinfo in use", {"-q", "showhdinfo", "@/x.vdi"}, 0, 0, {"In use by VMs:  t (UUID: "}, {}},
      {"startvm dies", {"-q", "startvm", "t", "--type", "headless"}, 1, 0x80004005u,
       {"Waiting for VM \"t\" to power on...",
        "VBoxManage: error: The virtual machine 't' has terminated unexpectedly during startup with exit code 1 (0x1)",
        "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface IMachine"},
       {"successfully started"}},
      {"showvminfo after start", {"-q", "showvminfo", "t", "--machinereadable"}, 0, 0, {"\nVMState=\"poweroff\"\n"},
       {}},
      {"unregistervm --delete", {"-q", "unregistervm", "t", "--delete"}, 0, 0, {}, {"error"}},
      {"showvminfo gone", {"-q", "showvminfo", "t", "--machinereadable"}, 1, 0x80bb0001u,
       {"Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"}, {}},
      {"showhdinfo missing file", {"-q", "showhdinfo", "@/missing.vdi"}, 1, 0x80bb0004u,
       {"Details: code VBOX_E_FILE_ERROR (0x80bb0004)"}, {}},
  };
}

// The stand-in made to answer as Debian's VBoxManage without its driver, with an image file
// "@/x.vdi" in folder.
inline void answer_as_debian_without_driver(simvbox::SIM_HOME& home, const TEMP_DIR& folder) {
  home.set("version", "7.2.22_Debianr175245");
  home.set("warnings", "debian-driver");
  home.add_fault("1 die-at-start : startvm *");
  ASSERT_TRUE(folder.write("x.vdi", "an image"));
}

// The driver warning every answer starts with, on standard output.
constexpr const char* DEBIAN_DRIVER_WARNING = "WARNING: The character device /dev/vboxdrv does not exist.\n";

inline void expect_as_the_real_tool(const FIDELITY_STEP& step, int status, const std::string& output,
                                    const std::string& folder) {
  SCOPED_TRACE(std::string(step.name) + "\n" + output);
  EXPECT_EQ(step.exit_status, status);
  EXPECT_EQ(static_cast<int>(step.code), result_code_of(output));
  EXPECT_EQ(0u, output.find(DEBIAN_DRIVER_WARNING));
  for (const std::string& text : step.present) EXPECT_NE(std::string::npos, output.find(with_folder(text, folder)))
      << with_folder(text, folder);
  for (const std::string& text : step.absent) EXPECT_EQ(std::string::npos, output.find(with_folder(text, folder)))
      << with_folder(text, folder);
}

}  // namespace realvbox

#endif
