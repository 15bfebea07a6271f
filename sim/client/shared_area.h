// The client's side of the 8192-byte area of eight 1024-byte message channels that the task
// attaches to: the stand-in creates it (a SysV segment or the mapped file vorna_mmap_file),
// reads the task's channels, writes the client's, and removes it when the run is over.
#ifndef TARVANE_SIM_CLIENT_SHARED_AREA_H
#define TARVANE_SIM_CLIENT_SHARED_AREA_H

#include <string>

constexpr int AREA_SIZE = 8192;
constexpr int CHANNEL_SIZE = 1024;
// Longest text a channel holds: slot size less the flag byte and the terminator.
constexpr int CHANNEL_TEXT_MAX = CHANNEL_SIZE - 2;

// Channel positions, named by role as the task sees them.
enum CHANNEL : int {
  CONTROL_IN = 0,
  RESERVED_1 = 1,
  RESERVED_2 = 2,
  GFX_OUT = 3,
  HEARTBEAT_IN = 4,
  STATUS_OUT = 5,
  TRICKLE_UP_OUT = 6,
  TRICKLE_DOWN_IN = 7,
};

// Owns one area; not copyable. Every channel starts empty.
class CLIENT_AREA {
 public:
  CLIENT_AREA() = default;
  ~CLIENT_AREA();
  CLIENT_AREA(const CLIENT_AREA&) = delete;
  CLIENT_AREA& operator=(const CLIENT_AREA&) = delete;

  // A fresh SysV segment under a random unused key (mode 0600). 0, or -144 when none could
  // be made, -146 when it cannot be attached; error holds the reason.
  int create_sysv(std::string& error);
  // The file path, made anew with 8192 zero bytes (mode 0600) and mapped shared. 0 or -144.
  int create_mmap(const std::string& path, std::string& error);
  // Detaches and, for a segment, removes it; for a file, deletes it when remove_file is set.
  void release(bool remove_file);

  bool attached() const { return base_ != nullptr; }
  bool is_sysv() const { return shm_id_ >= 0; }
  // The segment's key, or -1 for a mapped file (the value init_data.xml names).
  int key() const { return is_sysv() ? key_ : -1; }

  // True when the channel holds an unread message.
  bool full(CHANNEL channel) const;
  // Writes text (cut to 1022 characters) and raises the flag; false, untouched, when full.
  bool post(CHANNEL channel, const std::string& text);
  // Copies a waiting message out and clears the flag; false when the channel is empty.
  bool take(CHANNEL channel, std::string& text);

  // Raw bytes, for tests that check the layout.
  unsigned char* base() const { return base_; }

 private:
  unsigned char* base_ = nullptr;
  int shm_id_ = -1;
  int key_ = -1;
  std::string file_;
};

#endif
