/*
 * Feeds small job documents to VBOX_JOB::parse and compares the return code, the fields and the
 * logged messages. The fixture writes the text as vbox_job.xml, parses it into one shared job_ and
 * turns the captured stderr into a list of messages. Since parse adds to what job_ already holds,
 * table-driven tests clear it before each case, while others rely on the values staying. Port
 * rules are reduced to a small comparable struct, so whole lists can be checked at once.
 */
#include "job/vbox_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <string>
#include <vector>

#include "job/slot_test_support.h"

namespace {

class VboxJobTest : public SLOT_TEST {
 protected:
  // Parses document as vbox_job.xml; the wrapper log's messages, prefixes removed, go to log_.
  int parse(const std::string& document) {
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns int.
    EXPECT_TRUE(slot_.write("vbox_job.xml", document));
    return parse_file();
  }
  // Parses whatever vbox_job.xml is in place, or none, without clearing job_. log_ is rebuilt on
  // each call and holds the messages of this parse alone.
  int parse_file() {
    testing::internal::CaptureStderr();
    int result = job_.parse();
    std::string errors = testing::internal::GetCapturedStderr();
    log_.clear();
    size_t start = 0;
    // Cuts the captured text at each newline; text after the last newline would be left out.
    for (size_t end; (end = errors.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = errors.substr(start, end - start);
      // The first "): " ends the log prefix, and the 3 skips those characters. Later matches stay,
      // which is why the expected messages still begin with "VBOX_JOB::parse(): ". A line without
      // the mark is kept whole.
      size_t message = line.find("): ");
      log_.push_back(message == std::string::npos ? line : line.substr(message + 3));
    }
    return result;
  }

  VBOX_JOB job_;
  std::vector<std::string> log_;
};

// Expects the values set by clear, including the few that are not zero or empty. A new member of
// VBOX_JOB needs a check here as well.
void expect_defaults(const VBOX_JOB& job) {
  EXPECT_EQ("", job.os_name);
  EXPECT_EQ("ide", job.vm_disk_controller_type);
  EXPECT_EQ("PIIX4", job.vm_disk_controller_model);
  EXPECT_EQ(0, job.memory_size_mb);
  EXPECT_EQ(600, job.minimum_checkpoint_interval);
  EXPECT_EQ(0, job.job_duration);
  EXPECT_EQ(0, job.guest_silence_limit);
  // The flags are joined with or, so a single one left on fails the check.
  EXPECT_FALSE(job.enable_network || job.enable_mirel_dataformat || job.enable_isocontextualization ||
               job.enable_cache_disk || job.network_bridged_mode || job.enable_shared_directory ||
               job.enable_floppyio || job.enable_remotedesktop || job.enable_pexo ||
               job.enable_graphics_support || job.enable_vm_savestate_usage ||
               job.disable_automatic_checkpoints);
  EXPECT_EQ(0, job.pf_guest_port);
  EXPECT_EQ(0, job.pf_host_port);
  EXPECT_TRUE(job.port_forward.empty() && job.copy_to_shared.empty() &&
              job.trickle_trigger_file.empty() && job.intermediate_upload_file.empty());
  EXPECT_EQ("", job.fraction_done_filename);
  EXPECT_EQ("", job.completion_trigger_file);
  EXPECT_EQ("", job.temporary_exit_trigger_file);
}

TEST_F(VboxJobTest, RootAloneGivesTheDefaults) {
  EXPECT_EQ(0, parse("<vbox_job></vbox_job>"));
  expect_defaults(job_);
  EXPECT_TRUE(log_.empty());
}

// Changes a string, a flag, a list and a number whose default is not 0, so that clear has
// something of each kind to undo.
TEST_F(VboxJobTest, ClearRestoresTheDefaults) {
  ASSERT_EQ(0, parse("<vbox_job><os_name>Linux26</os_name><enable_network/>"
                     "<copy_to_shared>a</copy_to_shared><minimum_checkpoint_interval>5"
                     "</minimum_checkpoint_interval></vbox_job>"));
  job_.clear();
  expect_defaults(job_);
}

TEST_F(VboxJobTest, ReadsEveryElementKind) {
  // One document with the accepted spellings side by side: a declaration, a comment, a root with
  // an attribute, flags as 1, 0x1 or an empty element, padded and non-decimal numbers, an entity
  // and a CDATA section.
  EXPECT_EQ(0, parse(R"(<?xml version="1.0"?>
<!-- a job -->
<vbox_job version="2">
  <os_name>Linux26_64</os_name>
  <vm_disk_controller_type>sata</vm_disk_controller_type>
  <vm_disk_controller_model>IntelAhci</vm_disk_controller_model>
  <memory_size_mb> 2048 </memory_size_mb>
  <job_duration>86400</job_duration>
  <minimum_checkpoint_interval>0x3c</minimum_checkpoint_interval>
  <guest_silence_limit>900</guest_silence_limit>
  <fraction_done_filename>progress &amp; more</fraction_done_filename>
  <enable_mirel_dataformat>1</enable_mirel_dataformat>
  <enable_network/>
  <network_bridged_mode />
  <enable_shared_directory>1</enable_shared_directory>
  <enable_floppyio>0x1</enable_floppyio>
  <enable_cache_disk>1</enable_cache_disk>
  <enable_isocontextualization>1</enable_isocontextualization>
  <enable_remotedesktop>1</enable_remotedesktop>
  <enable_pexo>1</enable_pexo>
  <enable_graphics_support>1</enable_graphics_support>
  <enable_vm_savestate_usage>1</enable_vm_savestate_usage>
  <disable_automatic_checkpoints>0</disable_automatic_checkpoints>
  <pf_guest_port>0x50</pf_guest_port>
  <pf_host_port>010</pf_host_port>
  <completion_trigger_file>first</completion_trigger_file>
  <completion_trigger_file>done</completion_trigger_file>
  <temporary_exit_trigger_file><![CDATA[later&amp;]]></temporary_exit_trigger_file>
</vbox_job>
)"));
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(log_.empty()) << log_.front();
  EXPECT_EQ("Linux26_64", job_.os_name);
  EXPECT_EQ("sata", job_.vm_disk_controller_type);
  EXPECT_EQ("IntelAhci", job_.vm_disk_controller_model);
  EXPECT_EQ(2048, job_.memory_size_mb);
  EXPECT_EQ(86400, job_.job_duration);
  // Written as 0x3c, which is 3 * 16 + 12 = 60.
  EXPECT_EQ(60, job_.minimum_checkpoint_interval);
  EXPECT_EQ(900, job_.guest_silence_limit);
  EXPECT_EQ("progress & more", job_.fraction_done_filename);
  EXPECT_TRUE(job_.enable_mirel_dataformat && job_.enable_network && job_.network_bridged_mode &&
              job_.enable_shared_directory && job_.enable_floppyio && job_.enable_cache_disk &&
              job_.enable_isocontextualization && job_.enable_remotedesktop && job_.enable_pexo &&
              job_.enable_graphics_support && job_.enable_vm_savestate_usage);
  EXPECT_FALSE(job_.disable_automatic_checkpoints);
  // Written as 0x50, which is 5 * 16 = 80.
  EXPECT_EQ(80, job_.pf_guest_port);
  // Written as 010; the leading zero makes it octal, so it is 8 and not 10.
  EXPECT_EQ(8, job_.pf_host_port);
  // The element appears twice and the later value replaces the first.
  EXPECT_EQ("done", job_.completion_trigger_file);
  // Inside CDATA the entity is left as written, unlike the &amp; in fraction_done_filename, which
  // became a plain ampersand.
  EXPECT_EQ("later&amp;", job_.temporary_exit_trigger_file);
}

TEST_F(VboxJobTest, ListsKeepFileOrderAndGrowAcrossParses) {
  const char* document = R"(<vbox_job>
  <copy_to_shared>a.txt</copy_to_shared>
  <copy_to_shared>b.txt</copy_to_shared>
  <trickle_trigger_file>trickle.xml</trickle_trigger_file>
  <intermediate_upload_file>part1</intermediate_upload_file>
  <intermediate_upload_file/>
  <copy_to_shared/>
</vbox_job>)";
  ASSERT_EQ(0, parse(document));
  // The empty element at the end of the document counts as an entry, and the other elements in
  // between do not disturb the order.
  EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt", ""}), job_.copy_to_shared);
  EXPECT_EQ((std::vector<std::string>{"trickle.xml"}), job_.trickle_trigger_file);
  ASSERT_EQ(2u, job_.intermediate_upload_file.size());
  EXPECT_EQ("part1", job_.intermediate_upload_file[0].file_name);
  EXPECT_FALSE(job_.intermediate_upload_file[0].upload_started);
  EXPECT_FALSE(job_.intermediate_upload_file[0].upload_finished);
  EXPECT_EQ("", job_.intermediate_upload_file[1].file_name);

  // Reads the same file again without clearing, so the three shared files become six and the two
  // upload files four.
  ASSERT_EQ(0, parse_file());
  EXPECT_EQ(6u, job_.copy_to_shared.size());
  EXPECT_EQ(4u, job_.intermediate_upload_file.size());
}

// The parts of a forwarding rule that differ between cases, kept small so the tables below can
// list expected rules as literals.
struct RULE {
  int host, guest;
  bool remote;
};

// Also checks that no rule in the list still carries a port count, since expansion sets it to 0
// and a rule without a count has 0 already.
std::vector<RULE> rules_of(const VBOX_JOB& job) {
  std::vector<RULE> rules;
  for (const auto& r : job.port_forward) {
    EXPECT_EQ(0, r.nports);
    rules.push_back({r.host_port, r.guest_port, r.is_remote});
  }
  return rules;
}

// Comparing two vectors of RULE needs this operator, and it is found because it lives in the same
// namespace as RULE.
bool operator==(const RULE& a, const RULE& b) {
  return a.host == b.host && a.guest == b.guest && a.remote == b.remote;
}

TEST_F(VboxJobTest, PortForwardsExpandOverTheirPortCount) {
  // Each case is the inside of one port_forward element, with the rules and the messages expected
  // from it. The limits are tried at both ends: 65534 with 3 ports would reach 65536, and -5 lies
  // below the range. The count of 2147483647 has to be refused before expansion, as looping over
  // it would fill the list. An unknown child such as colour is logged in three parts but does not
  // spoil the rule.
  struct {
    const char* body;
    std::vector<RULE> rules;
    std::vector<std::string> log;
  } cases[] = {
      {"<host_port>100</host_port><guest_port>80</guest_port><nports>3</nports>",
       {{100, 80, false}, {101, 81, false}, {102, 82, false}},
       {}},
      {"<is_remote/><host_port>8080</host_port><guest_port>80</guest_port>", {{8080, 80, true}}, {}},
      {"<nports>0</nports><guest_port>22</guest_port><host_port>2222</host_port><is_remote>0</is_remote>",
       {{2222, 22, false}},
       {}},
      {"<host_port>100</host_port><guest_port>80</guest_port><nports>-1</nports>",
       {},
       {"VBOX_JOB::parse(): port forward 100 to 80 with -1 ports dropped"}},
      {"<guest_port>80</guest_port>", {}, {"VBOX_PORT_FORWARD::parse(): unspecified host port"}},
      {"<host_port>80</host_port>", {}, {"VBOX_PORT_FORWARD::parse(): unspecified guest port"}},
      {"<host_port>65534</host_port><guest_port>80</guest_port><nports>3</nports>",
       {},
       {"VBOX_JOB::parse(): port forward 65534 to 80 with 3 ports is outside 1-65535; dropped"}},
      {"<host_port>1000</host_port><guest_port>80</guest_port><nports>2147483647</nports>",
       {},
       {"VBOX_JOB::parse(): port forward 1000 to 80 with 2147483647 ports is outside 1-65535; "
        "dropped"}},
      {"<host_port>70000</host_port><guest_port>80</guest_port>",
       {},
       {"VBOX_JOB::parse(): port forward 70000 to 80 with 0 ports is outside 1-65535; dropped"}},
      {"<host_port>-5</host_port><guest_port>80</guest_port>",
       {},
       {"VBOX_JOB::parse(): port forward -5 to 80 with 0 ports is outside 1-65535; dropped"}},
      {"<host_port>81</host_port><guest_port>80</guest_port><colour>red</colour>",
       {{81, 80, false}},
       {"VBOX_PORT_FORWARD::parse(): unexpected text colour",
        "VBOX_PORT_FORWARD::parse(): unexpected text red",
        "VBOX_PORT_FORWARD::parse(): unexpected text /colour"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Port rules would otherwise pile up from case to case.
    job_.clear();
    // The result is 0 even where the rule is dropped: a bad rule costs that rule and not the whole
    // job.
    ASSERT_EQ(0, parse(std::string("<vbox_job><port_forward>") + c.body +
                       "</port_forward></vbox_job>"));
    EXPECT_EQ(c.rules, rules_of(job_));
    EXPECT_EQ(c.log, log_);
  }
}

TEST_F(VboxJobTest, PortForwardCutOffByTheEndOfTheFile) {
  // Both ports are given, but neither end tag follows, so the rule is not used and the job as a
  // whole is a syntax error.
  EXPECT_EQ(-112, parse("<vbox_job><port_forward><host_port>1</host_port><guest_port>2</guest_port>"));
  EXPECT_TRUE(job_.port_forward.empty());
}

TEST_F(VboxJobTest, StrayItemsAreLoggedAndParsingGoesOn) {
  // In each case something cannot be used, and the log must name it. 4294967296 is 2 to the power
  // of 32 and would wrap to 0 in 32 bits, the same as the default, so it is the log that shows the
  // number was refused. 2048MB is refused as a whole instead of being read as 2048. Element names
  // are case-sensitive, so Enable_Network is unknown.
  struct {
    const char* body;
    std::vector<std::string> log;
  } cases[] = {
      // The failed take consumed the word, so only its two tags remain to be reported.
      {"<enable_network>yes</enable_network>",
       {"VBOX_JOB::parse(): unexpected text enable_network",
        "VBOX_JOB::parse(): unexpected text /enable_network"}},
      {"<foo>bar</foo>",
       {"VBOX_JOB::parse(): unexpected text foo", "VBOX_JOB::parse(): unexpected text bar",
        "VBOX_JOB::parse(): unexpected text /foo"}},
      {"loose text", {"VBOX_JOB::parse(): unexpected text loose text"}},
      {"<pf_host_port>4294967296</pf_host_port>",
       {"VBOX_JOB::parse(): unexpected text pf_host_port",
        "VBOX_JOB::parse(): unexpected text /pf_host_port"}},
      {"<memory_size_mb>2048MB</memory_size_mb>",
       {"VBOX_JOB::parse(): unexpected text memory_size_mb",
        "VBOX_JOB::parse(): unexpected text /memory_size_mb"}},
      {"<port_forward url=\"http/x\"/>", {"VBOX_JOB::parse(): unexpected text port_forward//"}},
      {"<Enable_Network/>", {"VBOX_JOB::parse(): unexpected text Enable_Network/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    job_.clear();
    // The os_name behind the stray item shows that the reader finds its place again, and the stray
    // item does not change the result of 0.
    ASSERT_EQ(0, parse(std::string("<vbox_job>") + c.body + "<os_name>after</os_name></vbox_job>"));
    EXPECT_EQ(c.log, log_);
    EXPECT_EQ("after", job_.os_name);
    // None of the refused values may reach its field, so these hold for every case in the table.
    EXPECT_FALSE(job_.enable_network);
    EXPECT_EQ(0, job_.pf_host_port);
    EXPECT_EQ(0, job_.memory_size_mb);
    EXPECT_TRUE(job_.port_forward.empty());
  }
}

TEST_F(VboxJobTest, SyntaxErrors) {
  // No content, a wrong root, a root closed at once, bare text, a missing end tag and an end tag
  // cut short. An empty root element in the short form is not accepted, unlike the start and end
  // tag pair with nothing between.
  for (const char* document :
       {"", "<job></job>", "<vbox_job/>", "text", "<vbox_job><os_name>x</os_name>",
        "<vbox_job><os_name>x</os_name></vbox_j"}) {
    SCOPED_TRACE(document);
    // job_ is not cleared between documents, so the os_name read from the last two is still there
    // after the loop.
    EXPECT_EQ(-112, parse(document));
  }
  // What came before the cut is kept.
  EXPECT_EQ("x", job_.os_name);
}

TEST_F(VboxJobTest, MissingFile) {
  // This test writes no file, so opening fails and the one message names the path that was tried.
  EXPECT_EQ(-108, parse_file());
  EXPECT_EQ((std::vector<std::string>{"VBOX_JOB::parse(): can't open job file vbox_job.xml"}), log_);
}

TEST_F(VboxJobTest, FollowsASoftLinkFile) {
  // The real description goes into a subdirectory, so it can be found only by following the link.
  ASSERT_EQ(0, mkdir("project", 0700));
  ASSERT_TRUE(slot_.write("project/real_job.xml", "<vbox_job><os_name>linked</os_name></vbox_job>"));
  // Here vbox_job.xml holds nothing but the link; the path in it is relative to the working
  // directory.
  EXPECT_EQ(0, parse("<soft_link>project/real_job.xml</soft_link>\n"));
  EXPECT_EQ("linked", job_.os_name);

  // A link to a file that does not exist gives the same code as a missing job file, but the
  // message names the target, which tells a maintainer where to look.
  EXPECT_EQ(-108, parse("<soft_link>project/gone.xml</soft_link>\n"));
  EXPECT_EQ((std::vector<std::string>{"VBOX_JOB::parse(): can't open job file project/gone.xml"}),
            log_);
}

}  // namespace
