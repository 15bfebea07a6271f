/*
 * Checks the one-message channels on plain local objects, then both ways of attaching the shared
 * area. The attach tests reach the same memory through two pointers in one process, one playing
 * the client and the other the task, so what one side posts must come out on the other. Failed
 * attaches must give -144 and leave the caller with a null pointer.
 */
#include "api/shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "api/runtime_test_support.h"
#include "tests/temp_dir.h"

namespace {

TEST(RuntimeMessageChannelTest, PostWaitsForTheReaderAndOverwriteDoesNot) {
  MESSAGE_CHANNEL channel = {};
  EXPECT_TRUE(channel.post("<first/>"));
  EXPECT_FALSE(channel.post("<second/>"));
  EXPECT_STREQ(channel.text, "<first/>");
  channel.overwrite("<third/>");
  char text[CHANNEL_TEXT_SIZE];
  ASSERT_TRUE(channel.take(text));
  EXPECT_STREQ(text, "<third/>");
  EXPECT_EQ(channel.flag, 0);
}

TEST(RuntimeMessageChannelTest, TakeOnAnEmptyChannelLeavesTheBufferAlone) {
  MESSAGE_CHANNEL channel = {};
  char text[CHANNEL_TEXT_SIZE] = "untouched";
  EXPECT_FALSE(channel.take(text));
  EXPECT_STREQ(text, "untouched");
}

TEST(RuntimeMessageChannelTest, LongTextsAreCutToTheChannel) {
  MESSAGE_CHANNEL channel = {};
  std::string long_text(2000, 'x');
  ASSERT_TRUE(channel.post(long_text.c_str()));
  char text[CHANNEL_TEXT_SIZE];
  ASSERT_TRUE(channel.take(text));
  EXPECT_EQ(std::string(text), std::string(1022, 'x'));

  // A client that fills every byte leaves no terminator; the read stays inside the channel.
  SHARED_AREA area;
  // The memset leaves no zero byte anywhere in the area, so an unbounded string read would run on
  // into the next channel. strnlen stops at 1023 and copy_text cuts that to 1022 to make room for
  // the terminator.
  memset(&area, 'y', sizeof(area));
  area.control_in.flag = 1;
  ASSERT_TRUE(area.control_in.take(text));
  EXPECT_EQ(strlen(text), 1022u);
}

TEST(RuntimeAttachTest, MappedFileIsSharedWithTheOtherSide) {
  TEMP_DIR slot;
  ASSERT_TRUE(slot.write("vorna_mmap_file", std::string(sizeof(SHARED_AREA), '\0')));
  SHARED_AREA* task = nullptr;
  SHARED_AREA* client = nullptr;
  ASSERT_EQ(attach_mmap_file((slot / "vorna_mmap_file").c_str(), task), 0);
  ASSERT_EQ(attach_mmap_file((slot / "vorna_mmap_file").c_str(), client), 0);
  ASSERT_TRUE(client->heartbeat_in.post("<heartbeat/>"));
  char text[CHANNEL_TEXT_SIZE];
  ASSERT_TRUE(task->heartbeat_in.take(text));
  EXPECT_STREQ(text, "<heartbeat/>");
  // The take went through the task's mapping, yet the cleared flag must show through the client's,
  // which proves both map the same pages.
  EXPECT_FALSE(client->heartbeat_in.has_message());
  // Offsets are the client's: status_out is the sixth slot.
  EXPECT_EQ(reinterpret_cast<char*>(&task->status_out) - reinterpret_cast<char*>(task), 5120);
  munmap(task, sizeof(SHARED_AREA));
  munmap(client, sizeof(SHARED_AREA));
}

TEST(RuntimeAttachTest, MissingEmptyOrShortFilesAreRefused) {
  TEMP_DIR slot;
  // Starts as a non-null pointer that is never followed, so the checks below show that a failed
  // attach resets it.
  SHARED_AREA* base = reinterpret_cast<SHARED_AREA*>(&slot);
  EXPECT_EQ(attach_mmap_file((slot / "vorna_mmap_file").c_str(), base), -144);
  EXPECT_EQ(base, nullptr);
  for (size_t size : {size_t(0), size_t(100)}) {
    ASSERT_TRUE(slot.write("vorna_mmap_file", std::string(size, '\0')));
    EXPECT_EQ(attach_mmap_file((slot / "vorna_mmap_file").c_str(), base), -144) << size;
    EXPECT_EQ(base, nullptr);
  }
}

TEST(RuntimeAttachTest, SysVSegmentByKey) {
  int key = 0;
  int id = create_shm_segment(key);
  ASSERT_GE(id, 0);
  void* client = shmat(id, nullptr, 0);
  ASSERT_NE(client, reinterpret_cast<void*>(-1));
  static_cast<SHARED_AREA*>(client)->control_in.post("<quit/>");

  SHARED_AREA* task = nullptr;
  EXPECT_EQ(attach_shmem(key, task), 0);
  char text[CHANNEL_TEXT_SIZE] = "";
  // A failed attach must not end the test here: the detach and removal below still have to run, or
  // the segment would outlive the process.
  if (task) {
    EXPECT_TRUE(task->control_in.take(text));
    shmdt(task);
  }
  EXPECT_STREQ(text, "<quit/>");
  shmdt(client);
  // A removed SysV segment lasts until its last detach. Both attachments are gone by now, so the
  // key is free at once for the check below.
  shmctl(id, IPC_RMID, nullptr);

  // The segment is gone now; key 0 would make a private one nobody reads.
  testing::internal::CaptureStderr();
  SHARED_AREA* none = nullptr;
  EXPECT_EQ(attach_shmem(key, none), -144);
  EXPECT_EQ(attach_shmem(0, none), -144);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("shmget in attach_shmem"), std::string::npos) << printed;
  EXPECT_EQ(none, nullptr);
}

}  // namespace
