// One end-to-end scenario: the real program in a fresh slot, run by the client stand-in
// against the VirtualBox stand-in with a private user home, in real time.
#ifndef TARVANE_TESTS_E2E_SCENARIO_H
#define TARVANE_TESTS_E2E_SCENARIO_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sim/client/json_reader.h"
#include "sim/vbox/testkit.h"
#include "tests/small_disk.h"
#include "tests/temp_dir.h"

namespace e2e {

std::string build_dir();
std::string program_path();  // <build>/tarvane

// The elements every scenario's job starts from: a 32-bit guest (64-bit ones need
// acceleration the simulated host lacks), little memory, the shared folder, and the two
// trigger files under the names the guest scripts use.
extern const char BASE_JOB[];
constexpr const char COMPLETION_FILE[] = "completion.txt";
constexpr const char TEMPORARY_EXIT_FILE[] = "temporary_exit.txt";

// Called about every 50 ms while a run goes on, to act on the slot or the simulated host.
using WATCH = std::function<void()>;

// A journal entry matches a pattern when it starts with the pattern's words; "*" matches any word.
using WORDS = std::vector<std::string>;

class SCENARIO : public ::testing::Test {
 protected:
  SCENARIO();
  ~SCENARIO() override;
  void TearDown() override;

  // vbox_job.xml in the task folder: BASE_JOB (unless base is false) followed by elements.
  void write_job(const std::string& elements, bool base = true);
  // The boot disk, a guest script of one command per entry, put straight into the slot with
  // a modification time of 0: the checkpoint offset then comes from a fixed seed (18 s).
  void write_guest(const std::vector<std::string>& commands, const std::string& name = "vm_image.vdi");
  // Any other file of the task folder (copied into the slot by the client).
  void write_task_file(const std::string& name, const std::string& text);

  // Runs the client stand-in on the task; options go before the task folder, args to the
  // program. Fails the test when the client does not end within limit seconds.
  void run_client(const std::vector<std::string>& options, const std::vector<std::string>& args = {},
                  const WATCH& watch = nullptr, double limit = 150);
  // From a watch: sends the running client stand-in signal_number (SIGINT for a Ctrl-C), once.
  // run_client then takes the client's end by that signal as expected (client_signal).
  void interrupt_client(int signal_number);
  // Runs the program in the slot without any client.
  void run_standalone(const std::vector<std::string>& args, const WATCH& watch = nullptr, double limit = 90);

  // Puts the slot on a small disk of its own (tests/small_disk.h) of bytes, before anything is
  // written into it. nullptr, with why, where mounting is not permitted.
  SMALL_DISK* mount_slot(size_t bytes, std::string& why);

  JSON_VALUE run(size_t index = 0) const { return report["runs"][index]; }
  std::string slot_path(const std::string& name = "") const;
  std::string slot_file(const std::string& name) const;
  bool slot_has(const std::string& name) const;
  std::string log() const { return slot_file("stderr.txt"); }
  bool logged(const std::string& text) const;
  size_t count_logged(const std::string& text) const;
  // Logged lines (time prefix removed) that start with text, in order.
  std::vector<std::string> log_lines_starting(const std::string& text) const;

  // VBoxManage invocations of the whole scenario, oldest first, without the leading -q.
  std::vector<WORDS> commands() const;
  std::vector<WORDS> commands_matching(const WORDS& pattern) const;
  size_t count_commands(const WORDS& pattern) const { return commands_matching(pattern).size(); }
  // Position of the first matching invocation, or -1.
  long first_command(const WORDS& pattern) const;

  // Status messages of a run that carry a numeric field, in order: the field's values, or with
  // "t" as what, the times the client read them.
  std::vector<double> status_values(const std::string& field, size_t run_index = 0,
                                    const std::string& what = "") const;

  // The program's process id, from the prefix of its first log line ("YYYY-MM-DD HH:MM:SS (PID): "),
  // once that process is seen to be the program; 0 before.
  int program_pid() const;

  // On failure: the program's log, the client's summary and the journal.
  std::string context() const;

  TEMP_DIR work;
  simvbox::SIM_HOME home;
  JSON_VALUE report;
  int client_status = -1;   // the client stand-in's exit status
  int client_signal = 0;    // the signal that ended it, after interrupt_client
  int program_status = -1;  // run_standalone: the program's exit status

 private:
  pid_t client_pid_ = -1;  // while run_client runs
  std::unique_ptr<SMALL_DISK> slot_disk_;  // goes before work
  int interrupted_ = 0;    // the signal interrupt_client sent
};

}  // namespace e2e

#endif
