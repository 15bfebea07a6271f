// A VBoxManage that answers one command badly (empty, binary, NUL bytes, 100 MB, a failure
// without a result code, a hang, or gone from PATH), over the commands the program runs: the
// program must never take the bad answer for success and never leave a VM running. Each case
// is its own CTest test; CMakeLists.txt lists the cases left out of the default run (waiting for
// fixes or finding faults no issue lists yet).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/clock.h"
#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

// What the client and the guest do around the bad answer.
enum SCENE {
  COMPLETE,        // the guest ends with status 1 after 4 s
  TEMPORARY_EXIT,  // the guest asks for a restart after 12 s (a snapshot), then ends after 3 s more
  SUSPEND,         // the client suspends from 3 s to 8 s; the guest ends after 10 s
  QUIT,            // the client quits at 4 s; the job keeps the VM's state (snapshot, savestate)
  ABORT,           // as TEMPORARY_EXIT, and the client aborts at 16 s
  REREGISTER,      // as TEMPORARY_EXIT, and VirtualBox forgets the VM before the client restarts
};

// What would show that the bad answer was taken for success.
enum CHECK {
  GUEST_OUTCOME,      // the task, restarted as often as it asks, does not end with the guest's status
  DONE_BEFORE_START,  // the VM is started although the command was never done
  SNAPSHOT_COUNTED,   // a checkpoint or a restore is logged for a snapshot that was not taken or restored
  PAUSED,             // the VM still runs while the client keeps the task suspended
  ENDED,              // the program does not end by itself (the client kills it), or ends a run
                      // without a temporary exit or a finish
  ABORTED,            // the task does not end with 194 within the client's grace time
};

struct BAD_CASE {
  const char* name;
  const char* answer;   // see bad_vboxmanage.cc
  const char* times;    // once, always, once-started, always-started (from the first startvm on)
  const char* pattern;  // glob over the arguments after -q
  SCENE scene;
  CHECK check;
  double limit = 120;  // seconds for the whole client session
  // The program is started with SIGCHLD ignored and signals blocked (tests/badvbm/careless_parent.cc).
  bool careless_parent = false;
};

void PrintTo(const BAD_CASE& c, std::ostream* out) { *out << c.name; }

const BAD_CASE CASES[] = {
    // Start-up and host checks.
    {"VersionEmpty", "empty", "once", "--version", COMPLETE, GUEST_OUTCOME},
    {"VersionBinary", "binary", "once", "--version", COMPLETE, GUEST_OUTCOME},
    {"HostinfoCodeless", "codeless", "once", "list hostinfo", COMPLETE, GUEST_OUTCOME},
    {"HostinfoHuge", "huge", "once", "list hostinfo", COMPLETE, GUEST_OUTCOME},
    {"SystemPropertiesNul", "nul", "once", "list systemproperties", COMPLETE, GUEST_OUTCOME},
    // Building the VM.
    {"CreatevmCodeless", "codeless", "once", "createvm *", COMPLETE, DONE_BEFORE_START},
    {"CreatevmEmpty", "empty", "once", "createvm *", COMPLETE, DONE_BEFORE_START},
    {"ModifyvmCodeless", "codeless", "once", "modifyvm * --memory *", COMPLETE, DONE_BEFORE_START},
    {"ModifyvmNul", "nul", "once", "modifyvm * --memory *", COMPLETE, DONE_BEFORE_START},
    // Only the exit status tells this failure, and an ignored SIGCHLD would hide it.
    {"ModifyvmCodelessSigchldIgnored", "codeless", "once", "modifyvm * --memory *", COMPLETE, DONE_BEFORE_START, 120,
     true},
    {"RegistervmCodeless", "codeless", "once", "registervm *", REREGISTER, DONE_BEFORE_START},
    {"StorageattachEmpty", "empty", "once", "storageattach *", COMPLETE, DONE_BEFORE_START},
    {"SharedfolderBinary", "binary", "once", "sharedfolder *", COMPLETE, DONE_BEFORE_START},
    // The start.
    {"StartvmCodeless", "codeless", "once", "startvm *", COMPLETE, GUEST_OUTCOME},
    {"StartvmEmpty", "empty", "once", "startvm *", COMPLETE, GUEST_OUTCOME},
    {"StartvmBinary", "binary", "once", "startvm *", COMPLETE, GUEST_OUTCOME},
    {"StartvmHuge", "huge", "once", "startvm *", COMPLETE, GUEST_OUTCOME},
    {"StartvmMissing", "missing", "once", "startvm *", COMPLETE, ENDED},
    // State polls once the VM runs.
    {"ShowvminfoCodeless", "codeless", "once-started", "showvminfo *", COMPLETE, GUEST_OUTCOME},
    {"ShowvminfoEmpty", "empty", "once-started", "showvminfo *", COMPLETE, GUEST_OUTCOME},
    {"ShowvminfoBinary", "binary", "once-started", "showvminfo *", COMPLETE, GUEST_OUTCOME},
    {"ShowvminfoNul", "nul", "once-started", "showvminfo *", COMPLETE, GUEST_OUTCOME},
    {"ShowvminfoHuge", "huge", "once-started", "showvminfo *", COMPLETE, GUEST_OUTCOME},
    {"ShowvminfoAlwaysCodeless", "codeless", "always-started", "showvminfo *", COMPLETE, ENDED},
    {"ShowvminfoHang", "hang", "once-started", "showvminfo *", COMPLETE, GUEST_OUTCOME},
    {"ShowvminfoMissing", "missing", "once-started", "showvminfo *", COMPLETE, ENDED},
    // Run control.
    {"PauseCodeless", "codeless", "once", "controlvm * pause", SUSPEND, PAUSED},
    {"PauseEmpty", "empty", "once", "controlvm * pause", SUSPEND, PAUSED},
    {"ResumeCodeless", "codeless", "once", "controlvm * resume", SUSPEND, GUEST_OUTCOME},
    {"PoweroffCodeless", "codeless", "once", "controlvm * poweroff", COMPLETE, GUEST_OUTCOME},
    {"PoweroffEmpty", "empty", "once", "controlvm * poweroff", COMPLETE, GUEST_OUTCOME},
    {"SavestateCodeless", "codeless", "once", "controlvm * savestate", QUIT, ENDED},
    // Snapshots.
    {"SnapshotTakeCodeless", "codeless", "once", "snapshot * take *", TEMPORARY_EXIT, SNAPSHOT_COUNTED},
    {"SnapshotTakeEmpty", "empty", "once", "snapshot * take *", TEMPORARY_EXIT, SNAPSHOT_COUNTED},
    {"SnapshotTakeNul", "nul", "once", "snapshot * take *", TEMPORARY_EXIT, SNAPSHOT_COUNTED},
    {"SnapshotTakeHangThenAbort", "hang", "once", "snapshot * take *", ABORT, ABORTED},
    {"SnapshotListCodeless", "codeless", "once", "snapshot * list", TEMPORARY_EXIT, SNAPSHOT_COUNTED},
    {"RestoreCodeless", "codeless", "once", "snapshot * restorecurrent", TEMPORARY_EXIT, SNAPSHOT_COUNTED},
    // Tear-down.
    {"UnregistervmCodeless", "codeless", "once", "unregistervm *", COMPLETE, GUEST_OUTCOME},
};

constexpr int GUEST_STATUS = 1;  // what the guest's completion file asks for

class BadVboxmanage : public SCENARIO, public ::testing::WithParamInterface<BAD_CASE> {
 protected:
  void SetUp() override {
    // Long enough that no VM ends by itself before the longest case does.
    home.set("vm_lifetime", "900");
    // PATH holds the bad VBoxManage and the system, not the stand-in's folder: the bad one
    // reaches the stand-in through BADVBM_REAL, and once it is "missing" nothing else is found.
    std::string bin = work.file("bin");
    std::filesystem::create_directories(bin);
    std::string link = bin + "/VBoxManage";
    ASSERT_EQ(0, symlink((build_dir() + "/tests/badvbm/bad_vboxmanage").c_str(), link.c_str()));
    setenv("BADVBM_REAL", simvbox::SIM_HOME::vboxmanage().c_str(), 1);
    setenv("BADVBM_LINK", link.c_str(), 1);
    setenv("PATH", (bin + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    // A VM whose state cannot be read never comes online: the program's wait for it is cut
    // from five minutes to what the table can afford.
    setenv("TARVANE_ONLINE_WAIT_SECONDS", "20", 1);
    const BAD_CASE& c = GetParam();
    std::ofstream(home.path() + "/badvbm.conf") << c.answer << " " << c.times << " " << c.pattern << "\n";
  }

  // Each bad answer given: the journal's length at that moment and the arguments after -q.
  struct GIVEN {
    size_t position;
    WORDS args;
  };
  std::vector<GIVEN> answers_given() const {
    std::vector<GIVEN> given;
    std::ifstream in(home.path() + "/badvbm-answers.txt");
    std::string line;
    while (std::getline(in, line)) {
      WORDS fields;
      size_t start = 0;
      for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
      }
      fields.push_back(line.substr(start));
      if (fields.size() < 2) continue;
      given.push_back(GIVEN{static_cast<size_t>(atol(fields[1].c_str())), WORDS(fields.begin() + 2, fields.end())});
    }
    return given;
  }

  std::string machine_name() const {
    std::string listed = home.run({"-q", "list", "vms"}).output;
    size_t open = listed.find('"');
    size_t close = open == std::string::npos ? open : listed.find('"', open + 1);
    return close == std::string::npos ? "" : listed.substr(open + 1, close - open - 1);
  }

  std::string vm_state() const {
    std::string name = machine_name();
    if (name.empty()) return "";
    std::string info = home.run({"-q", "showvminfo", name, "--machinereadable"}).output;
    size_t at = info.find("VMState=\"");
    return at == std::string::npos ? "" : info.substr(at + 9, info.find('"', at + 9) - at - 9);
  }

  // No VM process of this home is still running.
  bool vm_running() const { return !home.run({"-q", "list", "runningvms"}).output.empty(); }
};

TEST_P(BadVboxmanage, IsNeverTakenForSuccessAndLeavesNoVmRunning) {
  const BAD_CASE& c = GetParam();
  std::string completion = std::string("write ") + COMPLETION_FILE + " 3\\n1\\nguest done\\n";
  // Restarts as a client makes them, unless the check is on how the first run ends.
  std::vector<std::string> options;
  if (c.check != ENDED && c.check != ABORTED) options = {"--restart", "--max-runs", "4", "--restart-delay-cap", "0"};
  if (c.careless_parent) {
    setenv("CARELESS_PARENT_PROGRAM", program_path().c_str(), 1);
    options.insert(options.end(), {"--program", build_dir() + "/tests/badvbm/careless_parent"});
  }
  std::string job = "  <minimum_checkpoint_interval>600</minimum_checkpoint_interval>\n";
  switch (c.scene) {
    case COMPLETE:
      write_guest({"burn 0.3", "sleep 4", completion, "hang"});
      break;
    case TEMPORARY_EXIT:
    case ABORT:
    case REREGISTER:
      // The CPU time is read every tenth pass; without any, the restart would not restore.
      write_guest({"burn 1", "sleep 11", std::string("write ") + TEMPORARY_EXIT_FILE + " 1\\n0\\n", "burn 0.3",
                   "sleep 3", completion, "hang"});
      if (c.scene == ABORT) options.insert(options.end(), {"--at", "at 16 abort"});
      break;
    case SUSPEND:
      write_guest({"burn 0.3", "sleep 10", completion, "hang"});
      options.insert(options.end(), {"--at", "at 3 suspend", "--at", "at 8 resume"});
      break;
    case QUIT:
      job += "  <enable_vm_savestate_usage/>\n";
      write_guest({"burn 0.3", "sleep 12", completion, "hang"});
      options.insert(options.end(), {"--at", "at 4 quit"});
      break;
  }
  write_job(job);

  // Suspended from 3 s to 8 s: the VM must be seen paused in between. A bad answer to the pause
  // makes it take hold later on a loaded host, so look every half second, not once at 7 s.
  std::string state_while_suspended;
  double start = now_seconds();
  double next_look = 3.5;
  WATCH watch = [&] {
    double t = now_seconds() - start;
    if (c.scene != SUSPEND || state_while_suspended == "paused " || t < next_look || t > 7.8) return;
    next_look = t + 0.5;
    state_while_suspended = vm_state() + " ";
  };
  if (c.scene == REREGISTER) {
    // The VM is left registered by the temporary exit; its settings stay in the slot.
    ASSERT_NO_FATAL_FAILURE(run_client({}, {}, nullptr, c.limit));
    ASSERT_EQ(report["outcome"]["state"].text(), "temporary_exit");
    ASSERT_EQ(home.run({"-q", "unregistervm", machine_name()}).status, 0);
  }
  ASSERT_NO_FATAL_FAILURE(run_client(options, {}, watch, c.limit));

  std::vector<GIVEN> given = answers_given();
  ASSERT_FALSE(given.empty()) << "the bad answer was never asked for";
  std::string outcome = report["outcome"]["state"].text();
  const JSON_VALUE& runs = report["runs"];
  const JSON_VALUE& last = runs[runs.size() - 1];

  // Every run ends by itself, and none leaves its VM running: the client starts the next run
  // only once the program ended, so after the last one nothing may run at all. (A program the
  // client had to kill could not clean up.)
  bool all_ended = true;
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i]["end_reason"].text(), "exited") << "run " << i + 1 << " had to be killed";
    all_ended = all_ended && runs[i]["end_reason"].text() == "exited";
  }
  if (all_ended) {
    EXPECT_FALSE(vm_running()) << home.run({"-q", "list", "runningvms"}).output;
  }
  if (outcome == "finished") {
    EXPECT_EQ(home.run({"-q", "list", "vms"}).output, "") << "left registered";
  }

  switch (c.check) {
    case GUEST_OUTCOME:
      EXPECT_EQ(outcome, "finished");
      EXPECT_EQ(last["finish"]["status"].number(), GUEST_STATUS);
      break;
    case DONE_BEFORE_START: {
      std::vector<WORDS> all = commands();
      for (const GIVEN& g : given) {
        size_t start_at = g.position;
        while (start_at < all.size() && !(all[start_at].size() > 0 && all[start_at][0] == "startvm")) ++start_at;
        if (start_at == all.size()) continue;  // never started after it
        bool redone = false;
        for (size_t i = g.position; i < start_at; ++i) redone = redone || all[i] == g.args;
        EXPECT_TRUE(redone) << "started the VM without: " << ::testing::PrintToString(g.args);
      }
      break;
    }
    case SNAPSHOT_COUNTED:
      EXPECT_LE(count_logged("Checkpoint completed.\n"), count_commands({"snapshot", "*", "take"}));
      EXPECT_LE(count_logged("Restore completed.\n"), count_commands({"snapshot", "*", "restorecurrent"}));
      EXPECT_EQ(outcome, "finished");
      break;
    case PAUSED:
      EXPECT_EQ(state_while_suspended, "paused ");
      EXPECT_EQ(outcome, "finished");
      break;
    case ENDED:
      for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(!runs[i]["finish"].is_null() || !runs[i]["temporary_exit"].is_null())
            << "run " << i + 1 << " ended without a finish or a temporary exit";
      }
      break;
    case ABORTED:
      EXPECT_EQ(outcome, "finished");
      EXPECT_EQ(last["finish"]["status"].number(), 194);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadVboxmanage, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<BAD_CASE>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
