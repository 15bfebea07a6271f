#include "api/shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The client may leave the terminator out, so never look past the channel.
void copy_text(char* destination, const char* source) {
  size_t length = strnlen(source, CHANNEL_TEXT_SIZE);
  if (length > CHANNEL_TEXT_SIZE - 1) length = CHANNEL_TEXT_SIZE - 1;
  memcpy(destination, source, length);
  destination[length] = 0;
}

// Our own texts are terminated but may be longer than a channel holds.
void store_text(char* destination, const char* message) {
  size_t length = strlen(message);
  if (length > CHANNEL_TEXT_SIZE - 1) length = CHANNEL_TEXT_SIZE - 1;
  memcpy(destination, message, length);
  destination[length] = 0;
}

}  // namespace

bool MESSAGE_CHANNEL::has_message() const { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE) != 0; }

bool MESSAGE_CHANNEL::post(const char* message) {
  if (has_message()) return false;
  store_text(text, message);
  __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
  return true;
}

void MESSAGE_CHANNEL::overwrite(const char* message) {
  store_text(text, message);
  __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
}

bool MESSAGE_CHANNEL::take(char* buffer) {
  if (!has_message()) return false;
  copy_text(buffer, text);
  __atomic_store_n(&flag, 0, __ATOMIC_RELEASE);
  return true;
}

int attach_shmem(int key, SHARED_AREA*& base) {
  // Key 0 would create a private segment that no client reads and nobody removes.
  // Asking for the full size refuses a smaller segment, whose far channels would fault.
  if (key == IPC_PRIVATE) errno = ENOENT;
  int id = key == IPC_PRIVATE ? -1 : shmget(key, sizeof(SHARED_AREA), 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return -144;
  }
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return -146;
  }
  base = static_cast<SHARED_AREA*>(address);
  return 0;
}

int attach_mmap_file(const char* path, SHARED_AREA*& base) {
  base = nullptr;
  int descriptor = open(path, O_RDWR | O_CLOEXEC);
  if (descriptor < 0) return -144;
  struct stat status;
  // A file shorter than the area would fault on the channels beyond its end.
  if (fstat(descriptor, &status) != 0 || status.st_size < static_cast<off_t>(sizeof(SHARED_AREA))) {
    close(descriptor);
    return -144;
  }
  void* address = mmap(nullptr, status.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
  close(descriptor);
  if (address == MAP_FAILED) return -144;
  base = static_cast<SHARED_AREA*>(address);
  return 0;
}
