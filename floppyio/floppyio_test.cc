/*
 * Checks the floppy channel from both ends: what send, receive and wait_for_sync return is
 * compared with the raw bytes of the image file. Host and guest are two objects in one process on
 * the same path, so texts pass between them through that file alone. The host has to be opened
 * first, since it creates and zeroes the image that the guest then keeps. Waits run on a fake
 * clock that records pauses, and a scripted version of it plays the other side from inside a
 * pause.
 */
#include "floppyio/floppyio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "floppyio/test_support.h"
#include "lib/fake_clock.h"

namespace {

using FloppyIO::FloppyIOException;

// Two areas and two sync bytes: 2 * 14335 + 2 = 28672. The numbers are spelled out here instead of
// read from a channel's fields, so a shifted layout makes the tests fail.
const size_t IMAGE = 28672;
const size_t AREA = 14335;
const size_t SYNC_0 = 28670;  // host outgoing, guest incoming
const size_t SYNC_1 = 28671;  // host incoming, guest outgoing
// Both extra flags protect what the host has already sent: F_NOCREATE opens without truncating,
// F_KEEP_CONTENTS skips the zeroing.
const int GUEST = FloppyIO::F_GUEST_SIDE | FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_CONTENTS;

// A fake clock that lets the other side of the channel act while we poll.
class SCRIPTED_CLOCK : public FAKE_CLOCK {
 public:
  std::function<void(int)> on_pause;  // gets the number of pauses so far
  void pause(double seconds) override {
    // The base call comes first, so the pause is already accounted for when the script acts.
    FAKE_CLOCK::pause(seconds);
    if (on_pause) on_pause(++count_);
  }

 private:
  // Runs on when on_pause is replaced: if the first wait took 3 pauses, a script that checks for 5
  // acts in the second pause of the next wait.
  int count_ = 0;
};

class FloppyIOTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
    path_ = scratch_.file("vm_floppy.img");
  }

  // Reads the file anew on each call, so a channel's write shows up here only once it has left the
  // stream's buffer.
  std::string image() { return read_whole_file(path_); }
  void write_file(const std::string& content) { write_whole_file(path_, content); }
  // The text stored at offset, up to its first zero byte.
  std::string area_text(size_t offset) { return std::string(image().c_str() + offset); }

  TEMP_DIR scratch_;
  std::string dir_;
  std::string path_;
};

TEST_F(FloppyIOTest, NewImageIsZeroedAndClosedToOtherUsers) {
  // Longer than an image and, after the chmod, open to everyone: the channel must cut the file to
  // 28672 bytes and also tighten the mode of a file that already exists.
  write_file(std::string(40000, 'x'));
  chmod(path_.c_str(), 0666);
  FloppyIO::FloppyIO channel(path_);
  ASSERT_TRUE(channel.ready()) << channel.error_message;
  EXPECT_EQ(std::string(IMAGE, '\0'), image());
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0007);
  EXPECT_EQ(0600u, st.st_mode & 0600);
}

TEST_F(FloppyIOTest, SendFillsTheAreaAndRaisesTheSyncByte) {
  struct CASE {
    std::string text;
    // One byte less than the area at most: 20000 characters are cut to 14335 - 1 = 14334, which
    // leaves a zero byte to end the text.
    int count;
  } cases[] = {{"", 0}, {"VORNA_USERID=7\n", 15}, {std::string(20000, 'a'), 14334}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text.size());
    FloppyIO::FloppyIO channel(path_);
    EXPECT_EQ(c.count, channel.send(c.text));
    std::string all = image();
    ASSERT_EQ(IMAGE, all.size());
    EXPECT_EQ(c.text.substr(0, c.count), all.substr(0, c.count));
    EXPECT_EQ(std::string(AREA - c.count, '\0'), all.substr(c.count, AREA - c.count));
    EXPECT_EQ(1, all[SYNC_0]);
    EXPECT_EQ(0, all[SYNC_1]);
    EXPECT_TRUE(channel.ready());
  }
}

// The shorter second text shows that old bytes are cleared: without the zero fill the area would
// read "twost text!". With no handshake, the second send does not wait for a reader either.
TEST_F(FloppyIOTest, SecondSendOverwritesTheFirst) {
  FloppyIO::FloppyIO channel(path_);
  ASSERT_EQ(11, channel.send("first text!"));
  ASSERT_EQ(3, channel.send("two"));
  EXPECT_EQ("two", area_text(0));
  EXPECT_EQ(1, image()[SYNC_0]);
}

TEST_F(FloppyIOTest, HostAndGuestExchangeTexts) {
  FloppyIO::FloppyIO host(path_);
  ASSERT_EQ(5, host.send("hello"));
  FloppyIO::FloppyIO guest(path_, GUEST);
  ASSERT_TRUE(guest.ready()) << guest.error_message;

  std::string text;
  EXPECT_EQ(5, guest.receive(text));
  EXPECT_EQ("hello", text);
  EXPECT_EQ(0, image()[SYNC_0]);

  ASSERT_EQ(8, guest.send("reply ok"));
  EXPECT_EQ("reply ok", area_text(AREA));
  EXPECT_EQ(1, image()[SYNC_1]);
  // Receiving lowers the sync byte but leaves the text in place, so "hello" is still readable
  // here.
  EXPECT_EQ("hello", area_text(0)) << "the guest must not touch the host's area";

  EXPECT_EQ(8, host.receive(text));
  EXPECT_EQ("reply ok", text);
  EXPECT_EQ(0, image()[SYNC_1]);
}

TEST_F(FloppyIOTest, ReceiveTakesAWholeAreaWithoutTerminator) {
  FloppyIO::FloppyIO host(path_);
  // send always leaves a final zero, so this text is written straight into the file. The reader
  // has to stop at the area's length, not at a terminator.
  std::string full(AREA, 'z');
  {
    // Opening for both input and output keeps the rest of the image; output alone would truncate
    // it. The enclosing block closes the stream, and so flushes it, before the guest reads.
    std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(0);
    out.write(full.data(), full.size());
  }
  FloppyIO::FloppyIO guest(path_, GUEST);
  std::string text;
  EXPECT_EQ(static_cast<int>(AREA), guest.receive(text));
  EXPECT_EQ(full, text);
}

TEST_F(FloppyIOTest, HandshakeTimeoutThenNotReady) {
  FAKE_CLOCK clock;
  FloppyIO::FloppyIO channel(path_, FloppyIO::F_SYNC_HANDSHAKE);
  EXPECT_EQ(-2, channel.send("nobody reads this"));
  // The limit counts whole seconds and must be exceeded, so a 5 s timeout may use up to 6 s of
  // pauses.
  EXPECT_GE(clock.total_paused(), 5.0);
  EXPECT_LE(clock.total_paused(), 6.0);
  for (double pause : clock.pauses()) EXPECT_DOUBLE_EQ(0.25, pause);
  EXPECT_EQ("Timed-out while waiting for sync!", channel.error_message);
  EXPECT_FALSE(channel.ready());

  size_t polls = clock.pauses().size();
  // The recorded timeout alone makes the channel not ready; each further failing call wraps the
  // previous message in one more pair of parentheses.
  EXPECT_EQ(-4, channel.send("again"));
  EXPECT_EQ(polls, clock.pauses().size()) << "a channel that is not ready must fail at once";
  EXPECT_EQ(-4, channel.error_code);
  EXPECT_EQ("Stream is not ready! (Timed-out while waiting for sync!)", channel.error_message);
  std::string text;
  EXPECT_EQ(-4, channel.receive(text));
  EXPECT_EQ("Stream is not ready! (Stream is not ready! (Timed-out while waiting for sync!))",
            channel.error_message);

  channel.clear_error();
  EXPECT_TRUE(channel.ready());
  EXPECT_EQ("", channel.error_message);
  // Still no reader to lower the sync byte, so with the handshake on this send would time out
  // again.
  channel.handshake = false;
  EXPECT_EQ(5, channel.send("again"));
}

TEST_F(FloppyIOTest, HandshakeWaitsForTheOtherSide) {
  SCRIPTED_CLOCK clock;
  FloppyIO::FloppyIO host(path_, FloppyIO::F_SYNC_HANDSHAKE);
  FloppyIO::FloppyIO guest(path_, GUEST);
  std::string guest_got;
  // send writes the text first and then waits, which lets the guest take "ping" in the third
  // pause; the next poll sees the sync byte at 0. The guest has no handshake, so its calls here
  // never pause the clock themselves.
  clock.on_pause = [&](int pauses) {
    if (pauses == 3) {
      guest.receive(guest_got);
    }
  };
  EXPECT_EQ(4, host.send("ping"));
  EXPECT_EQ("ping", guest_got);
  EXPECT_EQ(3u, clock.pauses().size());

  clock.on_pause = [&](int pauses) {
    if (pauses == 5) guest.send("pong");
  };
  std::string host_got;
  EXPECT_EQ(4, host.receive(host_got));
  EXPECT_EQ("pong", host_got);
  EXPECT_EQ(0, image()[SYNC_1]);
}

TEST_F(FloppyIOTest, UnlimitedWaitEndsOnValueOrBrokenStream) {
  SCRIPTED_CLOCK clock;
  FloppyIO::FloppyIO channel(path_);
  clock.on_pause = [&](int pauses) {
    // 100 pauses of 0.25 s make 25 s of fake time.
    if (pauses == 100) {
      std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(SYNC_1);
      out.put(1);
    }
  };
  EXPECT_EQ(0, channel.wait_for_sync(SYNC_1, 1, 0));
  EXPECT_EQ(100u, clock.pauses().size()) << "well past any 5 s limit";

  clock.on_pause = [&](int pauses) {
    // The count goes on from 100, so the file shrinks in the tenth pause of this wait. The polled
    // offset then lies past the end and the read fails.
    if (pauses == 110) {
      EXPECT_EQ(0, truncate(path_.c_str(), 100));
    }
  };
  EXPECT_EQ(-1, channel.wait_for_sync(SYNC_0, 1, 0));
  EXPECT_EQ("I/O Stream reported no-good state while waiting for sync!", channel.error_message);

  // A short image yields no text and leaves the sync bytes alone.
  channel.clear_error();
  std::string text = "unchanged";
  EXPECT_EQ(-1, channel.receive(text));
  EXPECT_EQ("unchanged", text);
  // Lowering the sync byte at 28671 would have made the file grow again.
  EXPECT_EQ(100u, image().size());
}

// A kept file stays at its own short length, while a missing one becomes a full zeroed image even
// with F_NOCREATE and F_KEEP_CONTENTS. F_NOCREATE also selects the error text when creation fails.
TEST_F(FloppyIOTest, OpeningWithAndWithoutCreation) {
  std::string missing_dir = dir_ + "/no/such/dir/floppy.img";
  struct CASE {
    const char* name;
    bool existing;
    std::string path;
    int flags;
    int code;
    std::string message;
    std::string content;  // expected file content when ready
  } cases[] = {
      {"existing kept", true, path_, FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_CONTENTS, 0, "",
       "left by the guest"},
      {"existing zeroed", true, path_, FloppyIO::F_NOCREATE, 0, "", std::string(IMAGE, '\0')},
      {"missing is created", false, path_, FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_CONTENTS, 0,
       "", std::string(IMAGE, '\0')},
      {"no directory, nocreate", false, missing_dir, FloppyIO::F_NOCREATE, -3,
       "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
       "was specified!",
       ""},
      {"no directory", false, missing_dir, 0, -3, "Error while creating floppy I/O file!", ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so an image made by the case before cannot pass for a
    // created one.
    std::remove(path_.c_str());
    if (c.existing) write_file("left by the guest");
    FloppyIO::FloppyIO channel(c.path, c.flags);
    EXPECT_EQ(c.code, channel.error_code);
    EXPECT_EQ(c.message, channel.error_message);
    EXPECT_EQ(c.code == 0, channel.ready());
    if (c.code == 0) {
      EXPECT_EQ(c.content, image());
    } else {
      std::string text;
      EXPECT_EQ(-4, channel.send("x"));
      EXPECT_EQ(-4, channel.receive(text));
    }
  }
}

TEST_F(FloppyIOTest, ThrowReportsCodeAndText) {
  try {
    FloppyIO::FloppyIO channel(dir_ + "/missing/floppy.img", FloppyIO::F_THROW);
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(-3, e.error_code);
    EXPECT_STREQ("Error while creating floppy I/O file!. Error code = -3", e.what());
  }

  FAKE_CLOCK clock;
  FloppyIO::FloppyIO channel(path_, FloppyIO::F_THROW | FloppyIO::F_SYNC_HANDSHAKE);
  try {
    channel.send("unread");
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    const char* first = e.what();
    EXPECT_STREQ("Timed-out while waiting for sync!. Error code = -2", first);
    // Compares addresses, not text: a second what() must leave the pointer from the first one
    // valid.
    EXPECT_EQ(first, e.what());
    EXPECT_STREQ("Timed-out while waiting for sync!. Error code = -2", e.what());
  }
  // The exception carries the newest text alone; the channel keeps the nested history.
  try {
    channel.send("again");
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_STREQ("Stream is not ready!. Error code = -4", e.what());
  }
  EXPECT_EQ("Stream is not ready! (Timed-out while waiting for sync!)", channel.error_message);

  FloppyIOException plain;
  EXPECT_STREQ(". Error code = 0", plain.what());
}

}  // namespace
