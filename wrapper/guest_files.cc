#include "wrapper/guest_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include <vector>

#include "lib/clock.h"
#include "lib/error_codes.h"

namespace {

const char kSharedDirectory[] = "shared";

// Empty components vanish but "." stays: "a//b/" gives a and b, while "a/./b" gives a, "." and b.
std::vector<std::string> split_components(const std::string& name) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : name) {
    if (c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Descriptor of the directory holding the last component, reached without links; -1 on
// failure. leaf receives the last component.
int open_parent(const std::string& name, std::string& leaf) {
  if (!guest_file_name_ok(name)) return -1;
  std::vector<std::string> parts = split_components(name);
  if (parts.empty()) return -1;
  int dir = open(kSharedDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  leaf = parts.back();
  return dir;
}

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

// The kernel's open_how, and the flag that refuses every link on the way.
struct OPEN_HOW {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
constexpr uint64_t kResolveNoSymlinks = 0x04;

// A trigger is looked for every pass, and is nearly always absent: one openat2 that refuses a
// link anywhere on the path answers that in one call. -1 with errno as the kernel set it;
// ENOSYS where the kernel (or a filter) has no openat2.
int open_without_links(const std::string& name) {
  std::string path = std::string(kSharedDirectory) + "/" + name;
  OPEN_HOW how = {static_cast<uint64_t>(O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), 0, kResolveNoSymlinks};
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how)));
}

}  // namespace

bool guest_lookup_in_one_call = true;

bool guest_file_name_ok(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  // Asked for every trigger of every pass: the components are looked at in place.
  for (size_t start = 0; start < name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (end - start == 2 && name.compare(start, 2, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

bool guest_file_exists(const std::string& name) {
  std::string leaf;
  int dir = open_parent(name, leaf);
  if (dir < 0) return false;
  struct stat st;
  bool found = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(dir);
  return found;
}

GUEST_ENTRY guest_entry_kind(const std::string& name) {
  std::string leaf;
  int dir = open_parent(name, leaf);
  if (dir < 0) return GUEST_ENTRY::ABSENT;
  struct stat st;
  bool found = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(dir);
  if (!found) return GUEST_ENTRY::ABSENT;
  return S_ISREG(st.st_mode) ? GUEST_ENTRY::REGULAR : GUEST_ENTRY::OTHER;
}

GUEST_ENTRY open_guest_entry(const std::string& name, FILE*& file) {
  file = nullptr;
  if (!guest_file_name_ok(name)) return GUEST_ENTRY::ABSENT;
  int fd = -1;
  struct stat st;
  bool found = false;
  if (guest_lookup_in_one_call) {
    fd = open_without_links(name);
    if (fd < 0 && errno == ENOENT) return GUEST_ENTRY::ABSENT;
    // Anything else (a link, a FIFO refused, no openat2) is sorted out by the walk below.
    if (fd < 0 && errno == ENOSYS) guest_lookup_in_one_call = false;
    if (fd >= 0) found = fstat(fd, &st) == 0;
  }
  if (fd < 0) {
    std::string leaf;
    int dir = open_parent(name, leaf);
    if (dir < 0) return GUEST_ENTRY::ABSENT;
    fd = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    found = fd >= 0 ? fstat(fd, &st) == 0 : fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    close(dir);
  }
  if (!found || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return found ? GUEST_ENTRY::OTHER : GUEST_ENTRY::ABSENT;
  }
  if (fd < 0) return GUEST_ENTRY::REGULAR;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file = fdopen(fd, "r");
  if (!file) close(fd);
  return GUEST_ENTRY::REGULAR;
}

FILE* open_guest_file(const std::string& name) {
  FILE* file = nullptr;
  open_guest_entry(name, file);
  return file;
}

int load_guest_file(const std::string& name, std::string& text, size_t max_bytes) {
  return load_guest_stream(open_guest_file(name), text, max_bytes);
}

int load_guest_stream(FILE* file, std::string& text, size_t max_bytes) {
  text.clear();
  if (!file) return ERR_FOPEN;
  // The size says at once whether the file is too big (a sparse one costs the guest nothing);
  // the read stops one byte past the cap in case it grows meanwhile.
  struct stat status;
  if (fstat(fileno(file), &status) != 0) {
    fclose(file);
    return ERR_READ;
  }
  if (static_cast<unsigned long long>(status.st_size) > max_bytes) {
    fclose(file);
    return ERR_BUFFER_OVERFLOW;
  }
  char block[16384];
  int rc = 0;
  for (;;) {
    size_t want = max_bytes - text.size() + 1;
    size_t count = fread(block, 1, want < sizeof(block) ? want : sizeof(block), file);
    if (count == 0) break;
    if (text.size() + count > max_bytes) {
      rc = ERR_BUFFER_OVERFLOW;
      break;
    }
    text.append(block, count);
  }
  if (rc == 0 && ferror(file)) rc = ERR_READ;
  fclose(file);
  if (rc) text.clear();
  return rc;
}

int copy_into_shared(const std::string& name) {
  std::string leaf;
  int dir = open_parent(name, leaf);
  if (dir < 0) return ERR_FOPEN;
  int source = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (source < 0 || fstat(source, &st) != 0) {
    if (source >= 0) close(source);
    close(dir);
    return ERR_FOPEN;
  }
  int target = openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dir);
  if (target < 0) {
    close(source);
    return ERR_FOPEN;
  }
  int rc = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(source, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = ERR_FREAD;
    if (n <= 0) break;
    // write may take less than it was given: 40000 of 65536 bytes leaves 25536 for the next turn.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(target, buffer + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        rc = ERR_FWRITE;
        break;
      }
      done += w;
    }
    if (rc) break;
  }
  if (fchown(target, st.st_uid, st.st_gid) != 0) {
    // Only root may give a file away; keeping our own ownership is fine.
  }
  // Set after fchown, which can clear the set-user-ID and set-group-ID bits. The mask drops the
  // file type: 0100640 becomes 0640.
  fchmod(target, st.st_mode & 07777);
  if (close(target) != 0 && rc == 0) rc = ERR_FWRITE;
  close(source);
  return rc;
}

int delete_guest_file(const std::string& name) {
  if (!guest_file_name_ok(name)) return ERR_BAD_FILENAME;
  double give_up = monotonic_seconds() + 5;
  for (;;) {
    std::string leaf;
    int dir = open_parent(name, leaf);
    if (dir < 0) return errno == ENOENT ? 0 : ERR_UNLINK;
    int rc = unlinkat(dir, leaf.c_str(), 0);
    int saved = errno;
    close(dir);
    if (rc == 0 || saved == ENOENT) return 0;
    if (saved == EISDIR || monotonic_seconds() >= give_up) return ERR_UNLINK;
    sleep_seconds(0.5);
  }
}
