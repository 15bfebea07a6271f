/*
 * Checks the redirection, tracing, rotation and crash handling by running each scenario in a
 * death-test child and looking at its exit status, its captured standard error and the files it
 * leaves. The child inherits the temporary directory as its current directory, while its changes
 * to streams, handlers and the diagnostics record end with it, so the next child begins unstarted.
 * Where a child redirects standard error, the death test captures nothing and the expected pattern
 * is empty; the parent then reads the file instead. Children leave through _exit, which does not
 * flush stdio buffers.
 */
#include "diagnostics/diag.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/filesys.h"
#include "tests/temp_dir.h"

namespace {

using testing::ExitedWithCode;

// The marker text lets a failed comparison show that the file could not be loaded, as opposed to
// being empty.
std::string file_text(const std::string& path) {
  std::string text;
  if (load_file_string(path.c_str(), text) != 0) return "<missing>";
  return text;
}

// Each start changes the process's streams and handlers for good, so every start runs in a
// child (a death test) inside a slot directory of its own.
class DiagnosticsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test writes its files into the
  // directory the runner was started from.
  void SetUp() override {
    ASSERT_FALSE(slot_.path().empty());
    ASSERT_NE(getcwd(previous_dir_, sizeof(previous_dir_)), nullptr);
    ASSERT_EQ(chdir(slot_.path().c_str()), 0);
  }
  // Runs before slot_ is destroyed, so the process has left the directory by the time that member
  // goes away.
  void TearDown() override { EXPECT_EQ(chdir(previous_dir_), 0); }

  TEMP_DIR slot_;

 private:
  char previous_dir_[4096];
};

// The flags printed are the defaults 0x227 plus 0x1000 for the init data, hence 0x1227. The
// inherited value is 1 when descriptor 2 lacks close-on-exec. The plain fprintf lines do not move
// the byte count, so after one trace the count less the initial 1000 must equal what diag_trace
// returned.
TEST_F(DiagnosticsTest, WorkerStartAppendsToStderrAndCountsItsSize) {
  ASSERT_TRUE(slot_.write("stderr.txt", std::string(1000, 'x')));
  EXPECT_EXIT(
      {
        int result = diag_start_worker(DIAG_WORKER_DEFAULTS);
        fprintf(stderr, "result=%d flags=%#x bytes=%.0f inherited=%d\n", result, diag_flags(0xffff),
                diag_stderr_bytes(), (fcntl(STDERR_FILENO, F_GETFD) & FD_CLOEXEC) == 0);
        int written = diag_trace("hello %d", 7);
        fprintf(stderr, "traced=%d bytes=%.0f\n", written == static_cast<int>(diag_stderr_bytes()) - 1000,
                diag_stderr_bytes());
        _exit(0);
      },
      ExitedWithCode(0), "");
  std::string text = file_text("stderr.txt");
  // Fatal on purpose: substr(1000) below throws if the file is shorter than that.
  ASSERT_EQ(text.substr(0, 1000), std::string(1000, 'x'));
  std::string added = text.substr(1000);
  EXPECT_EQ(added.find("result=0 flags=0x1227 bytes=1000 inherited=1\n"), 0u) << added;
  EXPECT_NE(added.find("] TRACE: hello 7\ntraced=1 bytes="), std::string::npos) << added;
  // The path of the standard output file is composed in this start as well, but without a flag for
  // that stream no file may appear.
  EXPECT_FALSE(path_exists("stdout.txt"));
}

TEST_F(DiagnosticsTest, LogThatCannotBeOpenedLeavesStandardErrorWhereItWas) {
  // A directory under the log's name makes the open for writing fail with EISDIR, whatever user
  // runs the test.
  ASSERT_EQ(mkdir("stderr.txt", 0755), 0);
  // errno is saved before fprintf can change it. The anchored pattern also proves that standard
  // error still reaches the death test's capture.
  EXPECT_EXIT(
      {
        int result = diag_start_worker(DIAG_WORKER_DEFAULTS);
        int error = errno;
        fprintf(stderr, "result=%d why=%s\n", result, strerror(error));
        _exit(0);
      },
      ExitedWithCode(0), "^result=-108 why=Is a directory\n$");
}

TEST_F(DiagnosticsTest, AppendAndReplaceOfOneStreamAreRefused) {
  // 0xA0 is append 0x20 with replace 0x80 for standard error; 0x140 is 0x40 with 0x100 for
  // standard output. The second start has harmless flags, so its -178 can only come from the
  // started flag that the refused start left set.
  for (int flags : {0xA0, 0x140}) {
    EXPECT_EXIT(
        {
          int first = diag_start(flags, "stdout", "stderr");
          int second = diag_start(0, "stdout", "stderr");
          fprintf(stderr, "first=%d second=%d started=%d\n", first, second, diag_started());
          _exit(0);
        },
        ExitedWithCode(0), "first=-178 second=-178 started=1\n")
        << flags;
  }
  // The refusal comes before any stream is reopened, so neither file may exist.
  EXPECT_FALSE(path_exists("stderr.txt"));
  EXPECT_FALSE(path_exists("stdout.txt"));
}

TEST_F(DiagnosticsTest, StartAfterStopIsAllowed) {
  // Flags of 0 redirect nothing, which keeps the result line visible to the death test.
  EXPECT_EXIT(
      {
        int first = diag_start(0, "stdout", "stderr");
        diag_stop();
        int second = diag_start(0, "stdout", "stderr");
        fprintf(stderr, "first=%d second=%d\n", first, second);
        _exit(0);
      },
      ExitedWithCode(0), "first=0 second=0\n");
}

TEST_F(DiagnosticsTest, InitDataPicks) {
  // Covers surrounding blanks, an escaped ampersand, indented tags and a tag after the closing
  // element, which must not replace the first directory.
  ASSERT_TRUE(slot_.write("init_data.xml",
                          "<app_init_data>\n"
                          "<vorna_dir>  /var/lib/vorna &amp; co </vorna_dir>\n"
                          "<symstore>http://symbols.example/store</symstore>\n"
                          "<proxy_info>\n"
                          "    <use_http_proxy/>\n"
                          "    <http_server_name>proxy.example</http_server_name>\n"
                          "    <http_server_port>3128</http_server_port>\n"
                          "</proxy_info>\n"
                          "</app_init_data>\n"
                          "<vorna_dir>/after/the/end</vorna_dir>\n"));
  // diag_start_worker(0) adds only the bit for reading the init data, so standard error stays with
  // the capture. The symbol store is already filled by the file, so the later set must have no
  // effect.
  EXPECT_EXIT(
      {
        diag_start_worker(0);
        diag_set_symstore("ignored, already set");
        fprintf(stderr, "dir=[%s] symstore=[%s] proxy=%d address=[%s]\n", diag_client_dir(), diag_symstore(),
                diag_use_proxy(), diag_proxy_address());
        _exit(0);
      },
      ExitedWithCode(0),
      "dir=\\[/var/lib/vorna & co\\] symstore=\\[http://symbols.example/store\\] proxy=1 "
      "address=\\[proxy.example:3128\\]\n");

  // Without the proxy switch the address stays empty; without the file everything does.
  ASSERT_TRUE(slot_.write("init_data.xml",
                          "<app_init_data>\n<http_server_name>proxy.example</http_server_name>\n</app_init_data>\n"));
  EXPECT_EXIT(
      {
        diag_start_worker(0);
        fprintf(stderr, "proxy=%d address=[%s]\n", diag_use_proxy(), diag_proxy_address());
        _exit(0);
      },
      ExitedWithCode(0), "proxy=0 address=\\[\\]\n");
  // With the file gone the symbol store starts empty, and this time the fallback is taken.
  ASSERT_EQ(unlink("init_data.xml"), 0);
  EXPECT_EXIT(
      {
        diag_start_worker(0);
        diag_set_symstore("http://fallback");
        fprintf(stderr, "dir=[%s] symstore=[%s]\n", diag_client_dir(), diag_symstore());
        _exit(0);
      },
      ExitedWithCode(0), "dir=\\[\\] symstore=\\[http://fallback\\]\n");
}

TEST_F(DiagnosticsTest, HomeFolderIsCreatedAndHoldsTheFiles) {
  ASSERT_EQ(mkdir("home", 0700), 0);
  std::string home = slot_ / "home";
  // HOME is changed in the child alone. It is an absolute path, so the result does not depend on
  // the current directory.
  EXPECT_EXIT(
      {
        setenv("HOME", home.c_str(), 1);
        diag_start(DIAG_HOME_FOLDER | DIAG_REPLACE_STDERR, "stdout", "stderr");
        fprintf(stderr, "in the home folder\n");
        _exit(0);
      },
      ExitedWithCode(0), "");
  struct stat status;
  ASSERT_EQ(stat("home/.VORNA", &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The exact mode is part of the expectation: others may pass through the folder but not list it.
  EXPECT_EQ(status.st_mode & 0777, 0771u);
  EXPECT_EQ(file_text("home/.VORNA/stderr.txt"), "in the home folder\n");

  // Without HOME the current directory serves.
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        diag_start(DIAG_HOME_FOLDER | DIAG_REPLACE_STDERR, "stdout", "stderr");
        fprintf(stderr, "here\n");
        _exit(0);
      },
      ExitedWithCode(0), "");
  // This file is in the slot directory itself; the one written by the first child lies under
  // home/.VORNA.
  EXPECT_EQ(file_text("stderr.txt"), "here\n");
}

TEST_F(DiagnosticsTest, TraceLinesGoWhereTheBitsSay) {
  EXPECT_EXIT(
      {
        diag_start(0, "stdout", "stderr");
        fprintf(stderr, "silent=%d\n", diag_trace("nothing"));
        _exit(0);
      },
      ExitedWithCode(0), "^silent=0\n$");
  // Standard output is buffered when it goes to a file, so without the fflush the trace line would
  // be lost at _exit.
  EXPECT_EXIT(
      {
        diag_start(DIAG_REPLACE_STDOUT | DIAG_TRACE_TO_STDOUT, "stdout", "stderr");
        diag_trace("to %s", "stdout");
        fflush(stdout);
        _exit(0);
      },
      ExitedWithCode(0), "");
  std::string line = file_text("stdout.txt");
  const std::string tail = "] TRACE: to stdout\n";
  // One opening bracket, the 24 characters of an asctime stamp without its newline, and the tail.
  // The tail therefore starts at index 25.
  ASSERT_EQ(line.size(), 1 + 24 + tail.size()) << line;
  EXPECT_EQ(line.substr(25), tail);
  struct tm parsed = {};
  std::string stamp = line.substr(1, 24);
  const char* end = strptime(stamp.c_str(), "%a %b %d %H:%M:%S %Y", &parsed);
  // strptime must consume the whole stamp; stopping early would mean stray characters after the
  // year.
  EXPECT_TRUE(end && *end == 0) << line;
}

// The file holds 12 bytes and the trace line is 40 characters long: the bracket, 24 for the stamp
// and 15 for the rest. That makes 52, above the limit of 40. The start has already archived the 12
// bytes, so the old file must afterwards hold the rotated 52 instead.
TEST_F(DiagnosticsTest, RotationMovesAnOversizedFileAside) {
  ASSERT_TRUE(slot_.write("stderr.txt", "earlier run\n"));
  EXPECT_EXIT(
      {
        diag_start(DIAG_ARCHIVE_STDERR | DIAG_APPEND_STDERR | DIAG_TRACE_TO_STDERR, "stdout", "stderr");
        diag_set_output_limits(0, 40);
        diag_trace("short");  // 12 + about 40 bytes: over the limit
        int rotated = diag_rotate_outputs();
        fprintf(stderr, "rotated=%d bytes=%.0f\n", rotated, diag_stderr_bytes());
        _exit(0);
      },
      ExitedWithCode(0), "");
  // Only the line written after the rotation is left. It prints 0 bytes because the count was
  // reset and fprintf does not add to it.
  EXPECT_EQ(file_text("stderr.txt"), "rotated=0 bytes=0\n");
  std::string old = file_text("stderr.old");
  EXPECT_EQ(old.find("earlier run\n["), 0u) << old;
  EXPECT_NE(old.find("] TRACE: short\n"), std::string::npos) << old;
}

// --- Crash handler ---

void segmentation_fault() {
  // The page may not be accessed at all, so the store raises SIGSEGV without touching other
  // memory; volatile keeps the compiler from dropping the store.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// The handlers work without diag_start, and 193 is the status the record starts with. The second
// child shows that a status set later is used instead.
TEST_F(DiagnosticsTest, SegmentationFaultPrintsAStackTraceAndEndsWith193) {
  EXPECT_EXIT(
      {
        install_crash_handlers();
        segmentation_fault();
      },
      ExitedWithCode(193), "^SIGSEGV: segmentation violation\nStack trace \\([0-9]+ frames\\):\n(.|\n)*\nExiting...\n$");
  EXPECT_EXIT(
      {
        install_crash_handlers();
        set_crash_exit_status(3);
        segmentation_fault();
      },
      ExitedWithCode(3), "SIGSEGV: segmentation violation\n");
  // abort does not return to its caller, so status 193 shows that the handler ended the process
  // before the default action of SIGABRT could.
  EXPECT_EXIT(
      {
        install_crash_handlers();
        abort();
      },
      ExitedWithCode(193), "SIGABRT: abort called\n");
  // The handler is called directly here, without a signal being raised. The number 10 is SIGUSR1
  // on common Linux platforms such as x86 and ARM.
  EXPECT_EXIT(vorna_catch_signal(SIGUSR1), ExitedWithCode(193), "^unknown signal 10\nStack trace");
}

TEST_F(DiagnosticsTest, BrokenPipeIsReportedAndTheProcessGoesOn) {
  // With the read end closed, the write raises SIGPIPE. The handler returns, and the write then
  // fails with -1 like any other call.
  EXPECT_EXIT(
      {
        install_crash_handlers();
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) _exit(2);
        close(ends[0]);
        ssize_t written = write(ends[1], "x", 1);
        fprintf(stderr, "written=%d\n", static_cast<int>(written));
        _exit(0);
      },
      ExitedWithCode(0), "^SIGPIPE: write on a pipe with no reader\nwritten=-1\n$");
  // A signal the process ignores is left ignored.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        install_crash_handlers();
        raise(SIGPIPE);
        fprintf(stderr, "quiet\n");
        _exit(0);
      },
      ExitedWithCode(0), "^quiet\n$");
}

// dlsym searches the dynamic symbol table, so this passes only if the program is linked to export
// these names, and if they keep their plain C spelling.
TEST(DiagnosticsExportTest, HandlerAndFailedFileBufferAreExportedByName) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "vorna_catch_signal"), reinterpret_cast<void*>(&vorna_catch_signal));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "vorna_failed_file"), static_cast<void*>(vorna_failed_file));
}

}  // namespace
