// A two-way text channel to the guest through a 28 KiB floppy image. Both sides open the same
// bytes (the host a file, the guest its raw floppy device); each direction has a fixed area and
// a sync byte that is 1 while the area holds data its reader has not taken yet.
//
// Layout, host view (the guest's view, F_GUEST_SIDE, swaps in and out):
//   [0, 14335)      outgoing area       [14335, 28670)  incoming area
//   28670           outgoing sync byte  28671           incoming sync byte
//
// Results: counts are >= 0; errors are the negative codes below, kept in error_code and
// error_message until clear_error. The image holds the user's account key: it is created
// readable and writable by its owner and group only, and nothing here logs its content.
#ifndef TARVANE_FLOPPYIO_FLOPPYIO_H
#define TARVANE_FLOPPYIO_FLOPPYIO_H

#include <exception>
#include <iosfwd>
#include <memory>
#include <string>

namespace FloppyIO {

enum : int {
  F_KEEP_CONTENTS = 1,   // do not zero the image after opening
  F_NOCREATE = 2,        // open an existing image without truncating it
  F_SYNC_HANDSHAKE = 4,  // senders wait for the reader, receivers wait for data
  F_THROW = 8,           // throw FloppyIOException instead of returning codes
  F_GUEST_SIDE = 16,     // the guest's view of the layout
};

// -1 stream went bad, -2 sync timeout, -3 image cannot be opened or created, -4 not ready.
enum : int {
  FLOPPY_ERR_STREAM = -1,
  FLOPPY_ERR_TIMEOUT = -2,
  FLOPPY_ERR_CREATE = -3,
  FLOPPY_ERR_NOT_READY = -4,
};

class FloppyIOException : public std::exception {
 public:
  int error_code = 0;
  std::string error_message;

  FloppyIOException() = default;
  FloppyIOException(int code, std::string message);
  ~FloppyIOException() override;
  // "<message>. Error code = <code>"; valid while the exception lives and its fields stay put.
  const char* what() const noexcept override;

 private:
  mutable std::string what_text_;
};

class FloppyIO {
 public:
  int in_offset = 0;
  int in_length = 0;
  int out_offset = 0;
  int out_length = 0;
  int in_sync_offset = 0;
  int out_sync_offset = 0;
  bool handshake = false;
  int sync_timeout = 5;  // seconds; 0 waits for ever
  int error_code = 0;
  std::string error_message;
  bool throw_on_error = false;
  std::unique_ptr<std::iostream> image_stream;
  int image_size = 0;

  // Opens (and unless F_KEEP_CONTENTS, zeroes) the image. Check ready() afterwards; with
  // F_THROW a failure throws FloppyIOException instead.
  explicit FloppyIO(const std::string& filename, int flags = 0);
  virtual ~FloppyIO();
  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  // Writes text (cut to out_length - 1 characters, zero-filled to the area's end) and raises
  // the outgoing sync byte. Returns the number of characters placed, or an error code.
  int send(const std::string& text);
  // Takes the incoming area's text (up to its first zero byte) and clears the incoming sync
  // byte. Returns the text's length, or an error code.
  int receive(std::string& text);
  // The incoming sync byte is raised: the other side placed text that is not taken yet.
  bool has_incoming();
  // Zeroes the whole image, both sync bytes included.
  void reset_image();
  // Polls the byte at offset four times a second until it equals value: 0, or -2 once more
  // than timeout whole seconds have passed (timeout 0: no limit), or -1 if the stream fails.
  int wait_for_sync(int offset, char value, int timeout);
  // No error recorded and the stream in a good state.
  bool ready() const;
  // Records code and text (newest first, older messages nested in parentheses) and returns
  // code; with throw_on_error throws a FloppyIOException with this code and text instead.
  int record_error(int code, const std::string& text);
  void clear_error();
};

}  // namespace FloppyIO

#endif
