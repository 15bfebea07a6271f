// Small file operations. Failures are result codes of lib/error_codes.h; nothing is printed.
// Every descriptor opened here is close-on-exec, so children such as VBoxManage inherit none.
#ifndef TARVANE_LIB_FILESYS_H
#define TARVANE_LIB_FILESYS_H

#include <dirent.h>

#include <cstddef>
#include <cstdio>
#include <string>

// Size of every path buffer of the support library.
constexpr size_t PATH_BUFFER_SIZE = 4096;

extern "C" {
// The path of the last file delete_file gave up on (cut to 4095 characters). Last writer wins.
extern char vorna_failed_file[4096];
}

// stdio open marked close-on-exec. A read mode on a missing path fails at once; any other
// failure costs one random pause of up to a second, and only an interrupted open is retried
// (up to 5 times). Returns nullptr on failure.
FILE* open_file(const char* path, const char* mode);

// stat succeeds (symbolic links followed).
bool path_exists(const char* path);
// stat succeeds and names a directory (symbolic links followed).
bool is_directory(const char* path);
// lstat succeeds and the path itself is a symbolic link.
bool is_symbolic_link(const char* path);

// 0 with the size in bytes; -161 when the path cannot be examined.
int size_of_file(const char* path, double& size);

// Bytes an unprivileged writer may still add to the file system that holds path: 0 with bytes
// set, -161 when it cannot be examined.
int free_disk_bytes(const char* path, double& bytes);

// Creates the last path component with mode 0771 whatever the umask. 0 when it already is a
// directory; -192 otherwise on failure (for example a missing parent).
int make_directory(const char* path);

// Copies the contents, then the source's owner, group and mode (failures of those ignored).
// -108 when either file cannot be opened, -105 when a block is written short.
int copy_file(const char* source, const char* destination);

// Removes a file, retrying with random pauses of up to 2 s for about 5 s. 0 also when the path
// does not exist; -110 when it gives up, with the path left in vorna_failed_file.
int delete_file(const char* path);

// Reads the whole file, or with a non-zero maximum its first (or, with tail, last) maximum
// bytes, into a new malloc'ed zero-terminated buffer the caller frees. Errors: -161 missing,
// -108 unopenable, -101 no memory; text is nullptr then.
int load_file(const char* path, char*& text, size_t maximum = 0, bool tail = false);
// The same into a string (up to the text's first zero byte); the string is emptied first.
int load_file_string(const char* path, std::string& text, size_t maximum = 0, bool tail = false);

// The current directory, then "/" and name when name is not empty, cut to fit output
// (size bytes, normally PATH_BUFFER_SIZE). Empty when the current directory is unknown.
void absolute_path(const char* name, char* output, size_t size = PATH_BUFFER_SIZE);

// The names in a directory, without those starting with "." (so "." and ".." too).
// A directory that cannot be opened lists nothing.
class DIRECTORY_LISTING {
 public:
  explicit DIRECTORY_LISTING(const char* path);
  ~DIRECTORY_LISTING();
  DIRECTORY_LISTING(const DIRECTORY_LISTING&) = delete;
  DIRECTORY_LISTING& operator=(const DIRECTORY_LISTING&) = delete;

  // True with the next visible name; false at the end or when the directory did not open.
  bool next_entry(std::string& name);

 private:
  DIR* stream_;
};

// An exclusive advisory record lock on a file. It excludes other processes locking the same
// file, not threads of this one. Destruction closes the descriptor (dropping the lock) but
// leaves the file in place.
struct LOCKED_FILE {
  int descriptor = -1;
  bool locked = false;

  LOCKED_FILE() = default;
  ~LOCKED_FILE();
  LOCKED_FILE(const LOCKED_FILE&) = delete;
  LOCKED_FILE& operator=(const LOCKED_FILE&) = delete;

  // Opens (creating with mode 0664) and locks without waiting. -121 when the file cannot be
  // opened; -154 when another process holds the lock (the descriptor stays open for a retry).
  int acquire(const char* path);
  // Closes the descriptor, deletes the file and marks the lock released; returns 0.
  int release(const char* path);
};

#endif
