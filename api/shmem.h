// The 8192-byte area the client shares with the task: eight one-way message channels.
#ifndef TARVANE_API_SHMEM_H
#define TARVANE_API_SHMEM_H

#include <cstddef>

constexpr size_t CHANNEL_TEXT_SIZE = 1023;  // at most 1022 characters and the terminator

// One message at a time; the flag byte is the only handshake between the two processes, so
// the text is complete before the flag is set and copied out before it is cleared.
struct MESSAGE_CHANNEL {
  unsigned char flag;  // 0 empty, non-zero a message is waiting
  char text[CHANNEL_TEXT_SIZE];

  bool has_message() const;
  // False (and nothing written) while a message is waiting; longer text is cut to 1022.
  bool post(const char* message);
  // Writes whatever the flag says.
  void overwrite(const char* message);
  // False with buffer untouched when empty; buffer holds at least CHANNEL_TEXT_SIZE bytes.
  // A text without a terminator is read only within the channel.
  bool take(char* buffer);
};

// Channels by role as seen from the task, back to back, no header.
struct SHARED_AREA {
  MESSAGE_CHANNEL control_in;       // client to task
  MESSAGE_CHANNEL reserved_1;
  MESSAGE_CHANNEL reserved_2;
  MESSAGE_CHANNEL gfx_out;          // task to client
  MESSAGE_CHANNEL heartbeat_in;     // client to task
  MESSAGE_CHANNEL status_out;       // task to client
  MESSAGE_CHANNEL trickle_up_out;   // task to client
  MESSAGE_CHANNEL trickle_down_in;  // client to task
};

static_assert(sizeof(MESSAGE_CHANNEL) == 1024, "a channel is 1024 bytes");
static_assert(sizeof(SHARED_AREA) == 8192, "the area is 8192 bytes");

// Attaches the existing SysV segment with key read/write. 0; -144 when there is no such
// segment (perror "shmget in attach_shmem"); -146 when it cannot be attached (perror "shmat").
int attach_shmem(int key, SHARED_AREA*& base);
// Maps the whole file read/write and shared. 0; -144 (base nullptr) when it cannot be opened,
// examined or mapped, or is empty.
int attach_mmap_file(const char* path, SHARED_AREA*& base);

#endif
