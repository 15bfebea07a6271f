/*
 * Checks the socket helpers against the running kernel: ports found must be in the local range and
 * bindable, sockets must be close-on-exec streams, and a failure must print one time-stamped line.
 */
#include "lib/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "lib/error_codes.h"

namespace {

// Binds the same address kind that find_free_port used, then closes the socket, so the port is
// free again afterwards.
bool can_bind(int port, bool all_addresses) {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return false;
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(all_addresses ? INADDR_ANY : INADDR_LOOPBACK);
  bool bound = bind(descriptor, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
  close(descriptor);
  return bound;
}

TEST(FindFreePort, GivesUsableEphemeralPorts) {
  int low = 1024, high = 65535;
  if (FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    // A failed scan may have set low alone, so both limits go back to the wide default.
    if (fscanf(range, "%d %d", &low, &high) != 2) low = 1024, high = 65535;
    fclose(range);
  }
  std::set<int> seen;
  for (bool all_addresses : {false, true, false, false}) {
    int port = -1;
    ASSERT_EQ(0, find_free_port(all_addresses, port));
    EXPECT_GE(port, low);
    EXPECT_LE(port, high);
    EXPECT_TRUE(can_bind(port, all_addresses)) << port;
    seen.insert(port);
  }
  // Four calls giving one single port would mean it is fixed and not picked by the kernel.
  EXPECT_GT(seen.size(), 1u);
}

TEST(CreateStreamSocket, IsCloseOnExecStream) {
  int descriptor = -1;
  ASSERT_EQ(0, create_stream_socket(AF_INET, descriptor));
  EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
  int type = 0;
  socklen_t length = sizeof(type);
  ASSERT_EQ(0, getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length));
  EXPECT_EQ(SOCK_STREAM, type);
  close(descriptor);
}

TEST(CreateStreamSocket, FailurePrintsTimeStampedLine) {
  // An arbitrary value that must survive the failure, since the output is set only on success.
  int descriptor = 12345;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_SOCKET, create_stream_socket(-1, descriptor));
  std::string printed = testing::internal::GetCapturedStderr();
  // "05-Mar-2014 17:02:09: socket: <system error>\n"
  int day, year, hour, minute, second, consumed = 0;
  char month[4], reason[256];
  // %n is not counted, so seven conversions are a full match. The widths leave room for the
  // terminators: 3 characters in month[4], 255 in reason[256].
  ASSERT_EQ(7, sscanf(printed.c_str(), "%2d-%3[A-Za-z]-%4d %2d:%2d:%2d: socket: %255[^\n]%n", &day, month,
                      &year, &hour, &minute, &second, reason, &consumed))
      << printed;
  EXPECT_EQ(std::string(reason) + "\n", printed.substr(printed.find("socket: ") + 8));
  // The scan stops at the newline, so everything but that last character was matched and nothing
  // follows the line.
  EXPECT_EQ(printed.size() - 1, static_cast<size_t>(consumed));
  EXPECT_GE(year, 2000);
  EXPECT_EQ(12345, descriptor);
}

}  // namespace
