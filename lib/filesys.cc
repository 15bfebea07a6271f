#include "lib/filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/str_util.h"
#include "lib/wrapper_log.h"

extern "C" {
__attribute__((used, visibility("default"))) char vorna_failed_file[4096];
}

namespace {

// fopen with the descriptor close-on-exec from the start, so no child started by another
// thread in between can inherit it.
FILE* fopen_cloexec(const char* path, const char* mode) {
  std::string with_cloexec(mode);
  with_cloexec += 'e';
  return fopen(path, with_cloexec.c_str());
}

}  // namespace

FILE* open_file(const char* path, const char* mode) {
  if (strchr(mode, 'r') && !path_exists(path)) return nullptr;
  FILE* file = fopen_cloexec(path, mode);
  for (int attempt = 0; !file && attempt < 5; ++attempt) {
    int failure = errno;
    sleep_seconds(unit_random());
    if (failure != EINTR) return nullptr;
    file = fopen_cloexec(path, mode);
  }
  return file;
}

bool path_exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

bool is_directory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_symbolic_link(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

int size_of_file(const char* path, double& size) {
  struct stat info;
  if (stat(path, &info) != 0) return ERR_NOT_FOUND;
  size = static_cast<double>(info.st_size);
  return 0;
}

int make_directory(const char* path) {
  if (is_directory(path)) return 0;
  // chmod after mkdir instead of clearing the umask: the umask is process-wide and another
  // thread creating a file meanwhile would get it world-writable.
  if (mkdir(path, 0771) != 0) return ERR_MKDIR;
  chmod(path, 0771);
  return 0;
}

int copy_file(const char* source, const char* destination) {
  FILE* in = open_file(source, "r");
  if (!in) return ERR_FOPEN;
  FILE* out = open_file(destination, "w");
  if (!out) {
    fclose(in);
    return ERR_FOPEN;
  }
  int result = 0;
  std::vector<char> block(65536);
  for (;;) {
    size_t count = fread(block.data(), 1, block.size(), in);
    if (count == 0) break;
    if (fwrite(block.data(), 1, count, out) != count) {
      result = ERR_FWRITE;
      break;
    }
  }
  if (result == 0 && ferror(in)) result = ERR_FREAD;
  // Owner and mode of the file actually read: a symbolic link's own mode would be 0777.
  struct stat info;
  if (fstat(fileno(in), &info) == 0) {
    if (fchown(fileno(out), info.st_uid, info.st_gid) != 0) {
      // Only the owner may give a file away; the copy then stays ours.
    }
    fchmod(fileno(out), info.st_mode & 07777);
  }
  fclose(in);
  // Buffered data reaches the disk only here, so a full disk shows up in this close.
  if (fclose(out) != 0 && result == 0) result = ERR_FWRITE;
  return result;
}

int free_disk_bytes(const char* path, double& bytes) {
  struct statvfs disk;
  if (statvfs(path, &disk) != 0) return ERR_NOT_FOUND;
  bytes = static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize);
  return 0;
}

int delete_file(const char* path) {
  if (!path_exists(path)) return 0;
  if (unlink(path) == 0) return 0;
  double start = monotonic_seconds();
  for (;;) {
    sleep_seconds(2 * unit_random());
    if (unlink(path) == 0) return 0;
    if (monotonic_seconds() >= start + 5) {
      copy_bounded(vorna_failed_file, path, sizeof(vorna_failed_file));
      return ERR_UNLINK;
    }
  }
}

int load_file(const char* path, char*& text, size_t maximum, bool tail) {
  text = nullptr;
  double size;
  int result = size_of_file(path, size);
  if (result) return result;
  FILE* file = fopen_cloexec(path, "rb");
  if (!file) return ERR_FOPEN;
  if (size >= static_cast<double>(SIZE_MAX)) size = static_cast<double>(SIZE_MAX - 1);
  size_t length = static_cast<size_t>(size);
  if (maximum && length > maximum) {
    if (tail) fseeko(file, static_cast<off_t>(length - maximum), SEEK_SET);
    length = maximum;
  }
  char* buffer = static_cast<char*>(malloc(length + 1));
  if (!buffer) {
    fclose(file);
    return ERR_MALLOC;
  }
  size_t count = fread(buffer, 1, length, file);
  buffer[count] = '\0';
  fclose(file);
  text = buffer;
  return 0;
}

int load_file_string(const char* path, std::string& text, size_t maximum, bool tail) {
  text.clear();
  char* buffer;
  int result = load_file(path, buffer, maximum, tail);
  if (result) return result;
  text = buffer;
  free(buffer);
  return 0;
}

void absolute_path(const char* name, char* output, size_t size) {
  if (size == 0) return;
  if (!getcwd(output, size)) {
    output[0] = '\0';
    return;
  }
  if (name && *name) {
    append_bounded(output, "/", size);
    append_bounded(output, name, size);
  }
}

DIRECTORY_LISTING::DIRECTORY_LISTING(const char* path) : stream_(opendir(path)) {}

DIRECTORY_LISTING::~DIRECTORY_LISTING() {
  if (stream_) closedir(stream_);
}

bool DIRECTORY_LISTING::next_entry(std::string& name) {
  if (!stream_) return false;
  while (struct dirent* entry = readdir(stream_)) {
    if (entry->d_name[0] == '.') continue;
    name = entry->d_name;
    return true;
  }
  return false;
}

LOCKED_FILE::~LOCKED_FILE() {
  if (descriptor >= 0) close(descriptor);
}

int LOCKED_FILE::acquire(const char* path) {
  if (descriptor < 0) {
    descriptor = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
    if (descriptor < 0) return ERR_OPEN;
  }
  struct flock lock;
  memset(&lock, 0, sizeof(lock));
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(descriptor, F_SETLK, &lock) != 0) return ERR_FCNTL;
  locked = true;
  return 0;
}

int LOCKED_FILE::release(const char* path) {
  if (descriptor >= 0) close(descriptor);
  descriptor = -1;
  // The file is only ours to delete while we hold its lock; deleting another holder's file
  // would let a third process lock a fresh one beside it.
  if (locked) delete_file(path);
  locked = false;
  return 0;
}
