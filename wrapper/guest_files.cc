#include "wrapper/guest_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "lib/clock.h"
#include "lib/error_codes.h"

namespace {

const char kSharedDirectory[] = "shared";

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

}  // namespace

bool guest_file_name_ok(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  for (const std::string& part : split_components(name)) {
    if (part == "..") return false;
  }
  return !split_components(name).empty();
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

FILE* open_guest_file(const std::string& name) {
  std::string leaf;
  int dir = open_parent(name, leaf);
  if (dir < 0) return nullptr;
  int fd = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "r");
  if (!file) close(fd);
  return file;
}

int load_guest_file(const std::string& name, std::string& text) {
  text.clear();
  FILE* file = open_guest_file(name);
  if (!file) return ERR_FOPEN;
  // The size when opened, in one allocation: the guest may keep writing, or hand over a
  // sparse file larger than memory, which must end in an error, not in the program's end.
  struct stat status;
  if (fstat(fileno(file), &status) != 0) {
    fclose(file);
    return ERR_READ;
  }
  try {
    text.resize(static_cast<size_t>(status.st_size));
  } catch (const std::exception&) {
    fclose(file);
    return ERR_MALLOC;
  }
  size_t count = text.empty() ? 0 : fread(&text[0], 1, text.size(), file);
  text.resize(count);
  bool failed = ferror(file);
  fclose(file);
  return failed ? ERR_READ : 0;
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
  fchmod(target, st.st_mode & 07777);
  if (close(target) != 0 && rc == 0) rc = ERR_FWRITE;
  close(source);
  return rc;
}

int delete_guest_file(const std::string& name) {
  if (!guest_file_name_ok(name)) return ERR_BAD_FILENAME;
  double give_up = now_seconds() + 5;
  for (;;) {
    std::string leaf;
    int dir = open_parent(name, leaf);
    if (dir < 0) return errno == ENOENT ? 0 : ERR_UNLINK;
    int rc = unlinkat(dir, leaf.c_str(), 0);
    int saved = errno;
    close(dir);
    if (rc == 0 || saved == ENOENT) return 0;
    if (saved == EISDIR || now_seconds() >= give_up) return ERR_UNLINK;
    sleep_seconds(0.5);
  }
}
