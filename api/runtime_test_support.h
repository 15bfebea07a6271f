// A slot directory with a client on the other side of a real shared area, for the runtime's
// tests: the runtime attaches vorna_mmap_file, the test maps it again as the client would.
#ifndef TARVANE_API_RUNTIME_TEST_SUPPORT_H
#define TARVANE_API_RUNTIME_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "api/runtime.h"
#include "diagnostics/diag.h"
#include "lib/fake_clock.h"
#include "lib/filesys.h"
#include "tests/temp_dir.h"

// The text of a file of the slot, or "<missing>".
inline std::string slot_file(const std::string& name) {
  std::string text;
  if (load_file_string(name.c_str(), text) != 0) return "<missing>";
  return text;
}

// A new SysV segment of the area's size under a random free key, as the client makes one.
// Returns its id (or -1) and the key; the caller removes it.
inline int create_shm_segment(int& key) {
  std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  for (int attempt = 0; attempt < 100; ++attempt) {
    key = static_cast<int>(random() & 0x3fffffff) + 1;
    int id = shmget(key, sizeof(SHARED_AREA), IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) return id;
  }
  return -1;
}

inline bool write_slot_file(const std::string& name, const std::string& text) {
  FILE* file = fopen(name.c_str(), "we");
  if (!file) return false;
  bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && written;
}

class SLOT_TEST : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(slot_.path().empty());
    ASSERT_NE(getcwd(previous_dir_, sizeof(previous_dir_)), nullptr);
    ASSERT_EQ(chdir(slot_.path().c_str()), 0);
    // Keep the test's own standard error: the runtime would otherwise redirect it.
    if (!diag_started()) {
      ASSERT_EQ(diag_start(0, "stdout", "stderr"), 0);
    }
    reset_runtime_state();
    vorna_status = CONTROL_STATUS();
  }

  void TearDown() override {
    if (client_) munmap(client_, sizeof(SHARED_AREA));
    RUNTIME_STATE& state = runtime_state();
    if (state.area && state.area != client_) munmap(state.area, sizeof(SHARED_AREA));
    reset_runtime_state();
    EXPECT_EQ(chdir(previous_dir_), 0);
  }

  // init_data.xml with the given elements inside the root.
  void write_init_data(const std::string& elements) {
    ASSERT_TRUE(write_slot_file("init_data.xml", "<app_init_data>\n" + elements + "</app_init_data>\n"));
  }

  // A client with an empty area in vorna_mmap_file, mapped as client_.
  void make_client(const std::string& elements = "") {
    ASSERT_NO_FATAL_FAILURE(write_init_data("<shm_key>-1</shm_key>\n" + elements));
    ASSERT_TRUE(write_slot_file("vorna_mmap_file", std::string(sizeof(SHARED_AREA), '\0')));
    ASSERT_EQ(attach_mmap_file("vorna_mmap_file", client_), 0);
  }

  // make_client, then the core start.
  void start_with_client(const RUNTIME_OPTIONS& options, const std::string& elements = "") {
    ASSERT_NO_FATAL_FAILURE(make_client(elements));
    ASSERT_EQ(runtime_core_start(options), 0);
    ASSERT_FALSE(vorna_standalone());
    ASSERT_NE(runtime_state().area, nullptr);
  }

  static RUNTIME_OPTIONS driver_options() {
    RUNTIME_OPTIONS options;
    options.owns_slot = 0;
    options.watch_client = 1;
    options.obey_control_messages = 1;
    return options;
  }

  // Runs timer passes until the tick count reaches tick.
  static void run_until_tick(int tick) {
    while (runtime_state().tick_count < tick) ASSERT_TRUE(timer_pass());
  }

  // What the client finds on a channel (emptied), or "" when nothing waits.
  static std::string take(MESSAGE_CHANNEL& channel) {
    char text[CHANNEL_TEXT_SIZE];
    return channel.take(text) ? std::string(text) : std::string();
  }

  TEMP_DIR slot_;
  FAKE_CLOCK clock_;
  SHARED_AREA* client_ = nullptr;

 private:
  char previous_dir_[4096];
};

#endif
