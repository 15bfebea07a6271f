// The program against Debian's real VBoxManage in the realvbox chroot, on a host without the
// VirtualBox kernel driver: every command that builds, inspects and takes apart a VM works;
// only startvm fails, because no VM process can run. Skipped unless the chroot is built and
// the tests run as root.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fstream>
#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/md5.h"
#include "sim/client/json_reader.h"
#include "tests/e2e/scenario.h"
#include "tests/realvbox/chroot_session.h"
#include "tests/temp_dir.h"

namespace {

using e2e::build_dir;

using ::testing::HasSubstr;
using ::testing::Not;

struct JOURNAL_ENTRY {
  int status = -1;
  std::vector<std::string> args;  // after -q
  std::string text() const {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + (a.empty() ? "\"\"" : a);
    return joined;
  }
};

const char RESULT_NAME[] = "realvbox_task_0";

class RealVBox : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = realvbox::why_not_available();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(work.path().empty());
    for (const char* folder : {"home", "vbox", "task", "slot"}) mkdir(work.file(folder).c_str(), 0755);
    session.binds = {work.path(), build_dir()};
    session.directory = work.path();
    session.environment = {"PATH=" + build_dir() + "/tests/realvbox/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                           "HOME=" + work.file("home"),
                           "VBOX_USER_HOME=" + work.file("vbox"),
                           "TARVANE_REALVBOX_JOURNAL=" + work.file("journal.txt"),
                           "USER=root",
                           "LOGNAME=root",
                           "LANG=C.UTF-8"};
    machine = "vorna_" + md5_text(RESULT_NAME).substr(0, 16);
  }

  // The job of the end-to-end scenarios, with elements after it.
  // TARVANE_REALVBOX_SHOW=1 prints every run's journal and log, to see what the real tool did.
  void TearDown() override {
    const char* show = getenv("TARVANE_REALVBOX_SHOW");
    if (show && *show == '1' && !IsSkipped()) printf("%s\n", context().c_str());
  }

  void write_job(const std::string& elements = "") {
    work.write("task/vbox_job.xml", std::string("<vbox_job>\n") + e2e::BASE_JOB + elements + "</vbox_job>\n");
  }

  // Runs VBoxManage commands (argument lists after VBoxManage) in one session; their outputs
  // are in outputs, in order. Fails the test when a command exits non-zero, unless allowed.
  void vbm(const std::vector<std::vector<std::string>>& commands, bool allow_failure = false) {
    std::vector<realvbox::CHROOT_COMMAND> list;
    for (const auto& args : commands) {
      realvbox::CHROOT_COMMAND c;
      c.argv = {"VBoxManage", "-q"};
      c.argv.insert(c.argv.end(), args.begin(), args.end());
      c.output = work.file("vbm-" + std::to_string(++command_count) + ".out");
      list.push_back(c);
    }
    std::string problem;
    ASSERT_TRUE(session.run(list, problem)) << problem;
    outputs.clear();
    for (const auto& c : list) {
      outputs.push_back(read_file(c.output));
      if (!allow_failure) {
        ASSERT_EQ(0, c.status) << join(c.argv) << "\n" << outputs.back();
      }
    }
  }

  // A VDI image of 8 MB at path that VirtualBox does not keep registered.
  void make_disk(const std::string& path) {
    ASSERT_NO_FATAL_FAILURE(vbm({{"createmedium", "disk", "--filename", path, "--size", "8"},
                                 {"closemedium", "disk", path}}));
  }

  // The program, with program_args, run by the client stand-in on the task.
  void run_client(const std::vector<std::string>& program_args = {}) {
    realvbox::CHROOT_COMMAND client;
    client.argv = {build_dir() + "/sim/vorna-client", "--slot", work.file("slot"), "--out", work.file("out"),
                   "--report", work.file("report.json"), "--program", build_dir() + "/tarvane", "--no-live",
                   "--time-limit", "150", "--quit-grace", "30", "--set", std::string("result_name=") + RESULT_NAME};
    client.argv.push_back(work.file("task"));
    if (!program_args.empty()) client.argv.push_back("--");
    client.argv.insert(client.argv.end(), program_args.begin(), program_args.end());
    client.output = work.file("client.out");
    std::vector<realvbox::CHROOT_COMMAND> list = {client};
    std::string problem;
    ASSERT_TRUE(session.run(list, problem)) << problem;
    std::string error;
    ASSERT_TRUE(parse_json(read_file(work.file("report.json")), report, error)) << error << read_file(client.output);
    program_commands = journal().size();
  }

  std::vector<JOURNAL_ENTRY> journal() const {
    std::vector<JOURNAL_ENTRY> entries;
    std::istringstream lines(read_file(work.file("journal.txt")));
    std::string line;
    while (std::getline(lines, line)) {
      JOURNAL_ENTRY e;
      std::vector<std::string> fields;
      size_t at = 0;
      for (;;) {
        size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      e.status = atoi(fields[0].c_str());
      // The program runs "VBoxManage -q ...": the -q goes.
      e.args.assign(fields.begin() + (fields.size() > 1 && fields[1] == "-q" ? 2 : 1), fields.end());
      entries.push_back(e);
    }
    return entries;
  }

  // The program's commands: those the journal holds from the run on, up to its end.
  std::vector<JOURNAL_ENTRY> run_commands() const {
    std::vector<JOURNAL_ENTRY> all = journal();
    return std::vector<JOURNAL_ENTRY>(all.begin() + static_cast<long>(setup_commands),
                                      all.begin() + static_cast<long>(program_commands));
  }

  // Every command of the run exited 0 but as many as allowed of those whose words start with
  // an expected failure; none names a VM by an empty name; and nothing is left registered.
  void expect_clean_run(const std::vector<std::pair<std::string, int>>& expected_failures) {
    static const std::vector<std::string> addressing = {"showvminfo", "modifyvm", "storagectl", "storageattach",
                                                        "bandwidthctl", "startvm", "controlvm", "snapshot",
                                                        "debugvm", "unregistervm"};
    std::vector<JOURNAL_ENTRY> commands = run_commands();
    EXPECT_FALSE(commands.empty());
    std::vector<int> allowed;
    for (const auto& f : expected_failures) allowed.push_back(f.second);
    for (const JOURNAL_ENTRY& e : commands) {
      bool expected = false;
      for (size_t i = 0; i < expected_failures.size() && !expected && e.status != 0; ++i) {
        const std::string& prefix = expected_failures[i].first;
        if (allowed[i] > 0 && e.text().compare(0, prefix.size(), prefix) == 0) {
          --allowed[i];
          expected = true;
        }
      }
      if (!expected) {
        EXPECT_EQ(0, e.status) << e.text() << "\n" << context();
      }
      bool names_vm = std::find(addressing.begin(), addressing.end(), e.args[0]) != addressing.end();
      if (names_vm && e.args.size() > 1) {
        EXPECT_NE("", e.args[1]) << e.text();
      }
    }
    ASSERT_NO_FATAL_FAILURE(vbm({{"list", "vms"}, {"list", "hdds"}, {"list", "dvds"}, {"list", "floppies"}}));
    EXPECT_EQ("", outputs[0]) << "VMs left registered";
    EXPECT_EQ("", outputs[1]) << "hard disks left registered";
    EXPECT_EQ("", outputs[2]) << "DVD images left registered";
    EXPECT_EQ("", outputs[3]) << "floppy images left registered";
  }

  // What fails in every run on this host: the lookup of a VM not registered yet, the start, and
  // the snapshot list of a VM without snapshots at its removal.
  std::vector<std::pair<std::string, int>> usual_failures(int unregistered_lookups = 1, int empty_lists = 1) const {
    return {{"showvminfo " + machine + " --machinereadable", unregistered_lookups},
            {"startvm " + machine, 1},
            {"snapshot ", empty_lists}};
  }

  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const JOURNAL_ENTRY& e : run_commands()) n += e.text().compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  // Marks where the program's commands begin in the journal.
  void setup_done() { setup_commands = journal().size(); }

  // The task's own files, as the client copies them: they were never VirtualBox's.
  bool slot_has(const std::string& name) const { return work.exists("slot/" + name); }
  std::string log() const { return read_file(work.file("slot/stderr.txt")); }
  JSON_VALUE run() const { return report["runs"][0]; }

  std::string context() const {
    std::string text = "--- journal\n";
    for (const JOURNAL_ENTRY& e : journal()) text += std::to_string(e.status) + " " + e.text() + "\n";
    return text + "--- log\n" + log();
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
  }

  // The program's finish for a VM that died during its start-up (the driver is missing): the
  // result code of the Details line, never the VM process's exit code, and the VM's logs.
  void expect_failed_start() {
    ASSERT_FALSE(run()["finish"].is_null()) << context();
    EXPECT_EQ(static_cast<double>(static_cast<int>(0x80004005u)), run()["finish"]["status"].number()) << context();
    EXPECT_THAT(log(), HasSubstr("VM failed to start."));
    EXPECT_THAT(log(), HasSubstr("\n    Hypervisor System Log:\n\n"));
    EXPECT_THAT(log(), Not(HasSubstr("VM Premature Shutdown Detected.")));
  }

  // A VM as an earlier run of the task left it: built, and with two snapshots taken while it
  // was off when asked.
  void build_earlier_vm(const std::string& name, bool snapshots) {
    const std::string slot = work.file("slot");
    std::vector<std::vector<std::string>> commands = {
        {"createvm", "--name", name, "--basefolder", slot, "--ostype", "Linux26", "--register"},
        {"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"},
        {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
         "hdd", "--medium", slot + "/vm_image.vdi"},
        {"bandwidthctl", name, "add", name + "_net", "--type", "network", "--limit", "1024G"},
    };
    if (snapshots) {
      commands.push_back({"snapshot", name, "take", "vorna_600"});
      commands.push_back({"snapshot", name, "take", "vorna_1200"});
    }
    vbm(commands);
  }

  TEMP_DIR work;
  realvbox::CHROOT_SESSION session;
  std::string machine;
  std::vector<std::string> outputs;
  JSON_VALUE report;
  int command_count = 0;
  size_t setup_commands = 0;
  size_t program_commands = 0;
};

TEST_F(RealVBox, FullRunWhoseStartFailsOnTheMissingDriver) {
  write_job();
  ASSERT_NO_FATAL_FAILURE(make_disk(work.file("task/vm_image.vdi")));
  setup_done();
  ASSERT_NO_FATAL_FAILURE(run_client());
  expect_failed_start();
  EXPECT_EQ(1u, count("startvm"));
  EXPECT_EQ(1u, count("unregistervm " + machine + " --delete"));
  expect_clean_run(usual_failures());
}

TEST_F(RealVBox, RegisterOnlyBuildsTheVmAndTakesItApart) {
  write_job();
  ASSERT_NO_FATAL_FAILURE(make_disk(work.file("task/vm_image.vdi")));
  setup_done();
  ASSERT_NO_FATAL_FAILURE(run_client({"--register_only"}));
  ASSERT_FALSE(run()["finish"].is_null()) << context();
  EXPECT_EQ(-108, run()["finish"]["status"].number());
  EXPECT_EQ(0u, count("startvm"));
  EXPECT_EQ(1u, count("createvm"));
  expect_clean_run({{"showvminfo " + machine + " --machinereadable", 1}, {"snapshot " + machine + " list", 1}});
}

class RealVBoxRestart : public RealVBox {
 protected:
  void SetUp() override {
    RealVBox::SetUp();
    if (IsSkipped()) return;
    write_job();
    ASSERT_NO_FATAL_FAILURE(make_disk(work.file("slot/vm_image.vdi")));
    ASSERT_NO_FATAL_FAILURE(build_earlier_vm(machine, true));
    // CPU time from the checkpoint: the program restores the current snapshot first.
    work.write("slot/vbox_checkpoint.xml",
               "<vbox_checkpoint>\n<elapsed_time>1200</elapsed_time>\n<cpu_time>1100</cpu_time>\n"
               "</vbox_checkpoint>\n");
  }
};

TEST_F(RealVBoxRestart, TwoOfflineSnapshotsAreRestoredThenRemoved) {
  setup_done();
  ASSERT_NO_FATAL_FAILURE(run_client());
  expect_failed_start();
  EXPECT_EQ(1u, count("snapshot " + machine + " restorecurrent"));
  EXPECT_EQ(2u, count("snapshot " + machine + " delete"));
  EXPECT_EQ(0u, count("createvm"));
  expect_clean_run(usual_failures(0, 0));
}

TEST_F(RealVBoxRestart, LostDifferencingImageLeavesNothingRegistered) {
  // The first snapshot's differencing image is lost (a disk cleaned up by hand, say).
  ASSERT_NO_FATAL_FAILURE(vbm({{"list", "hdds"}}));
  std::string listing = outputs[0];
  size_t at = listing.find("Location:       " + work.file("slot/" + machine + "/Snapshots/"));
  ASSERT_NE(std::string::npos, at) << listing;
  size_t start = listing.find('/', at);
  std::string lost = listing.substr(start, listing.find('\n', start) - start);
  ASSERT_EQ(0, unlink(lost.c_str())) << lost;
  setup_done();
  ASSERT_NO_FATAL_FAILURE(run_client());
  ASSERT_FALSE(run()["finish"].is_null()) << context();
  EXPECT_NE(0, run()["finish"]["status"].number());
  // VirtualBox fails unregistervm yet unregisters the VM: no second try.
  EXPECT_EQ(1u, count("unregistervm " + machine + " --delete")) << context();
  // The restore and the deletion of a snapshot fail on the lost image, so does the VM's removal
  // and then the look whether the VM is still registered, and the base disk's closing while
  // the snapshots' images still hang on it.
  expect_clean_run({{"snapshot " + machine + " restorecurrent", 1},
                    {"snapshot " + machine + " delete", 1},
                    {"unregistervm", 1},
                    {"showvminfo " + machine, 1},
                    {"closemedium disk " + work.file("slot/vm_image.vdi"), 1}});
}

TEST_F(RealVBox, StaleVmHoldingTheDiskIsRemovedAndTheVmBuilt) {
  write_job();
  ASSERT_NO_FATAL_FAILURE(make_disk(work.file("task/vm_image.vdi")));
  // An earlier task in this slot under another name still holds the slot's disk.
  ASSERT_NO_FATAL_FAILURE(make_disk(work.file("slot/vm_image.vdi")));
  ASSERT_NO_FATAL_FAILURE(build_earlier_vm("vorna_stale", false));
  setup_done();
  ASSERT_NO_FATAL_FAILURE(run_client());
  expect_failed_start();
  EXPECT_EQ(1u, count("showhdinfo " + work.file("slot/vm_image.vdi")));
  EXPECT_EQ(2u, count("unregistervm")) << "the stale VM, then the task's own";
  EXPECT_EQ(1u, count("createvm"));
  // The stale VM is addressed by its UUID, and so is the bandwidth group its removal asks for.
  std::vector<std::pair<std::string, int>> failures = usual_failures(1, 2);
  failures.push_back({"bandwidthctl", 1});
  expect_clean_run(failures);
}

TEST_F(RealVBox, SettingsFileLeftIsRegisteredAgain) {
  write_job();
  ASSERT_NO_FATAL_FAILURE(make_disk(work.file("slot/vm_image.vdi")));
  ASSERT_NO_FATAL_FAILURE(build_earlier_vm(machine, false));
  ASSERT_NO_FATAL_FAILURE(vbm({{"unregistervm", machine}, {"closemedium", "disk", work.file("slot/vm_image.vdi")}}));
  setup_done();
  ASSERT_NO_FATAL_FAILURE(run_client());
  expect_failed_start();
  EXPECT_EQ(1u, count("registervm"));
  EXPECT_EQ(0u, count("createvm"));
  expect_clean_run(usual_failures(1, 1));
}

TEST_F(RealVBox, IsoAndCacheDiskTaskStartsInAFreshSlot) {
  write_job("  <enable_isocontextualization/>\n  <enable_cache_disk/>\n");
  ASSERT_NO_FATAL_FAILURE(make_disk(work.file("task/vm_cache.vdi")));
  // VirtualBox takes any file as a raw CD image.
  work.write("task/vm_isocontext.iso", std::string(1 << 20, '\0'));
  setup_done();
  ASSERT_NO_FATAL_FAILURE(run_client());
  // The VM is built and its start fails like any other: no permanent error from a search for
  // a vm_image.vdi the task does not have.
  expect_failed_start();
  EXPECT_EQ(0u, count("showhdinfo"));
  EXPECT_EQ(1u, count("createvm"));
  EXPECT_EQ(1u, count("startvm"));
  expect_clean_run(usual_failures());
}

}  // namespace
