// A guest-written floppy image: the first byte picks the side and the handshake, the rest
// is the image as the guest left it (any length, the real one is 28672 bytes). What one side
// then sends, the other side must receive unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "floppyio/floppyio.h"
#include "fuzz/fuzz_support.h"
#include "lib/fake_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static FAKE_CLOCK clock;  // sync waits time out at once
  enter_private_directory();
  if (!write_input_file("floppy.img", data + 1, size - 1)) return 0;
  int flags = FloppyIO::F_KEEP_CONTENTS | FloppyIO::F_NOCREATE;
  int peer_flags = flags;
  if (data[0] & 1) {
    flags |= FloppyIO::F_GUEST_SIDE;
  } else {
    peer_flags |= FloppyIO::F_GUEST_SIDE;
  }
  if (data[0] & 2) flags |= FloppyIO::F_SYNC_HANDSHAKE;
  FloppyIO::FloppyIO channel("floppy.img", flags);
  channel.sync_timeout = 1;
  std::string text;
  if (channel.receive(text) < 0 || !(data[0] & 4)) return 0;
  channel.clear_error();
  channel.handshake = false;
  int sent = channel.send(text);
  if (sent < 0) return 0;
  FloppyIO::FloppyIO peer("floppy.img", peer_flags);
  std::string received;
  if (peer.receive(received) != sent || received != text.substr(0, static_cast<size_t>(sent))) abort();
  return 0;
}
