/*
 * Checks CLIENT_AREA from both ends: through post() and take(), and through the raw bytes a task
 * would see. Three tests map a file in a temporary directory; the last makes a real SysV segment
 * and attaches to it a second time by key.
 */
#include "sim/client/shared_area.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cstring>

#include "gtest/gtest.h"
#include "tests/temp_dir.h"

namespace {

// Offsets are plain numbers, so a change to the channel order or size fails here: GFX_OUT is 3 *
// 1024 = 3072.
TEST(SharedArea, ChannelsSitAtFixedOffsetsWithAFlagByteFirst) {
  TEMP_DIR dir;
  CLIENT_AREA area;
  std::string error;
  ASSERT_EQ(area.create_mmap(dir.file("vorna_mmap_file"), error), 0) << error;
  EXPECT_EQ(area.key(), -1);
  const struct {
    CHANNEL channel;
    int offset;
  } layout[] = {{CONTROL_IN, 0}, {GFX_OUT, 3072}, {HEARTBEAT_IN, 4096},
                {STATUS_OUT, 5120}, {TRICKLE_UP_OUT, 6144}, {TRICKLE_DOWN_IN, 7168}};
  for (const auto& l : layout) {
    SCOPED_TRACE(l.offset);
    ASSERT_TRUE(area.post(l.channel, "<heartbeat/>"));
    EXPECT_EQ(area.base()[l.offset], 1);
    EXPECT_STREQ(reinterpret_cast<char*>(area.base() + l.offset + 1), "<heartbeat/>");
  }
  // A message the task left is read from the same place, and the flag cleared.
  unsigned char* status = area.base() + 5120;
  // Empties the channel the loop filled, as a task may write only when the flag is clear. error is
  // just a spare string here.
  ASSERT_TRUE(area.take(STATUS_OUT, error));
  strcpy(reinterpret_cast<char*>(status + 1), "<current_cpu_time>1</current_cpu_time>");
  status[0] = 1;
  std::string text;
  ASSERT_TRUE(area.take(STATUS_OUT, text));
  EXPECT_EQ(text, "<current_cpu_time>1</current_cpu_time>");
  EXPECT_EQ(status[0], 0);
}

TEST(SharedArea, PostTakeAndLimits) {
  TEMP_DIR dir;
  CLIENT_AREA area;
  std::string error;
  ASSERT_EQ(area.create_mmap(dir.file("vorna_mmap_file"), error), 0) << error;
  std::string text = "unchanged";
  EXPECT_FALSE(area.take(CONTROL_IN, text));
  EXPECT_EQ(text, "unchanged");
  ASSERT_TRUE(area.post(CONTROL_IN, "<suspend/>"));
  EXPECT_FALSE(area.post(CONTROL_IN, "<resume/>"));
  ASSERT_TRUE(area.take(CONTROL_IN, text));
  EXPECT_EQ(text, "<suspend/>");
  // 2000 characters are cut to 1022: 1024 less the flag byte and the terminator.
  ASSERT_TRUE(area.post(CONTROL_IN, std::string(2000, 'x')));
  ASSERT_TRUE(area.take(CONTROL_IN, text));
  EXPECT_EQ(text, std::string(1022, 'x'));
  // An unterminated text from the task is read no further than its slot.
  memset(area.base() + 3072, 'y', 1024);
  // The fill covers the flag byte too, and its nonzero value counts as full.
  ASSERT_TRUE(area.take(GFX_OUT, text));
  EXPECT_EQ(text.size(), 1022u);
}

// The old 100-byte file must be replaced, so none of its bytes may show in the new area.
TEST(SharedArea, MappedFileIsFreshAndPrivateAndGoesWithRelease) {
  TEMP_DIR dir;
  dir.write("vorna_mmap_file", std::string(100, 'z'));
  CLIENT_AREA area;
  std::string error;
  ASSERT_EQ(area.create_mmap(dir.file("vorna_mmap_file"), error), 0) << error;
  struct stat info;
  ASSERT_EQ(stat(dir.file("vorna_mmap_file").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, AREA_SIZE);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (int i = 0; i < AREA_SIZE; ++i) ASSERT_EQ(area.base()[i], 0) << i;
  area.release(true);
  EXPECT_FALSE(dir.exists("vorna_mmap_file"));
  // Fails because the directory does not exist and create_mmap does not make it.
  EXPECT_NE(area.create_mmap(dir.file("missing/vorna_mmap_file"), error), 0);
}

TEST(SharedArea, SegmentIsFoundByItsKeyUntilReleased) {
  CLIENT_AREA area;
  std::string error;
  ASSERT_EQ(area.create_sysv(error), 0) << error;
  int key = area.key();
  ASSERT_GT(key, 0);
  ASSERT_TRUE(area.post(HEARTBEAT_IN, "<heartbeat/>"));
  // What a task does with the key from init_data.xml.
  int id = shmget(key, 0, 0);
  ASSERT_GE(id, 0);
  void* seen = shmat(id, nullptr, 0);
  ASSERT_NE(seen, reinterpret_cast<void*>(-1));
  // HEARTBEAT_IN is channel 4, so its text starts at 4 * 1024 + 1 = 4097.
  EXPECT_STREQ(static_cast<char*>(seen) + 4097, "<heartbeat/>");
  // A removed segment lives on until its last detach, so this attachment goes before the release.
  shmdt(seen);
  struct shmid_ds info;
  ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_segsz, static_cast<size_t>(AREA_SIZE));
  EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
  // The argument concerns files; a segment is removed either way.
  area.release(false);
  EXPECT_LT(shmget(key, 0, 0), 0);
  EXPECT_FALSE(area.attached());
}

}  // namespace
