/*
 * Checks the host queries of VBOX_VM against canned VBoxManage output. The fixture brings a slot
 * folder, fake services, a runner and a machine; a test sets up replies, calls one query, then
 * compares the result, the fields, the log and the commands recorded. Table tests put a runner of
 * their own over the fixture's for each case, so that rules and recorded commands do not pass from
 * one case to the next. Variables of the process are shared by all tests, which is why a guard
 * restores them.
 */
#include <stdlib.h>

#include "vm/vm_test_support.h"

namespace {

using ::testing::ElementsAre;

// Saves and restores the variables prepare_environment reads and writes.
class ENVIRONMENT_GUARD {
 public:
  ENVIRONMENT_GUARD() {
    for (const char* name : {"VBOX_USER_HOME", "HOME"}) {
      const char* value = getenv(name);
      // An unset variable and an empty one both store "" here; the third field keeps them apart
      // for the destructor. The names are string literals, so the stored pointers stay valid after
      // the loop.
      saved_.push_back({name, value ? value : "", value != nullptr});
    }
  }
  ~ENVIRONMENT_GUARD() {
    for (const SAVED& s : saved_) {
      if (s.set) setenv(s.name, s.value.c_str(), 1);
      else unsetenv(s.name);
    }
  }
  // A null value removes the variable, which lets a table row say "no HOME" with nullptr.
  void set(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }

 private:
  struct SAVED {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<SAVED> saved_;
};

// The guard is a member, so it saves the variables before a test body runs and restores them when
// the fixture is destroyed, also after a failed expectation.
class HostChecksTest : public VM_TEST {
 protected:
  std::string environment(const char* name) {
    const char* value = getenv(name);
    // The marker tells an unset variable from one set to an empty string.
    return value ? value : "(unset)";
  }
  ENVIRONMENT_GUARD guard;
};

TEST_F(HostChecksTest, VirtualBoxHomeChoice) {
  // Writing a file makes the project folder exist. The path project/../virtualbox can be resolved
  // only through an existing folder.
  slot.write("project/placeholder", "");
  std::string project = in_slot("project");
  strcpy(services.init_data.project_dir, project.c_str());
  struct CASE {
    const char* name;
    const char* user_home;
    const char* home;
    bool sandbox;
    std::string expected_home;
    std::string expected_variable;
  } cases[] = {
      {"user home set", "/srv/vbox-home", "/home/volunteer", false, "/srv/vbox-home", "/srv/vbox-home"},
      {"only HOME", nullptr, "/home/volunteer", false, "/home/volunteer/.VirtualBox", "(unset)"},
      {"sandbox overrides", "/srv/vbox-home", "/home/volunteer", true, project + "/../virtualbox",
       project + "/../virtualbox"},
      {"no HOME", nullptr, nullptr, false, project + "/../virtualbox", project + "/../virtualbox"},
  };
  for (const CASE& c : cases) {
    // Both variables are set anew for each row, because prepare_environment itself exports
    // VBOX_USER_HOME in the sandbox case and would leak it into the next one.
    guard.set("VBOX_USER_HOME", c.user_home);
    guard.set("HOME", c.home);
    services.init_data.using_sandbox = c.sandbox;
    vboxmanage::VBOX_VM fresh;
    EXPECT_EQ(0, fresh.prepare_environment()) << c.name;
    EXPECT_EQ(c.expected_home, fresh.vbox_home) << c.name;
    EXPECT_EQ(c.expected_variable, environment("VBOX_USER_HOME")) << c.name;
    EXPECT_EQ("", fresh.vbox_install_dir);
  }
  // Looked up as plain virtualbox, since project/../virtualbox is the same folder inside the slot.
  EXPECT_TRUE(slot.exists("virtualbox")) << "the sandbox home is created beside the project folder";
}

TEST_F(HostChecksTest, SandboxHomeReachesEveryVBoxManageChild) {
  strcpy(services.init_data.project_dir, slot_dir.c_str());
  services.init_data.using_sandbox = true;
  guard.set("VBOX_USER_HOME", "/elsewhere");
  vm.prepare_environment();
  // The runner keeps the environment of its latest command, so this shows that the child got the
  // replaced value and not /elsewhere.
  EXPECT_THAT(runner.last_environment, testing::Contains("VBOX_USER_HOME=" + slot_dir + "/../virtualbox"));
}

TEST_F(HostChecksTest, VersionCheckReadsTheFirstLineStartingWithADigit) {
  // The unreadable rows fail for different reasons: no line starting with a digit, a release
  // number missing in 5.2, no output at all, and a major number above the limit of read_number.
  // The warning that mentions kernel 6.1.0-13 must not be taken for the version, as its line
  // starts with blanks.
  struct CASE {
    const char* output;
    const char* text;
    bool known;
  } cases[] = {
      {"5.1.22r115126\n", "VirtualBox VboxManage Interface (Version: 5.1.22)", true},
      {"6.1.10_Ubuntur138449\r\n", "VirtualBox VboxManage Interface (Version: 6.1.10)", true},
      {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
       "         available for the current kernel (6.1.0-13-amd64) or it failed to\n"
       "         load. Please recompile the kernel module and install it by\n\n"
       "           sudo /sbin/vboxconfig\n\n"
       "         You will not be able to start VMs until this problem is fixed.\n"
       "7.0.18r162988\n",
       "VirtualBox VboxManage Interface (Version: 7.0.18)", true},
      {"WARNING: The current user name is not matching USER or LOGNAME\n7.1.4r165100\n",
       "VirtualBox VboxManage Interface (Version: 7.1.4)", true},
      {"garbage\n", "VirtualBox VboxManage Interface (Version: Unknown)", false},
      {"5.2\n", "VirtualBox VboxManage Interface (Version: Unknown)", false},
      {"", "VirtualBox VboxManage Interface (Version: Unknown)", false},
      {"99999999999.1.1\n", "VirtualBox VboxManage Interface (Version: Unknown)", false},
  };
  for (const CASE& c : cases) {
    // Installs itself over the fixture's runner and gives it back at the end of the pass. The
    // image query has no rule here and gets empty output, which preparation tolerates.
    FAKE_CHILD_RUNNER own;
    own.answer("--version", c.output);
    vboxmanage::VBOX_VM fresh;
    EXPECT_EQ(0, fresh.prepare_environment()) << c.output;
    EXPECT_EQ(c.text, fresh.vbox_version_text) << c.output;
    EXPECT_EQ(c.known, fresh.version_known) << c.output;
  }
}

TEST_F(HostChecksTest, FailedVersionCheckStopsPreparation) {
  runner.answer("--version", GENERIC_FAILURE_OUTPUT);
  vboxmanage::VBOX_VM fresh;
  fresh.vbox_version_text = "before";
  // The reply reports a normal start, so this code comes from the printed text. As an int it is
  // -2147467259.
  EXPECT_EQ(static_cast<int>(0x80004005u), fresh.prepare_environment());
  EXPECT_EQ("before", fresh.vbox_version_text);
  EXPECT_TRUE(runner.matching("list systemproperties").empty());
  // All six commands are attempts at the version check: it is retried as an ordinary failure, and
  // nothing is run after it.
  EXPECT_EQ(6u, runner.commands.size());
}

TEST_F(HostChecksTest, VersionAbove) {
  runner.answer("--version", "5.1.22r115126\n");
  vboxmanage::VBOX_VM fresh;
  // Even 0.0.0 is not exceeded while the version is unknown.
  EXPECT_FALSE(fresh.version_above(0, 0, 0)) << "no version read yet";
  fresh.prepare_environment();
  EXPECT_TRUE(fresh.version_above(5, 1, 21));
  EXPECT_FALSE(fresh.version_above(5, 1, 22));
  // Numbers are compared from the left: 5 beats 4, so the larger 9 and 99 do not matter. An equal
  // version is not above.
  EXPECT_TRUE(fresh.version_above(4, 9, 99));
  EXPECT_FALSE(fresh.version_above(5, 2, 0));
  EXPECT_FALSE(fresh.version_above(6, 0, 0));

  // 4.2.0 is the bound that unregister_machine uses for bandwidth groups. The row 4.1.99 fails
  // because its minor number decides before the release does.
  struct CASE {
    int major, minor, release;
    bool above_4_2_0;
  } versions[] = {{4, 2, 0, false}, {4, 2, 1, true}, {5, 0, 0, true}, {4, 1, 99, false}};
  for (const CASE& c : versions) {
    vm.version_major = c.major;
    vm.version_minor = c.minor;
    vm.version_release = c.release;
    EXPECT_EQ(c.above_4_2_0, vm.version_above(4, 2, 0)) << c.major << "." << c.minor << "." << c.release;
  }
}

// The first path is followed by blanks and a carriage return, which must be trimmed or the file
// would not be found. The other rows give a missing file, an empty value and no label, and all
// three end in -161.
TEST_F(HostChecksTest, GuestAdditionsImage) {
  slot.write("VBoxGuestAdditions.iso", "iso");
  struct CASE {
    std::string output;
    int result;
    std::string path;
  } cases[] = {
      {"API version:                     7_0\nDefault Guest Additions ISO:     " + in_slot("VBoxGuestAdditions.iso") +
           "  \r\nLogging Level:                   all\n",
       0, in_slot("VBoxGuestAdditions.iso")},
      {"Default Guest Additions ISO:     /usr/share/virtualbox/missing.iso\n", -161, ""},
      {"Default Guest Additions ISO:     \n", -161, ""},
      {"Default machine folder:          /home/x\n", -161, ""},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("list systemproperties", c.output);
    // Starts with text so that the failing rows prove the path is cleared and not merely left
    // alone.
    std::string path = "untouched";
    EXPECT_EQ(c.result, vm.find_guest_additions_image(path)) << c.output;
    EXPECT_EQ(c.path, path) << c.output;
  }
}

TEST_F(HostChecksTest, MissingAdditionsImageDoesNotFailPreparation) {
  runner.answer("--version", "7.0.18r162988\n");
  runner.answer("list systemproperties", "Default Guest Additions ISO:     /nonexistent/VBoxGuestAdditions.iso\n");
  EXPECT_EQ(0, vm.prepare_environment());
  EXPECT_EQ("", vm.additions_iso);
  // The exact list also proves the order, and that the missing image is not asked for again.
  EXPECT_THAT(runner.commands, ElementsAre(words("--version"), words("list systemproperties")));
}

TEST_F(HostChecksTest, HostReadiness) {
  // The text has both "Processor online count:" and "Processor count:"; the second is the one
  // check_host_ready looks for.
  const std::string good = "Host Information:\n\nHost time: 2024-05-01T10:00:00.000000000Z\n"
                           "Processor online count: 8\nProcessor count: 8\nProcessor online core count: 4\n";
  struct CASE {
    const char* name;
    std::string output;
    bool ready;
    std::string message;
    std::vector<std::string> logged;
  } cases[] = {
      {"healthy", good, true, "untouched", {}},
      {"empty", "", false, "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
        "WARNING: Communication with VM Hypervisor failed."}},
      {"kernel module", "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n", false,
       "Please update/recompile VirtualBox kernel drivers.",
       {"WARNING: Communication with VM Hypervisor failed.", "WARNING: The VirtualBox kernel modules are not loaded.",
        "WARNING: Please update/recompile VirtualBox kernel drivers."}},
      // Ubuntu's own wording of the same shortage, printed before the command's output.
      {"kernel device",
       "WARNING: The character device /dev/vboxdrv does not exist.\n"
       "\t Please install the virtualbox-dkms package and the appropriate\n"
       "\t headers, most likely linux-headers-generic.\n\n"
       "\t You will not be able to start VMs until this problem is fixed.\n" +
           good,
       false, "Please update/recompile VirtualBox kernel drivers.",
       {"WARNING: The VirtualBox kernel modules are not loaded.",
        "WARNING: Please update/recompile VirtualBox kernel drivers."}},
      {"libxml", good + "Warning: program compiled against libxml 209 using older 207\n", false,
       "Please update/reinstall VirtualBox", {"WARNING: VirtualBox incompatible dependencies detected."}},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("list hostinfo", c.output);
    std::string message = "untouched";
    // Takes out what earlier cases logged, because the messages are compared as a whole list
    // below.
    log();
    EXPECT_EQ(c.ready, vm.check_host_ready(message)) << c.name;
    EXPECT_EQ(c.message, message) << c.name;
    EXPECT_EQ(c.logged, log_messages()) << c.name;
  }
}

TEST_F(HostChecksTest, FailedHostInfoWithoutMatchKeepsTheMessage) {
  // The count line is present, so no test of check_host_ready matches and the failed result alone
  // makes the host not ready.
  runner.answer("list hostinfo", std::string("Processor count: 2\n") + GENERIC_FAILURE_OUTPUT);
  std::string message = "caller's";
  EXPECT_FALSE(vm.check_host_ready(message));
  EXPECT_EQ("caller's", message);
}

TEST_F(HostChecksTest, RemoteDisplayPack) {
  // Both names of the pack are covered. The VNC row has a display module, but neither the pack's
  // name nor VBoxVRDP.
  struct CASE {
    const char* output;
    bool found;
  } cases[] = {
      {"Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVersion:      6.1.8\n"
       "VRDE Module:  VBoxVRDP\nUsable:       true \n",
       true},
      {"Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\nVersion:        7.0.18\n"
       "VRDE Module:    VBoxVRDP\n",
       true},
      {"Extension Packs: 1\nPack no. 0:   VNC\nVRDE Module:  VBoxVNC\n", false},
      {"Extension Packs: 0\n", false},
      {GENERIC_FAILURE_OUTPUT, false},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("list extpacks", c.output);
    EXPECT_EQ(c.found, vm.has_remote_display_pack()) << c.output;
    EXPECT_EQ(1u, own.commands.size()) << "no retries for extpack detection";
  }
  // Read once after the loop, so it covers every row, the failing command included.
  EXPECT_EQ("", log()) << "extpack detection never logs";
}

TEST_F(HostChecksTest, BridgeInterfaceIsTheFirstListed) {
  runner.answer("list bridgedifs",
                "Name:            enp3s0\nGUID:            00706e65-7333-4030-8000-1c1b0d0d3f2a\n"
                "DHCP:            Disabled\n\nName:            wlp2s0\nGUID:            00706c77-\n");
  std::string name;
  EXPECT_EQ(0, vm.find_bridge_interface(name));
  EXPECT_EQ("enp3s0", name);

  // Has no rules and so answers with empty output: the label is absent and missing keeps its empty
  // start value.
  FAKE_CHILD_RUNNER none;
  std::string missing;
  EXPECT_EQ(-161, vm.find_bridge_interface(missing));
  EXPECT_EQ("", missing);
}

}  // namespace
