#include "floppyio/floppyio.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <istream>
#include <vector>

#include "lib/clock.h"

namespace FloppyIO {

namespace {

const int IMAGE_SIZE = 28672;
const double POLL_SECONDS = 0.25;

// The image is shared with a guest that changes it behind our back, so writes go straight
// to the file and every seek drops what was read ahead. On a guest's floppy device the
// kernel's caches stand between us and the medium: the floppy driver's track buffer and the
// block cache would keep serving the sectors read first and hold our writes back, so both
// are dropped before each read and writes are pushed out at each flush.
class FD_STREAMBUF : public std::streambuf {
 public:
  explicit FD_STREAMBUF(int fd) : fd_(fd) {
    struct stat st;
    block_device_ = fd >= 0 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
  }
  ~FD_STREAMBUF() override {
    if (fd_ >= 0) close(fd_);
  }
  FD_STREAMBUF(const FD_STREAMBUF&) = delete;
  FD_STREAMBUF& operator=(const FD_STREAMBUF&) = delete;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    drop_read_ahead();
    // Not a floppy, or without the right to drop the cache (not root): the read is still made.
    if (block_device_) {
      (void)ioctl(fd_, FDFLUSH, 0);
      (void)ioctl(fd_, BLKFLSBUF, 0);
    }
    ssize_t n;
    do {
      n = pread(fd_, buffer_, sizeof buffer_, pos_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    pos_ += n;
    return traits_type::to_int_type(*gptr());
  }

  std::streamsize xsputn(const char* data, std::streamsize count) override {
    drop_read_ahead();
    std::streamsize done = 0;
    while (done < count) {
      ssize_t n = pwrite(fd_, data + done, static_cast<size_t>(count - done), pos_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
      pos_ += n;
    }
    return done;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

  int sync() override {
    if (!block_device_) return 0;
    int result;
    do {
      result = fdatasync(fd_);
    } while (result < 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
  }

  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    drop_read_ahead();
    if (fd_ < 0) return pos_type(off_type(-1));
    off_t base = pos_;
    if (dir == std::ios_base::beg) {
      base = 0;
    } else if (dir == std::ios_base::end) {
      struct stat st;
      if (fstat(fd_, &st) != 0) return pos_type(off_type(-1));
      base = st.st_size;
    }
    off_t target = base + static_cast<off_t>(offset);
    if (target < 0) return pos_type(off_type(-1));
    pos_ = target;
    return pos_type(static_cast<off_type>(pos_));
  }

  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }

 private:
  // Moves the file position back to the first byte not yet handed out.
  void drop_read_ahead() {
    pos_ -= egptr() - gptr();
    setg(buffer_, buffer_, buffer_);
  }

  int fd_;
  bool block_device_ = false;
  off_t pos_ = 0;
  char buffer_[4096];
};

class IMAGE_STREAM : public std::iostream {
 public:
  explicit IMAGE_STREAM(int fd) : std::iostream(nullptr), buf_(fd) { rdbuf(&buf_); }

 private:
  FD_STREAMBUF buf_;
};

// A truncating open makes a fresh image; one left behind with access for other users gets
// that access taken away, since the image carries the account key.
int open_image(const std::string& filename, bool truncate) {
  int flags = O_RDWR | O_CLOEXEC | (truncate ? O_CREAT | O_TRUNC : 0);
  int fd;
  do {
    fd = open(filename.c_str(), flags, 0660);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && truncate) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07117) != 0) {
      fchmod(fd, st.st_mode & 0660);
    }
  }
  return fd;
}

bool put_sync_byte(std::iostream& stream, int offset, char value) {
  stream.seekp(offset);
  stream.put(value);
  stream.flush();
  return stream.good();
}

}  // namespace

FloppyIOException::FloppyIOException(int code, std::string message)
    : error_code(code), error_message(std::move(message)) {}

FloppyIOException::~FloppyIOException() = default;

const char* FloppyIOException::what() const noexcept {
  try {
    std::string text = error_message + ". Error code = " + std::to_string(error_code);
    // Unchanged fields keep the text (and the pointer handed out before) in place.
    if (text != what_text_) what_text_ = std::move(text);
    return what_text_.c_str();
  } catch (...) {
    return "FloppyIO error";
  }
}

FloppyIO::FloppyIO(const std::string& filename, int flags) {
  error_code = 0;
  error_message.clear();
  bool nocreate = (flags & F_NOCREATE) != 0;
  int fd = open_image(filename, !nocreate);
  bool created = !nocreate;
  if (fd < 0 && nocreate) {
    fd = open_image(filename, true);
    created = true;
  }
  image_stream.reset(new IMAGE_STREAM(fd));
  throw_on_error = (flags & F_THROW) != 0;
  if (fd < 0) {
    // Set before any stream exceptions, so F_THROW raises our exception and not the stream's.
    image_stream->setstate(std::ios_base::badbit);
    record_error(FLOPPY_ERR_CREATE,
                 nocreate ? "Error while creating floppy I/O file, because it wasn't found even "
                            "though F_NOCREATE was specified!"
                          : "Error while creating floppy I/O file!");
    return;
  }
  if (throw_on_error) image_stream->exceptions(std::ios_base::badbit | std::ios_base::failbit);
  // A file that had to be made has nothing worth keeping.
  if (nocreate && created) flags &= ~F_KEEP_CONTENTS;

  image_size = IMAGE_SIZE;
  out_length = in_length = image_size / 2 - 1;
  if (flags & F_GUEST_SIDE) {
    out_offset = out_length;
    in_offset = 0;
    in_sync_offset = image_size - 2;
    out_sync_offset = image_size - 1;
  } else {
    out_offset = 0;
    in_offset = in_length;
    out_sync_offset = image_size - 2;
    in_sync_offset = image_size - 1;
  }
  handshake = (flags & F_SYNC_HANDSHAKE) != 0;
  sync_timeout = 5;
  if (!(flags & F_KEEP_CONTENTS)) reset_image();
}

FloppyIO::~FloppyIO() = default;

bool FloppyIO::ready() const { return error_code == 0 && image_stream && image_stream->good(); }

void FloppyIO::reset_image() {
  if (!ready()) {
    record_error(FLOPPY_ERR_NOT_READY, "Stream is not ready!");
    return;
  }
  std::vector<char> zeros(static_cast<size_t>(image_size), 0);
  image_stream->seekp(0);
  image_stream->write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  image_stream->flush();
}

int FloppyIO::send(const std::string& text) {
  std::vector<char> area(static_cast<size_t>(out_length > 0 ? out_length : 0), 0);
  if (!ready()) return record_error(FLOPPY_ERR_NOT_READY, "Stream is not ready!");
  // One byte stays zero so the text is always terminated inside the area.
  size_t limit = area.empty() ? 0 : area.size() - 1;
  size_t count = text.size() < limit ? text.size() : limit;
  text.copy(area.data(), count);

  static const char* const SEND_FAILED = "I/O Stream reported no-good state while sending!";
  if (!image_stream->good()) return record_error(FLOPPY_ERR_STREAM, SEND_FAILED);
  image_stream->seekp(out_offset);
  image_stream->write(area.data(), static_cast<std::streamsize>(area.size()));
  // The area must be on the medium before the sync byte that announces it.
  image_stream->flush();
  if (!image_stream->good()) return record_error(FLOPPY_ERR_STREAM, SEND_FAILED);
  // Without the sync byte the guest never looks at the area: that is no success.
  if (!put_sync_byte(*image_stream, out_sync_offset, 1)) {
    return record_error(FLOPPY_ERR_STREAM, SEND_FAILED);
  }

  if (handshake) {
    int result = wait_for_sync(out_sync_offset, 0, sync_timeout);
    if (result < 0) return result;
  }
  return static_cast<int>(count);
}

int FloppyIO::receive(std::string& text) {
  if (!ready()) return record_error(FLOPPY_ERR_NOT_READY, "Stream is not ready!");
  if (handshake) {
    int result = wait_for_sync(in_sync_offset, 1, sync_timeout);
    if (result < 0) return result;
  }
  static const char* const RECEIVE_FAILED = "I/O Stream reported no-good state while receiving!";
  if (!image_stream->good()) return record_error(FLOPPY_ERR_STREAM, RECEIVE_FAILED);
  std::vector<char> area(static_cast<size_t>(in_length), 0);
  image_stream->seekg(in_offset);
  image_stream->read(area.data(), static_cast<std::streamsize>(area.size()));
  // A short image gives no text; leave the sync byte for a reader that can take it.
  if (!image_stream->good()) return record_error(FLOPPY_ERR_STREAM, RECEIVE_FAILED);
  if (!put_sync_byte(*image_stream, in_sync_offset, 0)) {
    return record_error(FLOPPY_ERR_STREAM, RECEIVE_FAILED);
  }

  size_t length = 0;
  while (length < area.size() && area[length] != 0) ++length;
  text.assign(area.data(), length);
  return static_cast<int>(length);
}

int FloppyIO::wait_for_sync(int offset, char value, int timeout) {
  double deadline = std::floor(monotonic_seconds()) + timeout;
  while (timeout == 0 || std::floor(monotonic_seconds()) <= deadline) {
    if (!image_stream->good()) {
      return record_error(FLOPPY_ERR_STREAM,
                          "I/O Stream reported no-good state while waiting for sync!");
    }
    char byte = 0;
    image_stream->seekg(offset);
    image_stream->read(&byte, 1);
    if (image_stream->good() && byte == value) return 0;
    sleep_seconds(POLL_SECONDS);
  }
  return record_error(FLOPPY_ERR_TIMEOUT, "Timed-out while waiting for sync!");
}

int FloppyIO::record_error(int code, const std::string& text) {
  error_code = code;
  if (error_message.empty()) {
    error_message = text;
  } else {
    error_message = text + " (" + error_message + ")";
  }
  if (throw_on_error) throw FloppyIOException(code, text);
  return code;
}

void FloppyIO::clear_error() {
  error_code = 0;
  error_message.clear();
  if (image_stream) image_stream->clear();
}

}  // namespace FloppyIO
