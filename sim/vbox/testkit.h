// Test support for the VirtualBox stand-in: a private user home per test, its settings and
// fault rules, a way to run the stand-in, its journal of invocations, and the teardown that
// ends every VM process started under the home.
#ifndef TARVANE_SIM_VBOX_TESTKIT_H
#define TARVANE_SIM_VBOX_TESTKIT_H

#include <string>
#include <vector>

namespace simvbox {

struct RUN_RESULT {
  int status = -1;     // exit status, or -1 when the child could not be run
  std::string output;  // standard output and standard error, merged in arrival order
};

class SIM_HOME {
 public:
  // Makes a fresh directory under $TMPDIR (or /tmp) to serve as VBOX_USER_HOME.
  SIM_HOME();
  // Ends every VM process started under the home (kill_all), then removes the directory.
  ~SIM_HOME();
  SIM_HOME(const SIM_HOME&) = delete;
  SIM_HOME& operator=(const SIM_HOME&) = delete;

  const std::string& path() const { return path_; }
  // <build>/sim/bin, found through TARVANE_BUILD_DIR (set by CTest for every test).
  static std::string bin_dir();
  static std::string vboxmanage();

  // Sets one key of <home>/simvbox.conf, replacing an earlier value of the same key.
  void set(const std::string& key, const std::string& value);
  // Appends a fault rule: "<times|always> <action> [<value>] : <pattern>".
  void add_fault(const std::string& rule);
  // Removes every fault rule (settings stay).
  void clear_faults();

  // Sets VBOX_USER_HOME to the home and puts bin_dir() first on PATH, in this process.
  void export_environment() const;

  // Runs the stand-in with these arguments (argv[0] excluded) and VBOX_USER_HOME set to the
  // home, waiting at most timeout_seconds (then the child is killed and status is -1).
  RUN_RESULT run(const std::vector<std::string>& args, double timeout_seconds = 30) const;

  // Every recorded invocation, oldest first, as its argument vector (argv[0] excluded).
  std::vector<std::vector<std::string>> journal() const;
  // Forgets the journal so far.
  void clear_journal() const;

  // Kills every VM process started under the home and marks its machine aborted; also ends
  // the commands a hang fault holds.
  void kill_all() const;
  // Process ids of the commands a hang fault holds that still live.
  std::vector<long> hung_commands() const;

 private:
  void write_settings() const;

  std::string path_;
  std::vector<std::string> lines_;  // simvbox.conf, in order
};

// Splits one journal line back into its arguments (the stand-in's quoting undone).
std::vector<std::string> parse_journal_line(const std::string& line);

}  // namespace simvbox

#endif
