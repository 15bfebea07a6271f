/*
 * Checks the wrapper log's lines and returned lengths by capturing standard error, and the scaling
 * of unit_random by replaying a seed. The fixture sets the time zone to UTC and holds a fake clock
 * at a fixed instant, so whole lines can be compared with a prefix built in SetUp. A capture has
 * to start before the call it observes and ends when its text is fetched.
 */
#include "lib/wrapper_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/fake_clock.h"

namespace {

class WrapperLogTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    // localtime_r need not look at TZ again by itself, so tzset makes the change count.
    tzset();
    prefix_ = "2014-03-05 17:02:09 (" + std::to_string(getpid()) + "): ";
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // The stamp drops the fraction and does not round it: .6 still shows second 09.
  FAKE_CLOCK clock_{1394038929.6};
  std::string prefix_;
};

TEST_F(WrapperLogTest, OneLineWithTimeAndPid) {
  testing::internal::CaptureStderr();
  int length = wrapper_log("Detected: %s (%d)", "x", 42);
  EXPECT_EQ(prefix_ + "Detected: x (42)\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(16, length);
}

TEST_F(WrapperLogTest, MultiLineMessageGetsThePrefixOnce) {
  testing::internal::CaptureStderr();
  int length = wrapper_log("\n%s", "first\nsecond");
  EXPECT_EQ(prefix_ + "\nfirst\nsecond\n", testing::internal::GetCapturedStderr());
  // The leading line feed counts: 1 + 5 + 1 + 6 = 13.
  EXPECT_EQ(13, length);
}

TEST_F(WrapperLogTest, LongMessageIsWrittenWhole) {
  // Around the size formatted in one go, and far beyond it.
  for (size_t size : {1022, 1023, 1024, 1025, 20000}) {
    // 1023 characters and the ending zero just fill the 1024-byte buffer; 1024 is the first length
    // formatted twice.
    std::string text(size, 'm');
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int>(size), wrapper_log("%s", text.c_str()));
    EXPECT_EQ(prefix_ + text + "\n", testing::internal::GetCapturedStderr()) << size;
  }
}

TEST_F(WrapperLogTest, EmptyAndNullFormats) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, wrapper_log(nullptr));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  testing::internal::CaptureStderr();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  EXPECT_EQ(0, wrapper_log(""));
#pragma GCC diagnostic pop
  EXPECT_EQ(prefix_ + "\n", testing::internal::GetCapturedStderr());
}

TEST_F(WrapperLogTest, StampFollowsTheClock) {
  // 09.6 plus 0.5 carries into second 10, one day later.
  clock_.advance(3600 * 24 + 0.5);
  testing::internal::CaptureStderr();
  wrapper_log("later");
  EXPECT_EQ("2014-03-06 17:02:10 (" + std::to_string(getpid()) + "): later\n",
            testing::internal::GetCapturedStderr());
}

}  // namespace

TEST(UnitRandom, IsRandDividedByIntMax) {
  srand(7);
  // The same seed repeats the same first draw, so this value predicts what unit_random gets.
  int drawn = rand();
  srand(7);
  EXPECT_DOUBLE_EQ(drawn / 2147483647.0, unit_random());
  for (int i = 0; i < 1000; ++i) {
    double value = unit_random();
    ASSERT_GE(value, 0.0);
    ASSERT_LE(value, 1.0);
  }
}
