/*
 * Checks md5_text against known digests, covering the standard suite, the lengths where padding
 * changes the block count, and raw bytes. Both overloads are used, and the last case requires them
 * to agree.
 */
#include "lib/md5.h"

#include <gtest/gtest.h>

#include <string>

TEST(Md5Text, RfcTestSuite) {
  const std::pair<const char*, const char*> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& vector : suite) EXPECT_EQ(vector.second, md5_text(std::string(vector.first))) << vector.first;
}

TEST(Md5Text, PaddingBoundaries) {
  // Lengths around 56 and 64 bytes decide whether the length fits in the last block.
  const std::pair<size_t, const char*> cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},  {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},  {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
  };
  // Padding adds at least 9 bytes, one marker and an 8-byte length. 55 + 9 = 64 fills one block,
  // 56 needs a second; 119 + 9 = 128 fills two, 120 needs a third.
  for (const auto& c : cases) EXPECT_EQ(c.second, md5_text(std::string(c.first, 'a'))) << c.first;
}

TEST(Md5Text, BytesIncludingZerosAndHighValues) {
  std::string bytes;
  // Three rounds make 768 bytes, twelve full blocks. The first byte is zero, so stopping at a
  // terminator would hash nothing.
  for (int round = 0; round < 3; ++round) {
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  }
  EXPECT_EQ("e6899eaaf06fd702f3ed3f988eb19362", md5_text(bytes.data(), bytes.size()));
  EXPECT_EQ(md5_text(bytes), md5_text(bytes.data(), bytes.size()));
}
