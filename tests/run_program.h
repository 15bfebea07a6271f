// Runs a built program as a user would, for tests of what it prints and leaves behind.
#ifndef TARVANE_TESTS_RUN_PROGRAM_H
#define TARVANE_TESTS_RUN_PROGRAM_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct PROGRAM_RESULT {
  int status = -1;  // exit status; -1 when it did not start or was killed by a signal
  std::string out;
  std::string err;
};

// The build folder: TARVANE_BUILD_DIR from CTest, else the one compiled in.
inline std::string test_build_dir() {
  const char* dir = std::getenv("TARVANE_BUILD_DIR");
  return dir && *dir ? dir : TARVANE_BUILD_DIR_PATH;
}

// argv[0] is the program's path; runs it in dir (empty: here), input from /dev/null, the two
// output streams collected through files in scratch (a folder of the test's own).
inline PROGRAM_RESULT run_program(const std::vector<std::string>& argv, const std::string& dir,
                                  const std::string& scratch) {
  extern char** environ;
  PROGRAM_RESULT result;
  std::string out_path = scratch + "/.program-out", err_path = scratch + "/.program-err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

#endif
