// What a guest, or VirtualBox's own logs, put in front of the program and must not turn into
// harm: links, FIFOs and directories where files belong, files far bigger than any real use,
// control characters and endless lines in the guest's log, logs left by an earlier run, and a
// VBox.log of a hundred megabytes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

const std::vector<std::string> RESTART_ONCE = {"--restart", "--restart-delay-cap", "1", "--max-runs", "2"};

std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string>& more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

class GuestInput : public SCENARIO {
 protected:
  // Runs once, as soon as the program has made shared/.
  WATCH when_shared_exists(std::function<void()> plant) {
    return [this, plant] {
      if (!planted_ && slot_has("shared")) {
        planted_ = true;
        plant();
      }
    };
  }
  // Follows the program's peak resident memory (VmHWM) while it runs; the program is found by
  // the process id in its log lines.
  void follow_peak_memory() {
    std::string all = log();
    size_t line = all.find(" (");
    if (line == std::string::npos || line != 19) return;
    int pid = atoi(all.c_str() + line + 2);
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string status((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t at = status.find("VmHWM:");
    if (at != std::string::npos) peak_kb_ = std::max(peak_kb_, atol(status.c_str() + at + 6));
  }
  // Checks the peak against a limit and prints it (a figure the sanitizers would inflate).
  void expect_peak_below(long limit_kb, const char* what) {
    std::cout << "peak RSS of the program " << what << ": " << peak_kb_ << " kB\n";
    ASSERT_GT(peak_kb_, 0) << "the program's memory was never seen";
    if (!SANITIZED) {
      EXPECT_LT(peak_kb_, limit_kb) << what;
    }
  }

  bool planted_ = false;
  long peak_kb_ = 0;
};

TEST_F(GuestInput, OnlyRegularFilesAreUploadedAndTakenAsTriggers) {
  write_job(
      "  <intermediate_upload_file>link.dat</intermediate_upload_file>\n"
      "  <intermediate_upload_file>fifo.dat</intermediate_upload_file>\n"
      "  <intermediate_upload_file>dir.dat</intermediate_upload_file>\n"
      "  <intermediate_upload_file>good.dat</intermediate_upload_file>\n");
  // Uploads are looked at every tenth pass.
  write_guest({"write good.dat result", "sleep 14", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  auto plant = [this] {
    // The client's task data, with the user's key, is a slot file a link can reach.
    ASSERT_EQ(symlink("../init_data.xml", slot_path("shared/link.dat").c_str()), 0);
    ASSERT_EQ(mkfifo(slot_path("shared/fifo.dat").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(slot_path("shared/dir.dat").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(slot_path(std::string("shared/") + TEMPORARY_EXIT_FILE).c_str(), 0700), 0);
  };
  ASSERT_NO_FATAL_FAILURE(run_client({}, {}, when_shared_exists(plant)));
  ASSERT_TRUE(planted_);

  EXPECT_EQ(run()["finish"]["status"].number(), 0) << "the directory in place of the temporary-exit file is ignored";
  EXPECT_EQ(count_logged(std::string("ERROR: VM temporary exit file ") + TEMPORARY_EXIT_FILE +
                         " is not a regular file; it is ignored."),
            1u);
  for (const char* name : {"link.dat", "fifo.dat", "dir.dat"}) {
    EXPECT_EQ(count_logged(std::string("ERROR: Refusing to upload ") + name + ": it is not a regular file."), 1u)
        << name;
    EXPECT_FALSE(work.exists(std::string("out/uploads/") + name)) << name;
  }
  const JSON_VALUE& uploads = run()["uploads"];
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["name"].text(), "good.dat");
  EXPECT_EQ(work.read("out/uploads/good.dat"), "result");
}

TEST_F(GuestInput, CompletionEntryThatIsALinkEndsTheTaskAsFailed) {
  ASSERT_TRUE(work.write("host/status.txt", "0\n"));
  write_guest({"hang"});
  auto plant = [this] {
    std::string target = work.file("host/status.txt");
    ASSERT_EQ(symlink(target.c_str(), slot_path(std::string("shared/") + COMPLETION_FILE).c_str()), 0);
  };
  ASSERT_NO_FATAL_FAILURE(run_client({}, {}, when_shared_exists(plant)));
  EXPECT_EQ(run()["finish"]["status"].number(), 1);
  EXPECT_TRUE(logged(std::string("ERROR: VM completion file ") + COMPLETION_FILE +
                     " is not a regular file; the task ends as failed."));
  EXPECT_EQ(count_commands({"unregistervm", "*", "--delete"}), 1u);
}

TEST_F(GuestInput, OversizedFilesAndHostileLogLinesAreCutInBoundedMemory) {
  write_job("  <trickle_trigger_file>big.xml</trickle_trigger_file>\n"
            "  <trickle_trigger_file>small.xml</trickle_trigger_file>\n");
  std::string message(20000, 'm');
  write_guest({"log \x1b]0;owned\x07\x1b[2Jscreen cleared", "log before the long line",
               "log " + std::string(20000, 'L'), "log after the long line", "write small.xml <a>1</a>", "sleep 14",
               std::string("write ") + COMPLETION_FILE + " 0\\n1\\n" + message + "\\n", "hang"});
  auto plant = [this] {
    // Sparse: two gigabytes that cost the guest nothing.
    ASSERT_TRUE(work.write("slot/shared/big.xml", ""));
    ASSERT_EQ(truncate(slot_path("shared/big.xml").c_str(), off_t(2) << 30), 0);
  };
  WATCH watch = when_shared_exists(plant);
  ASSERT_NO_FATAL_FAILURE(run_client({}, {}, [&] {
    watch();
    follow_peak_memory();
  }));

  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_TRUE(logged("ERROR: trickle trigger file big.xml is larger than 65536 bytes; it is not sent."));
  EXPECT_FALSE(slot_has("shared/big.xml"));
  const JSON_VALUE& trickles = run()["trickles"];
  ASSERT_EQ(trickles.size(), 1u);
  EXPECT_EQ(trickles[0]["variety"].text(), "small.xml");

  // The note reaches the client cut, and the log says so.
  EXPECT_TRUE(logged(std::string("NOTE: The message in ") + COMPLETION_FILE + " was cut at 4096 bytes."));
  EXPECT_EQ(run()["finish"]["note"].text(), message.substr(0, 4096));

  // Guest lines: all of them, control characters written out, the long one cut.
  EXPECT_TRUE(logged("Guest Log: \\x1b]0;owned\\x07\\x1b[2Jscreen cleared\n"));
  EXPECT_EQ(log().find('\x1b'), std::string::npos);
  EXPECT_EQ(log().find('\x07'), std::string::npos);
  EXPECT_TRUE(logged("Guest Log: before the long line\n"));
  EXPECT_TRUE(logged("Guest Log: " + std::string(4096 - 24 - 11, 'L') + " [line cut at 4096 bytes]\n"));
  EXPECT_TRUE(logged("Guest Log: after the long line\n"));
  EXPECT_LT(log().size(), 64u * 1024);
  expect_peak_below(16 * 1024, "with a 2 GiB trickle file");
}

TEST_F(GuestInput, RestartRelaysTheNewVmsLinesAndNeverTheOldOnes) {
  // The first run's guest line is stamped later than the second run's, whose guest (a new
  // disk, booted afresh after the quit) says something else.
  write_guest({"sleep 5", "log first run", "hang"});
  bool replaced = false;
  ASSERT_NO_FATAL_FAILURE(run_client(with(RESTART_ONCE, {"--at", "run 1 at 12 quit"}), {}, [&] {
    if (!replaced && logged("Guest Log: first run\n")) {
      replaced = true;
      write_guest({"log second run", "sleep 1", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
    }
  }));
  ASSERT_EQ(report["runs"].size(), 2u);
  EXPECT_EQ(run(1)["finish"]["status"].number(), 0);
  EXPECT_EQ(count_logged("Guest Log: first run\n"), 1u) << "the old log is not relayed again";
  EXPECT_EQ(count_logged("Guest Log: second run\n"), 1u) << "the new log's clock starts again at 0";
}

TEST_F(GuestInput, FailedStartIsNotExplainedByTheLastRunsLog) {
  // The first run's VM logged another hypervisor's hold; the second start fails before a VM exists.
  write_guest({"rawlog VERR_SVM_IN_USE", "sleep 2", std::string("write ") + TEMPORARY_EXIT_FILE + " 1\\n", "hang"});
  bool armed = false;
  ASSERT_NO_FATAL_FAILURE(run_client(RESTART_ONCE, {}, [&] {
    if (!armed && logged("VM Temporary Exit File Detected.")) {
      armed = true;
      home.add_fault("always code E_FAIL : startvm *");
    }
  }));
  ASSERT_EQ(report["runs"].size(), 2u);
  EXPECT_FALSE(logged("another hypervisor has locked the hardware acceleration"));
  EXPECT_TRUE(run(1)["temporary_exit"].is_null());
  ASSERT_FALSE(run(1)["finish"].is_null());
  EXPECT_NE(run(1)["finish"]["status"].number(), 0);
}

TEST_F(GuestInput, VmLogOfAHundredMegabytesKeepsMemoryBounded) {
  home.set("log_filler_mb", "100");
  write_guest({"log after the filler", "sleep 12", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}, {}, [&] { follow_peak_memory(); }));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_TRUE(logged("Successfully started VM. (PID = '"));
  EXPECT_TRUE(logged("Guest Log: after the filler\n"));
  struct stat copy;
  ASSERT_EQ(stat(slot_path("VBox.log").c_str(), &copy), 0);
  EXPECT_GE(copy.st_size, 100000000) << "the log really was that big";
  expect_peak_below(8 * 1024, "with a 100 MB VBox.log");
}

}  // namespace
}  // namespace e2e
