/*
 * Checks that a checkpoint survives the round trip through its files, that missing, unreadable and
 * implausible files are told apart, and that an interrupted store leaves something usable. The
 * tests write files by hand or through store_times, then look at them as raw text or through parse
 * and load. The replace hook plays the crash: a function returning false stops a file just before
 * its rename. An installed hook stays in force across calls, so a test that sets one takes it out
 * again before it expects a store to succeed.
 */
#include "job/vbox_checkpoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "job/slot_test_support.h"

namespace {

// Both port files as a store writes them while the ports are still 0. Later stores leave existing
// port files alone, so the same text is expected again after the ports have changed.
constexpr const char* FIRST_WEBAPI = "<webapi>\n  <host_port>0</host_port>\n</webapi>\n";
constexpr const char* FIRST_REMOTE_DESKTOP =
    "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n";

class VboxCheckpointTest : public SLOT_TEST {
 protected:
  // The hook is not part of the fixture, so one left behind by a failed assertion would make
  // stores in later tests fail.
  void TearDown() override {
    install_checkpoint_replace_hook(nullptr);
    SLOT_TEST::TearDown();
  }

  // Gives "<missing>" for a file that does not exist, which the tests use to check for absence.
  std::string read(const char* name) { return file_content(name); }
  // Keeps what parse wrote to stderr in log_, replacing the text of the previous call, so a test
  // can check both the code and the silence.
  int parse_quietly(VBOX_CHECKPOINT& checkpoint) {
    testing::internal::CaptureStderr();
    int result = checkpoint.parse();
    log_ = testing::internal::GetCapturedStderr();
    return result;
  }

  std::string log_;
};

TEST_F(VboxCheckpointTest, StoreWritesTheExactFormatsAndParseReadsThemBack) {
  VBOX_CHECKPOINT checkpoint;
  // The ports are still 0 here, and this first store also creates the two port files.
  EXPECT_EQ(0, checkpoint.store_times(1.5, 0));
  EXPECT_EQ(
      "<vbox_checkpoint>\n    <elapsed_time>1.500000</elapsed_time>\n    <cpu_time>0.000000</cpu_time>\n"
      "    <webapi_port>0</webapi_port>\n    <remote_desktop_port>0</remote_desktop_port>\n"
      "</vbox_checkpoint>\n",
      read("vbox_checkpoint.xml"));
  EXPECT_EQ(FIRST_WEBAPI, read("vbox_webapi.xml"));
  EXPECT_EQ(FIRST_REMOTE_DESKTOP, read("vbox_remote_desktop.xml"));

  checkpoint.webapi_port = 50123;
  checkpoint.remote_desktop_port = 50124;
  EXPECT_EQ(0, checkpoint.store_times(3600.25, 1234.5));
  VBOX_CHECKPOINT restored;
  ASSERT_EQ(0, parse_quietly(restored));
  // Both times are exact in binary and fit the six decimals of the file, so they can be compared
  // without a tolerance.
  EXPECT_EQ(3600.25, restored.elapsed_time);
  EXPECT_EQ(1234.5, restored.cpu_time);
  EXPECT_EQ(50123, restored.webapi_port);
  EXPECT_EQ(50124, restored.remote_desktop_port);
  EXPECT_EQ("", log_);
  // The port files keep what the first store wrote.
  EXPECT_EQ(FIRST_WEBAPI, read("vbox_webapi.xml"));
  EXPECT_EQ(FIRST_REMOTE_DESKTOP, read("vbox_remote_desktop.xml"));
  // The rename moves the temporary file into place, so a finished store leaves none behind.
  EXPECT_EQ("<missing>", read("vbox_checkpoint.xml.tmp"));
}

TEST_F(VboxCheckpointTest, ParseTakesAnyOrderAndLayoutAndKeepsWhatIsAbsent) {
  ASSERT_TRUE(slot_.write("vbox_checkpoint.xml",
                          "<?xml version=\"1.0\"?><vbox_checkpoint><remote_desktop_port>4"
                          "</remote_desktop_port>\n<webapi_port>3</webapi_port><cpu_time>2"
                          "</cpu_time><elapsed_time>1</elapsed_time></vbox_checkpoint>"));
  VBOX_CHECKPOINT checkpoint;
  ASSERT_EQ(0, parse_quietly(checkpoint));
  EXPECT_EQ(1, checkpoint.elapsed_time);
  EXPECT_EQ(2, checkpoint.cpu_time);
  EXPECT_EQ(3, checkpoint.webapi_port);
  EXPECT_EQ(4, checkpoint.remote_desktop_port);

  // The same object is parsed into again: cpu_time has no readable number and elapsed_time is
  // absent, so both must still hold the 2 and 1 of the first document.
  ASSERT_TRUE(slot_.write("vbox_checkpoint.xml",
                          "<vbox_checkpoint><cpu_time>lots</cpu_time><extra/></vbox_checkpoint>"));
  ASSERT_EQ(0, parse_quietly(checkpoint));
  EXPECT_EQ(2, checkpoint.cpu_time);
  EXPECT_EQ(1, checkpoint.elapsed_time);
  // An element whose value cannot be read is reported by its start and end tags, yet parse still
  // returns 0.
  EXPECT_NE(std::string::npos, log_.find("VBOX_CHECKPOINT::parse(): unexpected text cpu_time\n"));
  EXPECT_NE(std::string::npos, log_.find("VBOX_CHECKPOINT::parse(): unexpected text /cpu_time\n"));
  EXPECT_NE(std::string::npos, log_.find("VBOX_CHECKPOINT::parse(): unexpected text extra/\n"));
}

TEST_F(VboxCheckpointTest, ParseFailures) {
  VBOX_CHECKPOINT checkpoint;
  // Nothing has been stored in this slot yet, which is the silent first-run case.
  EXPECT_EQ(-108, parse_quietly(checkpoint));
  EXPECT_EQ("", log_);
  // An empty file, one cut off inside a tag, and a well-formed one with the wrong root give the
  // same code.
  for (const char* document :
       {"", "<vbox_checkpoint>\n    <elapsed_time>1.500000</elapsed_time>\n    <cpu_ti",
        "<checkpoint></checkpoint>"}) {
    SCOPED_TRACE(document);
    ASSERT_TRUE(slot_.write("vbox_checkpoint.xml", document));
    EXPECT_EQ(-112, parse_quietly(checkpoint));
  }
}

// A checkpoint edited by hand, or written by a program gone wrong, must not be reported to the
// client or announced (http://localhost:-7): it counts as absent, and says so.
TEST_F(VboxCheckpointTest, LoadRefusesValuesNoRunCanHave) {
  // Each refused case has one bad value, most beside a good one that must be cleared with it. The
  // nan case matters because NaN compares false with both limits, so a test for "below 0 or above
  // the maximum" alone would let it through.
  struct CASE {
    const char* name;
    const char* elements;
    bool taken;
  } cases[] = {
      {"in range", "<elapsed_time>600</elapsed_time><cpu_time>0</cpu_time><webapi_port>65535</webapi_port>"
                   "<remote_desktop_port>0</remote_desktop_port>", true},
      {"not a number", "<elapsed_time>600</elapsed_time><cpu_time>nan</cpu_time>", false},
      {"infinite", "<elapsed_time>inf</elapsed_time><cpu_time>30</cpu_time>", false},
      {"negative", "<elapsed_time>-5</elapsed_time><cpu_time>30</cpu_time>", false},
      {"huge", "<elapsed_time>600</elapsed_time><cpu_time>1e300</cpu_time>", false},
      {"port below 0", "<cpu_time>30</cpu_time><webapi_port>-7</webapi_port>", false},
      {"port above 65535", "<cpu_time>30</cpu_time><remote_desktop_port>70000</remote_desktop_port>", false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(slot_.write("vbox_checkpoint.xml", std::string("<vbox_checkpoint>") + c.elements + "</vbox_checkpoint>"));
    // A new object for each case, so the zeros expected below cannot be mixed up with values of an
    // earlier one.
    VBOX_CHECKPOINT checkpoint;
    testing::internal::CaptureStderr();
    int rc = checkpoint.load();
    std::string log = testing::internal::GetCapturedStderr();
    if (c.taken) {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(600, checkpoint.elapsed_time);
      EXPECT_EQ(65535, checkpoint.webapi_port);
      EXPECT_EQ("", log);
    } else {
      EXPECT_EQ(-112, rc);
      EXPECT_NE(std::string::npos, log.find("ERROR: vbox_checkpoint.xml holds values no run can have")) << log;
      EXPECT_EQ(0, checkpoint.elapsed_time);
      EXPECT_EQ(0, checkpoint.cpu_time);
      EXPECT_EQ(0, checkpoint.webapi_port);
      EXPECT_EQ(0, checkpoint.remote_desktop_port);
    }
  }

  // One that cannot be read at all is said to be so; a missing one is a first run.
  ASSERT_TRUE(slot_.write("vbox_checkpoint.xml", "<vbox_checkpoint>\n    <elapsed_time>1.5</elapsed_time>\n    <cpu_ti"));
  // The 1.5 stands complete before the cut, so an elapsed_time of 0 afterwards shows that load
  // drops a partial read.
  VBOX_CHECKPOINT cut;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-112, cut.load());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("ERROR: vbox_checkpoint.xml cannot be read"));
  EXPECT_EQ(0, cut.elapsed_time);
  ASSERT_EQ(0, remove("vbox_checkpoint.xml"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(-108, cut.load());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(VboxCheckpointTest, SnapshotNameIsKeptBesideTheCheckpoint) {
  VBOX_CHECKPOINT checkpoint;
  checkpoint.snapshot_name = "vorna_60";
  ASSERT_EQ(0, checkpoint.store_times(60.4, 30));
  EXPECT_EQ("<vbox_snapshot>\n    <name>vorna_60</name>\n</vbox_snapshot>\n", read("vbox_snapshot.xml"));
  EXPECT_EQ(std::string::npos, read("vbox_checkpoint.xml").find("vorna_60")) << "the checkpoint's format stays";
  VBOX_CHECKPOINT restored;
  ASSERT_EQ(0, parse_quietly(restored));
  EXPECT_EQ("vorna_60", restored.snapshot_name);

  // Killed between the two: the name is newer than the times, which the snapshot holds at least.
  install_checkpoint_replace_hook([](const char* name) { return std::string(name) != "vbox_checkpoint.xml"; });
  checkpoint.snapshot_name = "vorna_90";
  // The name's file is already replaced when the hook stops the checkpoint, so vorna_90 now stands
  // beside the times stored for vorna_60: cpu_time reads 30, not 45.
  EXPECT_NE(0, checkpoint.store_times(90, 45));
  install_checkpoint_replace_hook(nullptr);
  ASSERT_EQ(0, parse_quietly(restored));
  EXPECT_EQ("vorna_90", restored.snapshot_name);
  EXPECT_EQ(30, restored.cpu_time);

  // No snapshot (checkpoints switched off, or a restore that brought none back): no name.
  checkpoint.snapshot_name.clear();
  ASSERT_EQ(0, checkpoint.store_times(0, 0));
  EXPECT_EQ("<missing>", read("vbox_snapshot.xml"));
  // parse leaves absent fields as they were, so restored, which still holds vorna_90, could not
  // show that the name is gone.
  VBOX_CHECKPOINT fresh;
  ASSERT_EQ(0, parse_quietly(fresh));
  EXPECT_EQ("", fresh.snapshot_name);
}

TEST_F(VboxCheckpointTest, StoreInterruptedBeforeItsRenameKeepsThePreviousCheckpoint) {
  VBOX_CHECKPOINT checkpoint;
  ASSERT_EQ(0, checkpoint.store_times(100, 50));
  std::string previous = read("vbox_checkpoint.xml");

  // A lambda that becomes a plain function pointer cannot capture, so the record has to be static;
  // it is cleared because it would outlive one run of the test.
  static std::string abandoned;
  abandoned.clear();
  install_checkpoint_replace_hook([](const char* name) {
    abandoned += name;
    return false;
  });
  EXPECT_NE(0, checkpoint.store_times(200, 150));
  // One name means one replacement was tried: there is no snapshot name to write, and the port
  // files exist since the first store.
  EXPECT_EQ("vbox_checkpoint.xml", abandoned);
  EXPECT_EQ(previous, read("vbox_checkpoint.xml"));
  // The new content was complete on disk, only not yet in place.
  EXPECT_NE(std::string::npos, read("vbox_checkpoint.xml.tmp").find("<elapsed_time>200.000000<"));
  VBOX_CHECKPOINT restored;
  ASSERT_EQ(0, parse_quietly(restored));
  EXPECT_EQ(100, restored.elapsed_time);
  EXPECT_EQ(50, restored.cpu_time);

  // A leftover temporary file does not stand in the way of the next store.
  install_checkpoint_replace_hook(nullptr);
  ASSERT_EQ(0, checkpoint.store_times(300, 250));
  ASSERT_EQ(0, parse_quietly(restored));
  EXPECT_EQ(300, restored.elapsed_time);
  EXPECT_EQ("<missing>", read("vbox_checkpoint.xml.tmp"));
}

TEST_F(VboxCheckpointTest, StoreTellsTheCheckpointsOwnResultFromThePortFiles) {
  // A port file that cannot be written does not make the checkpoint itself fail.
  ASSERT_TRUE(slot_.write("vbox_webapi.xml.tmp/keep", ""));
  VBOX_CHECKPOINT checkpoint;
  // A starting value that is neither 0 nor an expected error, so the 0 below must have been
  // written by store.
  int file_result = 99;
  // vbox_webapi.xml.tmp is a directory here, so the temporary file of that name cannot be opened.
  // That gives the overall -108, while the checkpoint is already in place.
  EXPECT_EQ(-108, checkpoint.store_times(10, 5, &file_result));
  EXPECT_EQ(0, file_result);
  VBOX_CHECKPOINT restored;
  ASSERT_EQ(0, parse_quietly(restored));
  EXPECT_EQ(5, restored.cpu_time);

  // The web API port file still cannot be written, but the checkpoint comes before it, so its -109
  // is the first failure and the one returned.
  install_checkpoint_replace_hook([](const char* name) { return strcmp(name, "vbox_checkpoint.xml") != 0; });
  EXPECT_EQ(-109, checkpoint.store_times(20, 15, &file_result));
  install_checkpoint_replace_hook(nullptr);
  EXPECT_EQ(-109, file_result);
}

}  // namespace
