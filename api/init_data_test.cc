/*
 * Checks how an init_data.xml document becomes a TASK_INIT_DATA record, and how the runtime loads
 * that file from its working directory. The parser cases push a string through parse_text, which
 * hands back the result code and the printed messages, and then compare fields of the record; one
 * fixture document serves the complete read, the truncation cases and the copy cases. The runtime
 * cases move the process into a temporary directory, write the file there, reload it and look at a
 * copy of the runtime's record. Both the capture of standard error and the working directory
 * belong to the whole process, so these cases must not run at the same time inside one process.
 */
#include "api/init_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/coproc_test_reader.h"

namespace {

// An unreadable fixture simply yields no characters, so the emptiness check is what reports a
// wrong data directory. It has to be a non-fatal check because the fatal kind cannot be used in a
// function that returns a value; the caller carries on with an empty string.
std::string fixture_text() {
  std::ifstream in(RECORDS_TESTDATA_DIR "/init_data.xml");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << "fixture " RECORDS_TESTDATA_DIR "/init_data.xml";
  return text.str();
}

// Parses text as a whole init_data.xml; the standard error output goes to messages.
int parse_text(const std::string& text, TASK_INIT_DATA& record, std::string* messages = nullptr) {
  READER_ON_TEXT input(text);
  // The framework holds one capture of standard error at a time, so each start needs its fetch
  // before the next start. That is why the text is fetched even when the caller passed no messages
  // pointer.
  testing::internal::CaptureStderr();
  int result = parse_init_data_file(input.file, record);
  std::string printed = testing::internal::GetCapturedStderr();
  if (messages) *messages = printed;
  return result;
}

// Lists the values of a cleared record, several of which are not zero: one coprocessor entry,
// proxy port 80, a CPU limit of 100 and -1 for the two GPU indexes. fraction_done_end is left to
// the callers because it differs between them: 0 after clear(), but 1 after a successful parse of
// a document that does not give it.
void expect_cleared(const TASK_INIT_DATA& r) {
  EXPECT_EQ(0, r.major_version);
  EXPECT_EQ(0, r.app_version);
  EXPECT_STREQ("", r.app_name);
  EXPECT_FALSE(r.project_preferences);
  EXPECT_EQ(0, r.userid);
  EXPECT_STREQ("", r.user_name);
  EXPECT_STREQ("", r.authenticator);
  EXPECT_EQ(0, r.slot);
  EXPECT_EQ(0, r.client_pid);
  EXPECT_EQ(0, r.user_total_credit);
  EXPECT_EQ(0, r.host_info.p_ncpus);
  EXPECT_STREQ("", r.host_info.p_features);
  EXPECT_EQ(1, r.host_info.coprocs.n_rsc);
  EXPECT_EQ(80, r.proxy_info.http_server_port);
  EXPECT_EQ(100, r.global_preferences.cpu_usage_limit);
  EXPECT_TRUE(r.global_preferences.run_if_user_active);
  EXPECT_FALSE(r.using_sandbox);
  EXPECT_EQ(0, r.fraction_done_start);
  EXPECT_STREQ("", r.gpu_type);
  EXPECT_EQ(-1, r.gpu_device_num);
  EXPECT_EQ(-1, r.gpu_opencl_dev_index);
  EXPECT_EQ(0, r.ncpus);
  EXPECT_EQ(0, r.checkpoint_period);
  EXPECT_EQ(0, r.shm_key);
  EXPECT_EQ(0, r.wu_cpu_time);
}

// The second record is filled from the fixture before it is cleared, so a field that clear()
// misses would show up with a fixture value, for instance slot 3 or proxy port 3128 instead of 80.
TEST(TaskInitData, ConstructionAndClearGiveTheClearedValues) {
  TASK_INIT_DATA fresh;
  expect_cleared(fresh);
  EXPECT_EQ(0, fresh.fraction_done_end);

  TASK_INIT_DATA used;
  ASSERT_EQ(0, parse_text(fixture_text(), used));
  used.clear();
  expect_cleared(used);
  EXPECT_EQ(0, used.fraction_done_end);
}

// The record starts out dirty on purpose. Slot 9 and key 5 have to disappear although the document
// mentions neither, which shows that parsing clears the record itself and does not depend on the
// caller for it.
TEST(TaskInitData, AnEmptyDocumentLeavesClearValuesAndTheFullRange) {
  TASK_INIT_DATA record;
  record.slot = 9;
  record.shm_key = 5;
  ASSERT_EQ(0, parse_text("<app_init_data></app_init_data>\n", record));
  expect_cleared(record);
  EXPECT_EQ(1.0, record.fraction_done_end);
}

TEST(TaskInitData, ReadsAClientWrittenFileFieldByField) {
  TASK_INIT_DATA r;
  std::string messages;
  ASSERT_EQ(0, parse_text(fixture_text(), r, &messages));
  // The fixture also holds a block the parser does not know, so an empty message text shows that
  // unknown elements are passed over without a complaint.
  EXPECT_EQ("", messages);

  EXPECT_EQ(7, r.major_version);
  EXPECT_EQ(20, r.minor_version);
  EXPECT_EQ(2, r.release);
  EXPECT_EQ(2612, r.app_version);
  EXPECT_STREQ("vbox64_mt_mcore", r.app_name);
  EXPECT_STREQ("", r.symstore);
  ASSERT_TRUE(r.project_preferences);
  // The block is kept as text with both of its tags and is not interpreted as preferences: its
  // max_cpus of 4 does not leak into global_preferences.max_cpus, which is expected to be 0
  // further down.
  EXPECT_STREQ(
      "<project_preferences>\n\n<max_jobs>2</max_jobs>\n<max_cpus>4</max_cpus>\n"
      "<project_specific>vm_memory=2048</project_specific>\n</project_preferences>\n",
      r.project_preferences.get());
  EXPECT_EQ(412733, r.userid);
  EXPECT_EQ(2117, r.teamid);
  EXPECT_EQ(10622193, r.hostid);
  // Entities are decoded before the text is stored, so the fields hold a plain ampersand and plain
  // angle brackets. The proxy password below depends on the same step.
  EXPECT_STREQ("Ada & Grace", r.user_name);
  EXPECT_STREQ("Crunchers <EU>", r.team_name);
  EXPECT_STREQ("/var/lib/vorna-client/projects/vmtasks.example.org_vmtasks", r.project_dir);
  EXPECT_STREQ("/var/lib/vorna-client", r.vorna_dir);
  EXPECT_STREQ("Sim_2922-4707551-1011_0", r.wu_name);
  EXPECT_STREQ("Sim_2922-4707551-1011_0_1", r.result_name);
  EXPECT_STREQ("5f1c2e9d4b7a8c3e6f0a1b2c3d4e5f60", r.authenticator);
  EXPECT_EQ(3, r.slot);  // the nested slot of the unknown block is not read
  EXPECT_EQ(2734, r.client_pid);
  EXPECT_DOUBLE_EQ(1210.5, r.wu_cpu_time);
  EXPECT_DOUBLE_EQ(1302.25, r.starting_elapsed_time);
  EXPECT_FALSE(r.using_sandbox);
  EXPECT_FALSE(r.vm_extensions_disabled);
  EXPECT_DOUBLE_EQ(1234567.89, r.user_total_credit);
  EXPECT_DOUBLE_EQ(3456.78, r.user_expavg_credit);
  EXPECT_DOUBLE_EQ(456789.12, r.host_total_credit);
  EXPECT_DOUBLE_EQ(1234.56, r.host_expavg_credit);
  EXPECT_DOUBLE_EQ(0.5, r.resource_share_fraction);
  EXPECT_DOUBLE_EQ(600, r.checkpoint_period);
  EXPECT_DOUBLE_EQ(0, r.fraction_done_start);
  EXPECT_DOUBLE_EQ(1, r.fraction_done_end);
  EXPECT_STREQ("", r.gpu_type);
  EXPECT_EQ(-1, r.gpu_device_num);
  EXPECT_EQ(-1, r.gpu_opencl_dev_index);
  EXPECT_DOUBLE_EQ(0, r.gpu_usage);
  EXPECT_DOUBLE_EQ(4, r.ncpus);
  EXPECT_FALSE(r.vbox_window);
  EXPECT_DOUBLE_EQ(21600000000000.0, r.rsc_fpops_est);
  EXPECT_DOUBLE_EQ(216000000000000000.0, r.rsc_fpops_bound);
  EXPECT_DOUBLE_EQ(1073741824.0, r.rsc_memory_bound);
  EXPECT_DOUBLE_EQ(8000000000.0, r.rsc_disk_bound);
  EXPECT_DOUBLE_EQ(1717171717.0, r.computation_deadline);
  // A cleared record has 0 here, so -1 can only have come from the file.
  EXPECT_EQ(-1, r.shm_key);

  const GLOBAL_PREFS& g = r.global_preferences;
  EXPECT_STREQ("https://vmtasks.example.org/vmtasks/", g.source_project);
  EXPECT_DOUBLE_EQ(1700000000.0, g.mod_time);
  EXPECT_DOUBLE_EQ(95, g.battery_charge_min_pct);
  EXPECT_DOUBLE_EQ(45, g.battery_max_temperature);
  EXPECT_FALSE(g.run_on_batteries);
  EXPECT_TRUE(g.run_if_user_active);
  EXPECT_FALSE(g.run_gpu_if_user_active);
  EXPECT_DOUBLE_EQ(50, g.suspend_cpu_usage);
  EXPECT_DOUBLE_EQ(1.5, g.net_times.start_hour);
  EXPECT_DOUBLE_EQ(6, g.net_times.end_hour);
  EXPECT_TRUE(g.leave_apps_in_memory);
  EXPECT_FALSE(g.confirm_before_connecting);
  EXPECT_DOUBLE_EQ(0.2, g.work_buf_min_days);
  EXPECT_DOUBLE_EQ(0, g.work_buf_additional_days);  // negative becomes 0
  EXPECT_DOUBLE_EQ(75, g.max_ncpus_pct);
  EXPECT_EQ(0, g.max_cpus);  // the venue's 2 is not this host's
  EXPECT_DOUBLE_EQ(60, g.cpu_scheduling_period_minutes);
  EXPECT_DOUBLE_EQ(120, g.disk_interval);
  EXPECT_DOUBLE_EQ(100, g.disk_max_used_gb);
  EXPECT_DOUBLE_EQ(50, g.disk_max_used_pct);
  EXPECT_DOUBLE_EQ(2, g.disk_min_free_gb);
  // These fields hold fractions while the preference tags carry percentages, so a tag value of 80
  // arrives as 0.8. For the two memory limits a tag value of 0 counts as 100, which means that 1.0
  // can stem from either number.
  EXPECT_DOUBLE_EQ(0.8, g.vm_max_used_frac);
  EXPECT_DOUBLE_EQ(0.6, g.ram_max_used_busy_frac);
  EXPECT_DOUBLE_EQ(1.0, g.ram_max_used_idle_frac);
  EXPECT_DOUBLE_EQ(5, g.idle_time_to_run);
  EXPECT_DOUBLE_EQ(250000, g.max_bytes_sec_up);
  EXPECT_DOUBLE_EQ(1000000, g.max_bytes_sec_down);
  EXPECT_DOUBLE_EQ(80, g.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(2048, g.daily_xfer_limit_mb);
  EXPECT_EQ(7, g.daily_xfer_period_days);
  EXPECT_FALSE(g.network_wifi_only);
  // Day 1 has only a computing window and day 6 only a network window. Both absences are checked
  // as well, because a day section that gives one kind of window must leave the other kind unset
  // for that day.
  EXPECT_TRUE(g.cpu_times.week[1].present);
  EXPECT_DOUBLE_EQ(9, g.cpu_times.week[1].start_hour);
  EXPECT_DOUBLE_EQ(17, g.cpu_times.week[1].end_hour);
  EXPECT_TRUE(g.net_times.week[6].present);
  // The start may be later than the end: 22 to 7 is stored as given, neither swapped nor refused.
  EXPECT_DOUBLE_EQ(22, g.net_times.week[6].start_hour);
  EXPECT_DOUBLE_EQ(7, g.net_times.week[6].end_hour);
  EXPECT_FALSE(g.cpu_times.week[6].present);
  EXPECT_FALSE(g.net_times.week[1].present);

  const HOST_DESCRIPTION& h = r.host_info;
  EXPECT_EQ(3600, h.timezone);
  EXPECT_STREQ("cruncher-7", h.domain_name);
  EXPECT_STREQ("192.168.1.37", h.ip_addr);
  EXPECT_STREQ("9a0f5c2e1b7d4e8f9a0b1c2d3e4f5a6b", h.host_cpid);
  EXPECT_EQ(8, h.p_ncpus);
  EXPECT_STREQ("GenuineIntel", h.p_vendor);
  EXPECT_STREQ("Eight-core desktop processor @ 3.60GHz [Family 6 Model 158 Stepping 13]",
               h.p_model);
  EXPECT_STREQ("fpu vme de pse tsc msr pae mce cx8 apic sep mtrr vmx sse4_1 sse4_2 avx2",
               h.p_features);
  EXPECT_DOUBLE_EQ(4567890123.456, h.p_fpops);
  EXPECT_DOUBLE_EQ(23456789012.345, h.p_iops);
  EXPECT_DOUBLE_EQ(1e9, h.p_membw);
  EXPECT_DOUBLE_EQ(1699990000.0, h.p_calculated);
  EXPECT_FALSE(h.p_vm_extensions_disabled);
  EXPECT_DOUBLE_EQ(33536471040.0, h.m_nbytes);
  EXPECT_DOUBLE_EQ(12582912.0, h.m_cache);
  EXPECT_DOUBLE_EQ(2147479552.0, h.m_swap);
  EXPECT_DOUBLE_EQ(982141558784.0, h.d_total);
  EXPECT_DOUBLE_EQ(512110190592.0, h.d_free);
  EXPECT_STREQ("Linux Debian", h.os_name);
  EXPECT_STREQ("Debian GNU/Linux 12 (bookworm) [6.1.0-13-amd64|libc 2.36]", h.os_version);
  EXPECT_STREQ("", h.product_name);
  EXPECT_STREQ("", h.mac_address);
  EXPECT_STREQ("7.0.12", h.virtualbox_version);

  const COPROCESSOR_LIST& c = h.coprocs;
  // Entry 0 is the CPU, which is why a cleared list already counts one, and the three GPU kinds
  // follow it. The check is fatal because the lines below read entries 1 to 3.
  ASSERT_EQ(4, c.n_rsc);
  EXPECT_STREQ("CPU", c.coprocs[0].type);
  EXPECT_STREQ("NVIDIA", c.coprocs[1].type);
  EXPECT_STREQ("ATI", c.coprocs[2].type);
  EXPECT_STREQ("intel_gpu", c.coprocs[3].type);
  EXPECT_STREQ("NV Board 1060 6GB", c.nvidia.name);
  EXPECT_EQ(12020, c.nvidia.cudaVersion);
  EXPECT_EQ(1708500, c.nvidia.clockRate);
  EXPECT_EQ(1, c.nvidia.pci_info_count);
  EXPECT_EQ(1, c.nvidia.pci_infos[0].bus_id);
  // Peak speed is not compared with one literal but with the product of its factors, here
  // 4.37376e12. The clock rate of 1708500 is scaled by 1000 in that product, whereas the clocks of
  // the other two boards are scaled by 1e6.
  EXPECT_DOUBLE_EQ(2.0 * 128 * 1708500 * 1000 * 10, c.coprocs[1].peak_flops);
  EXPECT_DOUBLE_EQ(6369312768.0, c.coprocs[1].available_ram);
  EXPECT_STREQ("NV Corporation", c.nvidia.opencl_prop.vendor);
  EXPECT_EQ(4318u, c.nvidia.opencl_prop.vendor_id);
  EXPECT_EQ(191u, c.nvidia.opencl_prop.single_fp_config);
  EXPECT_EQ(6369312768ull, c.nvidia.opencl_prop.global_mem_size);
  EXPECT_EQ(300, c.nvidia.opencl_prop.opencl_device_version_int);
  EXPECT_EQ(0, c.nvidia.opencl_prop.device_build_number);
  EXPECT_STREQ("535.129.03", c.nvidia.opencl_prop.opencl_driver_version);
  EXPECT_STREQ("Radeon Board 580", c.ati.name);
  EXPECT_EQ(20041703, c.ati.version_num);
  EXPECT_TRUE(c.ati.atirt_detected);
  EXPECT_TRUE(c.ati.doublePrecision);
  EXPECT_DOUBLE_EQ(36.0 * 64 * 5 * 1340 * 1e6, c.coprocs[2].peak_flops);
  // The figure is 8192 units of 1048576 bytes, so available_ram is in bytes for this board just as
  // for the other two.
  EXPECT_DOUBLE_EQ(8192.0 * 1048576, c.coprocs[2].available_ram);
  EXPECT_EQ(102, c.ati.opencl_prop.opencl_device_version_int);
  EXPECT_EQ(338040, c.ati.opencl_prop.device_build_number);
  EXPECT_STREQ("OpenCL 3.0 NEO", c.intel_gpu.version);
  EXPECT_DOUBLE_EQ(24.0 * 1200 * 8 * 1e6, c.coprocs[3].peak_flops);
  EXPECT_DOUBLE_EQ(26829131776.0, c.coprocs[3].available_ram);
  ASSERT_EQ(1, h.num_opencl_cpu_platforms);
  EXPECT_STREQ("Portable CL project", h.opencl_cpu_prop[0].platform_vendor);
  EXPECT_STREQ("pthread-eight-core", h.opencl_cpu_prop[0].opencl_prop.name);
  EXPECT_EQ(8, h.opencl_cpu_prop[0].opencl_prop.max_compute_units);
  EXPECT_EQ(300, h.opencl_cpu_prop[0].opencl_prop.opencl_device_version_int);
  EXPECT_EQ(125, h.opencl_cpu_prop[0].opencl_prop.device_build_number);

  const PROXY_SETTINGS& p = r.proxy_info;
  EXPECT_TRUE(p.present);
  // The server name, port and account are kept even though the proxy is switched off, so a reader
  // of the record has to look at the flag and not at whether a name is filled in. Port 3128 also
  // differs from the cleared value of 80.
  EXPECT_FALSE(p.use_http_proxy);
  EXPECT_STREQ("proxy.example.net", p.http_server_name);
  EXPECT_EQ(3128, p.http_server_port);
  EXPECT_STREQ("", p.socks_server_name);
  EXPECT_EQ(1080, p.socks_server_port);
  EXPECT_STREQ("cruncher", p.http_user_name);
  EXPECT_STREQ("p<ss&word", p.http_user_passwd);
  EXPECT_STREQ("localhost,.example.org", p.no_proxy);
  EXPECT_EQ(0, p.autodetect_port);
}

// Mixes an XML declaration, loose text, an unknown block and a self-closing flag in one document.
// The unknown block contains a slot of 8, and the result must still be 4: nested elements of a
// skipped block may not be mistaken for fields of the record.
TEST(TaskInitData, SmallerRules) {
  TASK_INIT_DATA r;
  std::string messages;
  ASSERT_EQ(0, parse_text("<?xml version=\"1.0\"?>\n<app_init_data>\n"
                          "stray words\n"
                          "<unknown_block><a><b>1</b></a><slot>8</slot></unknown_block>\n"
                          "<slot>4</slot>\n"
                          "<user_name>T&amp;J</user_name>\n"
                          "<gpu_type>0123456789012345678901234567890123456789012345678901234567890123456789</gpu_type>\n"
                          "<using_sandbox/>\n"
                          "<fraction_done_start>0.25</fraction_done_start>\n"
                          "</app_init_data>\n",
                          r, &messages));
  EXPECT_EQ(4, r.slot);
  EXPECT_STREQ("T&J", r.user_name);
  EXPECT_TRUE(r.using_sandbox);
  EXPECT_DOUBLE_EQ(0.25, r.fraction_done_start);
  // Only the start of the range is given, so the end keeps the 1.0 that parsing puts there by
  // default.
  EXPECT_DOUBLE_EQ(1.0, r.fraction_done_end);
  EXPECT_EQ(0, r.shm_key);
  EXPECT_NE(std::string::npos, messages.find(": unexpected text in init_data.xml: stray words\n"))
      << messages;
}

// An opening tag followed directly by its closing tag counts as a set flag, like the self-closing
// form. Each such pair is followed by an ordinary element, because a reader that mishandled the
// closing tag would lose its place and miss the 6, the 40 or the 7 behind it.
TEST(TaskInitData, AnEmptyFlagElementIsSetAndTheRestIsStillRead) {
  TASK_INIT_DATA r;
  ASSERT_EQ(0, parse_text("<app_init_data>\n"
                          "<using_sandbox></using_sandbox>\n"
                          "<vm_extensions_disabled></vm_extensions_disabled>\n"
                          "<host_info>\n<p_vm_extensions_disabled></p_vm_extensions_disabled>\n"
                          "<p_ncpus>6</p_ncpus>\n</host_info>\n"
                          "<global_preferences>\n<run_on_batteries></run_on_batteries>\n"
                          "<cpu_usage_limit>40</cpu_usage_limit>\n</global_preferences>\n"
                          "<proxy_info>\n<use_http_proxy></use_http_proxy>\n</proxy_info>\n"
                          "<slot>7</slot>\n"
                          "</app_init_data>\n",
                          r));
  EXPECT_TRUE(r.using_sandbox);
  EXPECT_TRUE(r.vm_extensions_disabled);
  EXPECT_TRUE(r.host_info.p_vm_extensions_disabled);
  EXPECT_EQ(6, r.host_info.p_ncpus);
  EXPECT_TRUE(r.global_preferences.run_on_batteries);
  EXPECT_EQ(40, r.global_preferences.cpu_usage_limit);
  EXPECT_TRUE(r.proxy_info.use_http_proxy);
  EXPECT_EQ(7, r.slot);
}

TEST(TaskInitData, OverLongTextsAreCutToTheirFields) {
  // What the client writes for 25 letters of two bytes each: 300 characters escaped.
  std::string escaped;
  // Each pass adds 12 characters that decode to 2 bytes, so 300 characters become 50 bytes. The
  // user name must arrive whole, which fails if the length limit is applied to the escaped form.
  for (int i = 0; i < 25; ++i) escaped += "&#195;&#169;";
  std::string letters;
  for (int i = 0; i < 150; ++i) letters += "\xc3\xa9";
  // The prefix has 13 characters, so the text is 1113 long and is expected to lose everything
  // after the first 1023. That leaves room for the terminating zero in a field of 1024.
  std::string features = "fpu vmx sse2 " + std::string(1100, 'f');
  TASK_INIT_DATA r;
  ASSERT_EQ(0, parse_text("<app_init_data>\n<user_name>" + escaped + "</user_name>\n"
                          "<team_name>" + letters + "</team_name>\n"
                          "<gpu_type>" + std::string(70, 'g') + "</gpu_type>\n"
                          "<host_info>\n<p_features>" + features + "</p_features>\n</host_info>\n"
                          "<slot>2</slot>\n</app_init_data>\n",
                          r));
  EXPECT_EQ(std::string(letters, 0, 50), r.user_name);
  // 255 bytes would split a letter: 127 of them stay.
  EXPECT_EQ(std::string(letters, 0, 254), r.team_name);
  EXPECT_EQ(std::string(63, 'g'), r.gpu_type);
  EXPECT_EQ(features.substr(0, 1023), r.host_info.p_features);
  EXPECT_EQ(2, r.slot);
}

TEST(TaskInitData, ProjectPreferencesEndWhereverTheEndTagFalls) {
  // The blanks push the end tag to different columns around 256. With 240 of them the 22-character
  // tag covers columns 241 to 262, so it straddles that boundary; with 200 it lies before it and
  // with 300 behind it. The blanks themselves must not appear in the stored text.
  for (size_t lead : {200, 240, 250, 254, 255, 300}) {
    SCOPED_TRACE(lead);
    TASK_INIT_DATA r;
    ASSERT_EQ(0, parse_text("<app_init_data>\n<project_preferences>\n<max_jobs>2</max_jobs>\n" +
                                std::string(lead, ' ') + "</project_preferences>\n<slot>3</slot>\n"
                                "</app_init_data>\n",
                            r));
    ASSERT_TRUE(r.project_preferences);
    // The start tag's own line ending comes first, as it follows the tag in the file.
    EXPECT_STREQ("<project_preferences>\n\n<max_jobs>2</max_jobs>\n</project_preferences>\n",
                 r.project_preferences.get());
    EXPECT_EQ(3, r.slot);
  }
}

// A document with some other root is refused before the record is touched, so the slot of 6 set by
// the caller survives. Compare the empty document above, where the start tag is found and old
// values are wiped.
TEST(TaskInitData, RefusesAFileWithoutTheStartTag) {
  TASK_INIT_DATA r;
  r.slot = 6;
  std::string messages;
  EXPECT_EQ(-112, parse_text("<vbox_job></vbox_job>\n", r, &messages));
  EXPECT_EQ(6, r.slot);  // not cleared
  EXPECT_NE(std::string::npos, messages.find(": no start tag in app init data\n")) << messages;
  EXPECT_EQ('-', messages[2]);  // a "dd-Mon-YYYY" time stamp leads
}

// Every cut leaves at least one element open, and the code must be the same whichever nested
// parser runs out of input. The last marker stops in the middle of the account key, the case in
// which a diagnostic that quotes the pending text would reveal it.
TEST(TaskInitData, InputCutAtAnyDepthIsAParseError) {
  const std::string full = fixture_text();
  // The text is cut right after the first occurrence of each marker.
  const char* markers[] = {
      "<app_init_data>\n",          "<slot>3</slot>\n",
      "<project_preferences>\n",    "<max_jobs>2</max_jobs>\n",
      "<global_preferences>\n",     "<day_of_week>1</day_of_week>",
      "<venue name=\"work\">",      "<host_info>\n",
      "<coprocs>\n",                "<coproc_cuda>\n",
      "<pci_info>\n",               "<coproc_opencl>\n",
      "<coproc_ati>\n",             "<coproc_intel_gpu>\n",
      "<opencl_cpu_prop>\n",        "<opencl_cpu_info>\n",
      "<proxy_info>\n",             "<shm_key>-1</shm_key>\n",
      "<some_future_block>\n",      "<authenticator>5f1c2e9d",
  };
  for (const char* marker : markers) {
    size_t at = full.find(marker);
    // This has to be fatal: with a marker that is not found, the position would wrap around in the
    // sum below and the cut would land at a meaningless place.
    ASSERT_NE(std::string::npos, at) << marker;
    TASK_INIT_DATA r;
    std::string messages;
    EXPECT_EQ(-112, parse_text(full.substr(0, at + std::strlen(marker)), r, &messages)) << marker;
    EXPECT_EQ(std::string::npos, messages.find("5f1c2e9d")) << marker;
  }
}

TEST(TaskInitData, NeverPrintsTheAccountKey) {
  // The search below looks for just four of these letters in a row, so a shortened or partly
  // printed key is caught too. The documents vary where the key stands: alone, around a child
  // element, inside one and after one, each being a different path to a message about unexpected
  // content.
  const std::string key(300, 'k');
  const char* documents[] = {
      "<app_init_data><authenticator>%s</authenticator><slot>2</slot></app_init_data>",
      "<app_init_data><authenticator>%s<b/>%s</authenticator><slot>2</slot></app_init_data>",
      "<app_init_data><authenticator><b>%s</b>%s</authenticator><slot>2</slot></app_init_data>",
      "<app_init_data><authenticator>kkkkkkkk<b/>kkkkkkkk</authenticator><slot>2</slot>"
      "</app_init_data>",
  };
  for (const char* document : documents) {
    std::string text = document;
    // The placeholders are replaced by hand, as many as the document has. The loop ends because
    // the inserted key contains no placeholder itself.
    for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, key);
    TASK_INIT_DATA r;
    std::string messages;
    EXPECT_EQ(0, parse_text(text, r, &messages)) << document;
    EXPECT_EQ(std::string::npos, messages.find("kkkk")) << document << "\n" << messages;
    EXPECT_EQ(2, r.slot) << document;  // the rest of the file is still read
  }
}

TEST(TaskInitData, ProjectPreferencesFailures) {
  TASK_INIT_DATA r;
  EXPECT_EQ(-112, parse_text("<app_init_data>\n<slot>5</slot>\n<project_preferences>\n<a>1</a>\n", r));
  EXPECT_EQ(5, r.slot);  // what was read before the failure stays
  // The block was opened but never closed, and its partial text is not handed out: the pointer
  // stays null, so callers never see a fragment without its end tag.
  EXPECT_FALSE(r.project_preferences);

  // A global preferences failure ends the whole read with its code.
  EXPECT_EQ(-112, parse_text("<app_init_data>\n<global_preferences>\n<max_cpus>2</max_cpus>\n", r));
}

TEST(TaskInitData, CopiesOwnTheirProjectPreferences) {
  TASK_INIT_DATA original;
  ASSERT_EQ(0, parse_text(fixture_text(), original));
  ASSERT_TRUE(original.project_preferences);

  // The preferences text is the one member compared by address as well as by content. Equal
  // addresses would mean two records owning one buffer, and clearing one would leave the other
  // with a dangling pointer.
  TASK_INIT_DATA copy(original);
  ASSERT_TRUE(copy.project_preferences);
  EXPECT_NE(original.project_preferences.get(), copy.project_preferences.get());
  EXPECT_STREQ(original.project_preferences.get(), copy.project_preferences.get());
  EXPECT_STREQ(original.authenticator, copy.authenticator);
  EXPECT_EQ(original.host_info.coprocs.n_rsc, copy.host_info.coprocs.n_rsc);
  EXPECT_DOUBLE_EQ(original.global_preferences.cpu_usage_limit,
                   copy.global_preferences.cpu_usage_limit);
  EXPECT_STREQ(original.proxy_info.http_server_name, copy.proxy_info.http_server_name);

  // Assignment replaces the old text; the sanitizers catch a leak or a double release.
  TASK_INIT_DATA target;
  ASSERT_EQ(0, parse_text("<app_init_data><project_preferences>\n<x>1</x>\n"
                          "</project_preferences>\n</app_init_data>\n",
                          target));
  ASSERT_TRUE(target.project_preferences);
  target = original;
  EXPECT_STREQ(original.project_preferences.get(), target.project_preferences.get());
  EXPECT_NE(original.project_preferences.get(), target.project_preferences.get());

  // Self-assignment has to keep the very same buffer. An assignment that released the old text
  // before copying would read freed memory here, and one that copied first would change the
  // address.
  const char* before = target.project_preferences.get();
  TASK_INIT_DATA& alias = target;
  target = alias;
  EXPECT_EQ(before, target.project_preferences.get());
  EXPECT_EQ(3, target.slot);

  // A record without preferences must overwrite one that has them, and copying a null pointer must
  // give null again, not an empty string.
  TASK_INIT_DATA none;
  target = none;
  EXPECT_FALSE(target.project_preferences);
  TASK_INIT_DATA none_copy(none);
  EXPECT_FALSE(none_copy.project_preferences);

  original.clear();  // releases its text; the copies keep theirs
  EXPECT_FALSE(original.project_preferences);
  EXPECT_TRUE(copy.project_preferences);
}

// Runs each case in a fresh directory of its own, the slot directory of the runtime.
class RuntimeInitData : public testing::Test {
 protected:
  // mkdtemp writes the final name into the buffer it is given, so it needs a writable string whose
  // last six characters are the X placeholders. The old working directory is saved before the move
  // because TearDown needs it to get back. If a step fails, the framework skips the test body.
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvane_init_data_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
    dir_ = pattern;
    ASSERT_NE(nullptr, getcwd(previous_, sizeof(previous_)));
    ASSERT_EQ(0, chdir(dir_.c_str()));
  }
  void TearDown() override {
    // Going back comes first: with a relative TMPDIR, dir_ only resolves from the previous
    // directory. The file goes before its directory, as rmdir removes only empty ones, and a
    // failing unlink is ignored because the missing-file case never creates the file.
    ASSERT_EQ(0, chdir(previous_));
    std::string file = dir_ + "/init_data.xml";
    unlink(file.c_str());
    rmdir(dir_.c_str());
  }
  void write_init_data(const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a reload can open it. Opening also truncates, so a second call replaces the
    // earlier document completely.
    std::ofstream("init_data.xml") << text;
  }
  // Unlike parse_text, this needs a real string to write to; a null pointer is not allowed.
  int reload(std::string* messages) {
    testing::internal::CaptureStderr();
    int result = vorna_reload_init_data();
    *messages = testing::internal::GetCapturedStderr();
    return result;
  }

  std::string dir_;
  char previous_[4096];
};

TEST_F(RuntimeInitData, MissingFileMeansStandalone) {
  std::string messages;
  // The missing file is reported as -108, yet the runtime still has a usable record afterwards:
  // copying it succeeds and gives the standalone checkpoint period of 300, where a merely cleared
  // record would have 0.
  EXPECT_EQ(-108, reload(&messages));
  EXPECT_NE(std::string::npos,
            messages.find(" Can't open init data file - running in standalone mode\n"));
  TASK_INIT_DATA copy;
  EXPECT_EQ(0, vorna_copy_init_data(copy));
  EXPECT_DOUBLE_EQ(300, copy.checkpoint_period);
  EXPECT_EQ(0, copy.slot);
  // "HH:MM:SS (pid):" leads
  EXPECT_EQ(':', messages[2]);
  EXPECT_NE(std::string::npos, messages.find(" (" + std::to_string(getpid()) + "):"));
}

TEST_F(RuntimeInitData, ReloadAndCopy) {
  write_init_data(fixture_text());
  std::string messages;
  ASSERT_EQ(0, reload(&messages));
  EXPECT_EQ("", messages);
  TASK_INIT_DATA copy;
  EXPECT_EQ(0, vorna_copy_init_data(copy));
  EXPECT_EQ(3, copy.slot);
  EXPECT_DOUBLE_EQ(600, copy.checkpoint_period);
  ASSERT_TRUE(copy.project_preferences);
  EXPECT_NE(runtime_init_data().project_preferences.get(), copy.project_preferences.get());

  // Reading again forgets the earlier values.
  write_init_data("<app_init_data><slot>1</slot></app_init_data>\n");
  ASSERT_EQ(0, reload(&messages));
  EXPECT_EQ(0, vorna_copy_init_data(copy));
  EXPECT_EQ(1, copy.slot);
  // The period is 0, neither the 600 of the earlier file nor the 300 of standalone mode, so the
  // standalone value is applied only when loading fails.
  EXPECT_DOUBLE_EQ(0, copy.checkpoint_period);
  EXPECT_FALSE(copy.project_preferences);
}

// Two kinds of bad file give the same -112: one that starts properly but lacks its end tag, and
// one without a start tag. The first also has to produce two messages, the reader's own and the
// runtime's notice about standalone mode.
TEST_F(RuntimeInitData, UnreadableFileKeepsTheReaderCode) {
  write_init_data("<app_init_data><slot>1</slot>\n");
  std::string messages;
  EXPECT_EQ(-112, reload(&messages));
  EXPECT_NE(std::string::npos,
            messages.find(" Can't parse init data file - running in standalone mode\n"));
  EXPECT_NE(std::string::npos, messages.find("parse_init_data_file: no end tag\n"));

  write_init_data("no tags at all\n");
  EXPECT_EQ(-112, reload(&messages));
  TASK_INIT_DATA copy;
  vorna_copy_init_data(copy);
  EXPECT_DOUBLE_EQ(300, copy.checkpoint_period);  // the reader never cleared the record
}

}  // namespace
