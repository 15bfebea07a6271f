// Stands first on PATH inside the realvbox chroot as "VBoxManage": runs Debian's VBoxManage with
// the same arguments, drops only the kernel-driver warning block from the start of its standard
// output (so the program gets past its host check on a host without the driver), passes
// everything else through as it comes, and appends the arguments and the exit status to the
// journal named by TARVANE_REALVBOX_JOURNAL.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/realvbox/write_all.h"

namespace {

using realvbox::write_all;

const char kFirstLine[] = "WARNING: The character device /dev/vboxdrv does not exist.";
const char kLastLine[] = "You will not be able to start VMs until this problem is fixed.";

// Lines of the block come whole before anything else: the filter holds back only the lines it
// has not decided on yet.
class BLOCK_FILTER {
 public:
  void feed(const char* data, size_t size) {
    if (passing_) {
      write_all(1, data, size);
      return;
    }
    pending_.append(data, size);
    size_t end;
    while (!passing_ && (end = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, end);
      if (line_number_ == 0 && line != kFirstLine) {
        pass_rest();
        return;
      }
      // Only indented or empty lines follow the first one in the block.
      if (line_number_ > 0 && !line.empty() && line[0] != '\t') {
        pass_rest();
        return;
      }
      ++line_number_;
      pending_.erase(0, end + 1);
      if (line.find(kLastLine) != std::string::npos) pass_rest();
    }
  }
  void finish() {
    if (!passing_) pass_rest();
  }

 private:
  void pass_rest() {
    passing_ = true;
    write_all(1, pending_.data(), pending_.size());
    pending_.clear();
  }
  bool passing_ = false;
  int line_number_ = 0;
  std::string pending_;
};

void journal(int argc, char** argv, int status) {
  const char* path = getenv("TARVANE_REALVBOX_JOURNAL");
  if (!path || !*path) return;
  std::string line = std::to_string(status);
  for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
  line += "\n";
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, line.data(), line.size());
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const char* real = getenv("TARVANE_REALVBOX_VBOXMANAGE");
  if (!real || !*real) real = "/usr/bin/VBoxManage";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 127;
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    dup2(out[1], 1);
    std::vector<char*> args;
    args.push_back(const_cast<char*>(real));
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(real, args.data());
    _exit(127);
  }
  close(out[1]);
  BLOCK_FILTER filter;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filter.feed(buffer, static_cast<size_t>(n));
  }
  filter.finish();
  close(out[0]);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  journal(argc, argv, status);
  return status;
}
