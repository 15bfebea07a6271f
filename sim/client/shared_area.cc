#include "sim/client/shared_area.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "lib/error_codes.h"

namespace {

// The flag byte is the only synchronisation with the task: text before flag on writing, copy
// before clear on reading.
unsigned char load_flag(const unsigned char* slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }
void store_flag(unsigned char* slot, unsigned char value) { __atomic_store_n(slot, value, __ATOMIC_RELEASE); }

}  // namespace

CLIENT_AREA::~CLIENT_AREA() { release(false); }

int CLIENT_AREA::create_sysv(std::string& error) {
  release(false);
  std::random_device seed;
  std::mt19937 draw(seed());
  // Keys are drawn at random so that parallel sessions never share a segment.
  std::uniform_int_distribution<int> keys(0x10000000, 0x7ffffffe);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int key = keys(draw);
    int id = shmget(key, AREA_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
      if (errno == EEXIST) continue;
      error = std::string("shmget: ") + strerror(errno);
      return ERR_SHMGET;
    }
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      error = std::string("shmat: ") + strerror(errno);
      shmctl(id, IPC_RMID, nullptr);
      return ERR_SHMAT;
    }
    base_ = static_cast<unsigned char*>(at);
    memset(base_, 0, AREA_SIZE);
    shm_id_ = id;
    key_ = key;
    return 0;
  }
  error = "shmget: no free key found";
  return ERR_SHMGET;
}

int CLIENT_AREA::create_mmap(const std::string& path, std::string& error) {
  release(false);
  // A file left by an earlier run would keep its owner and mode: start from a new one.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = path + ": " + strerror(errno);
    return ERR_SHMGET;
  }
  if (ftruncate(fd, AREA_SIZE) != 0) {
    error = path + ": ftruncate: " + strerror(errno);
    close(fd);
    return ERR_SHMGET;
  }
  void* at = mmap(nullptr, AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int saved = errno;
  close(fd);
  if (at == MAP_FAILED) {
    error = path + ": mmap: " + strerror(saved);
    return ERR_SHMGET;
  }
  base_ = static_cast<unsigned char*>(at);
  file_ = path;
  return 0;
}

void CLIENT_AREA::release(bool remove_file) {
  if (base_ != nullptr) {
    if (shm_id_ >= 0) {
      shmdt(base_);
    } else {
      munmap(base_, AREA_SIZE);
    }
    base_ = nullptr;
  }
  if (shm_id_ >= 0) shmctl(shm_id_, IPC_RMID, nullptr);
  shm_id_ = -1;
  key_ = -1;
  if (remove_file && !file_.empty()) unlink(file_.c_str());
  file_.clear();
}

bool CLIENT_AREA::full(CHANNEL channel) const {
  return base_ != nullptr && load_flag(base_ + channel * CHANNEL_SIZE) != 0;
}

bool CLIENT_AREA::post(CHANNEL channel, const std::string& text) {
  if (base_ == nullptr || full(channel)) return false;
  unsigned char* slot = base_ + channel * CHANNEL_SIZE;
  size_t length = text.size() < static_cast<size_t>(CHANNEL_TEXT_MAX) ? text.size() : CHANNEL_TEXT_MAX;
  memcpy(slot + 1, text.data(), length);
  slot[1 + length] = 0;
  store_flag(slot, 1);
  return true;
}

bool CLIENT_AREA::take(CHANNEL channel, std::string& text) {
  if (base_ == nullptr || !full(channel)) return false;
  unsigned char* slot = base_ + channel * CHANNEL_SIZE;
  // The task may not have terminated its text; never read past the slot.
  const char* begin = reinterpret_cast<const char*>(slot + 1);
  text.assign(begin, strnlen(begin, CHANNEL_TEXT_MAX));
  store_flag(slot, 0);
  return true;
}
