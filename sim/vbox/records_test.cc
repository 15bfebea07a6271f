// The stand-in's parsers: state records, journal quoting, settings, fault rules, guest scripts.
#include <gtest/gtest.h>

#include "sim/vbox/guest_script.h"
#include "sim/vbox/host_settings.h"
#include "sim/vbox/machine.h"
#include "sim/vbox/text_record.h"

namespace simvbox {
namespace {

// The list holds what a text format could mistake for a separator, a quote or an escape. The empty
// first element checks that a field of no length is kept, not dropped.
TEST(RecordsTest, FieldsAndArgumentsSurviveAnyByte) {
  const std::vector<std::string> awkward{"",           "plain", "two words", "tab\there", "line\nfeed", "back\\slash",
                                         "\"quoted\"", "it's",  "ünïcode",   "%s %d"};
  EXPECT_EQ(awkward, split_fields(join_fields(awkward)));
  std::string line = journal_line(awkward);
  // SIM_HOME::journal splits the journal file into lines before it parses them, so a raw newline
  // in an argument would turn one command into two entries.
  EXPECT_EQ(std::string::npos, line.find('\n'));
  EXPECT_EQ(awkward, parse_arguments(line));
  // Plain words stay bare. The argument with a space needs quotes to remain one argument, and the
  // empty one needs them to be there at all.
  EXPECT_EQ("-q showvminfo \"my vm\" --machinereadable \"\"",
            journal_line({"-q", "showvminfo", "my vm", "--machinereadable", ""}));
}

// The two machines are compared through their serialized texts, so a new MACHINE field is covered
// here only once serialize_machine writes it.
TEST(RecordsTest, MachineRoundTripsThroughItsSettingsText) {
  MACHINE m;
  m.uuid = new_uuid();
  m.name = "job\twith tab";
  m.options["memory"] = "512";
  m.options["description"] = "line one\nline two";
  m.natpf.push_back("tcp_8080_80,tcp,127.0.0.1,8080,,80");
  m.controllers.push_back({"Hard Disk Controller", "sata", "IntelAhci", 3, false, true});
  m.attachments.push_back({"Hard Disk Controller", 0, 0, "hdd", new_uuid(), "/slot/disk.vdi"});
  m.bandwidth_groups.push_back({"job_net", "Network", 1099511627776.0});
  m.shared_folders.push_back({"shared", "/slot/shared", false});
  m.snapshots.push_back({new_uuid(), "", "vorna_60", "", iso_time_now(), true, {3, 0.25}});
  // new_uuid gives a fresh value on each call, so the id is copied from the stored snapshot
  // instead of being made again.
  m.current_snapshot = m.snapshots[0].uuid;
  m.state = "saved";
  m.position = {4, 1.5};
  MACHINE back;
  ASSERT_TRUE(parse_machine(serialize_machine(m), back));
  EXPECT_EQ(serialize_machine(m), serialize_machine(back));
  EXPECT_EQ("line one\nline two", back.option("description"));
  EXPECT_EQ("100", back.option("cpuexecutioncap")) << "unset options read as their defaults";
  EXPECT_EQ(3, back.snapshots[0].position.line);
  EXPECT_FALSE(parse_machine("not a settings file\n", back));
  EXPECT_NE(new_uuid(), new_uuid());
}

TEST(RecordsTest, FaultRules) {
  struct CASE {
    std::string text;
    bool valid;
    long times;
    std::string action, value, pattern;
  };
  // A rule reads as count, action, optional value, colon, pattern, and "always" becomes a count of
  // -1. The refused rows are a delay that is no number, a code without its value, a count of zero,
  // an unknown action and a missing colon.
  const CASE cases[] = {
      {"2 code VBOX_E_INVALID_OBJECT_STATE : modifyvm job *", true, 2, "code", "VBOX_E_INVALID_OBJECT_STATE",
       "modifyvm job *"},
      {"always stuck : controlvm * poweroff", true, -1, "stuck", "", "controlvm * poweroff"},
      {"1 delay 0.5 : list hostinfo", true, 1, "delay", "0.5", "list hostinfo"},
      {"1 delay soon : list hostinfo", false, 0, "", "", ""},
      {"1 code : startvm *", false, 0, "", "", ""},
      {"0 empty : list *", false, 0, "", "", ""},
      {"1 explode : list *", false, 0, "", "", ""},
      {"1 empty list hostinfo", false, 0, "", "", ""},
  };
  for (const CASE& c : cases) {
    FAULT_RULE rule;
    std::string problem;
    ASSERT_EQ(c.valid, parse_fault_rule(c.text, rule, problem)) << c.text;
    // A refused rule has to explain itself in problem. Its other columns are only fillers and are
    // not compared.
    if (!c.valid) {
      EXPECT_FALSE(problem.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(c.times, rule.times) << c.text;
    EXPECT_EQ(c.action, rule.action) << c.text;
    EXPECT_EQ(c.value, rule.value) << c.text;
    EXPECT_EQ(c.pattern, rule.pattern) << c.text;
  }
  FAULT_RULE rule;
  std::string problem;
  ASSERT_TRUE(parse_fault_rule("1 empty : controlvm * poweroff", rule, problem));
  // The star spans the space in "my vm", so a machine name of several words still matches, while
  // the last word has to be the one in the pattern.
  EXPECT_TRUE(fault_matches(rule, "controlvm my vm poweroff"));
  EXPECT_FALSE(fault_matches(rule, "controlvm my vm pause"));
}

TEST(RecordsTest, SettingsAndVersions) {
  // Two lines are bad: "nonsense" has no equals sign, and -1 is refused for boot_seconds. Each
  // adds one problem, and the earlier 0.5 stays in force.
  HOST_SETTINGS s = parse_settings(
      "# host\nversion = 6.1.38_Ubuntur153438\nbridged_interfaces = eth1, eth2\n"
      "boot_seconds = 0.5\nfault = 1 rpc : list *\nnonsense\nboot_seconds = -1\n");
  EXPECT_EQ("6.1.38_Ubuntur153438", s.version);
  EXPECT_EQ((std::vector<std::string>{"eth1", "eth2"}), s.bridged_interfaces);
  EXPECT_EQ(0.5, s.boot_seconds);
  ASSERT_EQ(1u, s.faults.size());
  EXPECT_EQ(2u, s.problems.size());
  struct CASE {
    std::string text;
    int major, minor, release;
    std::string tag, revision;
  };
  // The revision is the digits after the final r, and whatever lies between the release and that r
  // is the tag. So "_Ubuntur153438" splits into "_Ubuntu" and "153438", and a tag may itself end
  // in a digit, as "_BETA1" does. Both parts may be absent.
  const CASE versions[] = {
      {"7.0.14r161095", 7, 0, 14, "", "161095"},
      {"6.1.38_Ubuntur153438", 6, 1, 38, "_Ubuntu", "153438"},
      {"5.0.0_BETA1r99371", 5, 0, 0, "_BETA1", "99371"},
      {"4.2.6", 4, 2, 6, "", ""},
  };
  for (const CASE& c : versions) {
    VERSION_INFO v;
    ASSERT_TRUE(parse_version(c.text, v)) << c.text;
    EXPECT_EQ(c.major, v.major);
    EXPECT_EQ(c.minor, v.minor);
    EXPECT_EQ(c.release, v.release);
    EXPECT_EQ(c.tag, v.tag) << c.text;
    EXPECT_EQ(c.revision, v.revision) << c.text;
  }
  VERSION_INFO v;
  EXPECT_FALSE(parse_version("7.0", v));
  ASSERT_TRUE(parse_version("7.0.16r1", v));
  EXPECT_TRUE(version_at_least(v, 7, 0, 16));
  EXPECT_FALSE(version_at_least(v, 7, 0, 17));
  // The major number decides first: 7.0.16 is at least 6.9.99 although its minor and release
  // numbers are smaller.
  EXPECT_TRUE(version_at_least(v, 6, 9, 99));
}

TEST(RecordsTest, GuestScripts) {
  // The marker counts only on the first line, and a carriage return after it is accepted.
  EXPECT_TRUE(is_guest_script("#!tarvane-sim-guest\r\nsleep 1\n"));
  EXPECT_FALSE(is_guest_script("sleep 1\n#!tarvane-sim-guest\n"));
  // Five commands are good and four are bad: sleep without a number, append to an absolute path,
  // append to a path that climbs out through "..", and an unknown crash mode. A bad line is
  // reported and left out, and parsing goes on.
  GUEST_SCRIPT script = parse_guest_script(
      "#!tarvane-sim-guest\n"
      "# comment\n"
      "\n"
      "  sleep 1.5\n"
      "write out/result.txt a\\tb\\n\n"
      "log 100% done %n\n"
      "floppy ctx.txt\n"
      "crash gurumeditation\n"
      "sleep\n"
      "append /etc/passwd x\n"
      "append a/../../b x\n"
      "crash softly\n");
  ASSERT_EQ(5u, script.commands.size());
  EXPECT_EQ("sleep", script.commands[0].verb);
  EXPECT_EQ(1.5, script.commands[0].number);
  EXPECT_EQ(4, script.commands[0].line_number);
  EXPECT_EQ("out/result.txt", script.commands[1].file);
  // The script holds a backslash and a letter here, which the parser turns into a real tab and
  // newline.
  EXPECT_EQ("a\tb\n", script.commands[1].text);
  EXPECT_EQ("100% done %n", script.commands[2].text);
  EXPECT_EQ(30, script.commands[3].number) << "floppy waits 30 guest seconds unless told";
  EXPECT_EQ("gurumeditation", script.commands[4].mode);
  ASSERT_EQ(4u, script.problems.size());
  EXPECT_EQ("line 9: sleep needs a number, not ''", script.problems[0]);
  EXPECT_FALSE(is_safe_shared_name(""));
  EXPECT_FALSE(is_safe_shared_name("a//b"));
  EXPECT_TRUE(is_safe_shared_name("sub/file.txt"));
  // The explicit length 7 keeps the NUL and what follows it in the argument. The text has to end
  // before that NUL.
  EXPECT_EQ("abc", floppy_area_text(std::string("abc\0def", 7)));
}

}  // namespace
}  // namespace simvbox
