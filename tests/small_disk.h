// A small file system of its own on a test's directory, to fill to the last byte: a tmpfs in a
// mount namespace of the test process alone, so no mount outlives the test. Needs the right to
// mount (root, or a container that grants it); ok() says whether it was given.
#ifndef TARVANE_TESTS_SMALL_DISK_H
#define TARVANE_TESTS_SMALL_DISK_H

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <string>

class SMALL_DISK {
 public:
  // Mounts bytes of tmpfs on directory (made when missing), which should still be empty: what
  // it held is hidden until the disk goes. With enter, the disk is the working directory while
  // it lives.
  SMALL_DISK(const std::string& directory, size_t bytes, bool enter = false) : directory_(directory) {
    static bool private_namespace = false;
    if (!private_namespace) {
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = std::string("no mount namespace of its own: ") + strerror(errno);
        return;
      }
      private_namespace = true;
    }
    mkdir(directory_.c_str(), 0755);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tarvane-test", directory_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
      return;
    }
    mounted_ = true;
    char here[4096];
    if (enter && (!getcwd(here, sizeof(here)) || chdir(directory_.c_str()) != 0)) {
      why_ = "cannot enter the new disk";
      return;
    }
    if (enter) previous_ = here;
  }
  ~SMALL_DISK() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) previous_.clear();
    if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
  }
  SMALL_DISK(const SMALL_DISK&) = delete;
  SMALL_DISK& operator=(const SMALL_DISK&) = delete;

  bool ok() const { return mounted_ && why_.empty(); }
  const std::string& why() const { return why_; }

  // Takes all but about keep bytes with a filler file; false when the disk could not be filled.
  bool fill(size_t keep = 0) {
    int fd = open((directory_ + "/" + FILLER).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char block[4096];
    memset(block, 'f', sizeof(block));
    bool full = false;
    while (!full && free_bytes() > keep) {
      size_t want = free_bytes() - keep < sizeof(block) ? free_bytes() - keep : sizeof(block);
      full = write(fd, block, want) <= 0;
    }
    close(fd);
    return full ? errno == ENOSPC : free_bytes() <= keep;
  }
  // Gives the filler's room back.
  void free_space() { unlink((directory_ + "/" + FILLER).c_str()); }
  bool make_read_only(std::string& why) {
    if (mount("tarvane-test", directory_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) ==
        0) {
      return true;
    }
    why = std::string("cannot remount read-only: ") + strerror(errno);
    return false;
  }
  size_t free_bytes() const {
    struct statvfs disk;
    if (statvfs(directory_.c_str(), &disk) != 0) return 0;
    return static_cast<size_t>(disk.f_bavail) * disk.f_frsize;
  }

 private:
  static constexpr const char* FILLER = ".filler";
  std::string directory_;
  std::string previous_;
  std::string why_;
  bool mounted_ = false;
};

#endif
