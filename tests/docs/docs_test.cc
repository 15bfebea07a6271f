// The examples of the operator's documents, run: the job files are read with the program's
// parser, the guest start-up script plays the guest of a real run on the stand-ins, and the
// tables that state figures are checked against the code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "job/slot_test_support.h"
#include "lib/clock.h"
#include "job/vbox_job.h"
#include "sim/client/process_runner.h"
#include "tests/e2e/scenario.h"

namespace {

std::string read_doc(const std::string& name) {
  const char* source = std::getenv("TARVANE_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : TARVANE_SOURCE_DIR_PATH) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fenced blocks of a Markdown text whose info string is language, in order.
std::vector<std::string> fenced(const std::string& text, const std::string& language) {
  std::vector<std::string> blocks;
  std::istringstream in(text);
  std::string line, block;
  bool inside = false, wanted = false;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "```") == 0) {
      if (inside && wanted) blocks.push_back(block);
      wanted = !inside && line.substr(3) == language;
      inside = !inside;
      block.clear();
    } else if (inside) {
      block += line + "\n";
    }
  }
  return blocks;
}

// The cells of every table row of a Markdown text, trimmed.
std::vector<std::vector<std::string>> table_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 2, "| ") != 0) continue;
    std::vector<std::string> cells;
    for (size_t start = 2, end; (end = line.find(" |", start)) != std::string::npos; start = end + 3) {
      cells.push_back(line.substr(start, end - start));
    }
    rows.push_back(cells);
  }
  return rows;
}

bool starts_with(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

class JobFileExamples : public SLOT_TEST {
 protected:
  // Parses text as the slot's vbox_job.xml; the log lines it caused go to log_.
  int parse(const std::string& text, VBOX_JOB& job, const std::string& name = "vbox_job.xml") {
    EXPECT_TRUE(slot_.write(name, text));
    testing::internal::CaptureStderr();
    int rc = job.parse();
    log_ = testing::internal::GetCapturedStderr();
    return rc;
  }
  std::string log_;
};

TEST_F(JobFileExamples, TheCompleteExampleReadsAsItsCommentsSay) {
  std::vector<std::string> blocks = fenced(read_doc("docs/job-file.md"), "xml");
  ASSERT_EQ(2u, blocks.size());
  const std::string& complete = blocks[1];
  VBOX_JOB job;
  ASSERT_EQ(0, parse(complete, job));
  EXPECT_EQ("", log_) << "every element of the example is one the program knows";
  EXPECT_EQ("Linux26_64", job.os_name);
  EXPECT_EQ(2048, job.memory_size_mb);
  EXPECT_EQ("sata", job.vm_disk_controller_type);
  EXPECT_EQ("IntelAHCI", job.vm_disk_controller_model);
  EXPECT_TRUE(job.enable_network && job.enable_shared_directory && job.enable_floppyio && job.enable_graphics_support);
  EXPECT_FALSE(job.enable_isocontextualization || job.enable_cache_disk || job.network_bridged_mode ||
               job.enable_remotedesktop || job.enable_mirel_dataformat || job.disable_automatic_checkpoints ||
               job.enable_vm_savestate_usage || job.enable_pexo);
  EXPECT_EQ(80, job.pf_guest_port);
  EXPECT_EQ(0, job.pf_host_port);
  ASSERT_EQ(3u, job.port_forward.size()) << "nports 3 makes three rules";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(35000 + i, job.port_forward[i].host_port);
    EXPECT_EQ(5000 + i, job.port_forward[i].guest_port);
    EXPECT_FALSE(job.port_forward[i].is_remote);
  }
  EXPECT_EQ(std::vector<std::string>{"input.dat"}, job.copy_to_shared);
  EXPECT_EQ(std::vector<std::string>{"progress_trickle"}, job.trickle_trigger_file);
  ASSERT_EQ(1u, job.intermediate_upload_file.size());
  EXPECT_EQ("result_part1.dat", job.intermediate_upload_file[0].file_name);
  EXPECT_EQ("completion.txt", job.completion_trigger_file);
  EXPECT_EQ("restart_later.txt", job.temporary_exit_trigger_file);
  EXPECT_EQ("progress.txt", job.fraction_done_filename);
  EXPECT_EQ(0, job.job_duration);
  EXPECT_EQ(1800, job.minimum_checkpoint_interval);
  EXPECT_EQ(3600, job.guest_silence_limit);

  // Every element the document's tables describe appears in the example.
  size_t elements = 0;
  for (const auto& cells : table_rows(read_doc("docs/job-file.md"))) {
    const std::string& first = cells.at(0);
    if (first.size() < 3 || first.front() != '`' || first.back() != '`') continue;
    std::string name = first.substr(1, first.size() - 2);
    ++elements;
    EXPECT_NE(std::string::npos, complete.find("<" + name)) << name << " is not in the example";
  }
  EXPECT_GE(elements, 30u);
}

TEST_F(JobFileExamples, TheSoftLinkExampleLeadsToTheJob) {
  std::vector<std::string> blocks = fenced(read_doc("docs/job-file.md"), "xml");
  ASSERT_EQ(2u, blocks.size());
  // The slot two folders below the project folder, as the client lays them out.
  ASSERT_EQ(0, mkdir("slots", 0700));
  ASSERT_EQ(0, mkdir("slots/1", 0700));
  ASSERT_TRUE(slot_.write("projects/example.org/vbox_job_1.02.xml", blocks[1]));
  ASSERT_EQ(0, chdir("slots/1"));
  VBOX_JOB job;
  int rc = parse(blocks[0], job, "slots/1/vbox_job.xml");
  EXPECT_EQ(0, rc) << log_;
  EXPECT_EQ("Linux26_64", job.os_name);
  EXPECT_EQ(3u, job.port_forward.size());
}

TEST(OperationsTable, ShellValuesAreTheLowByteOfEachCode) {
  size_t rows = 0;
  for (const auto& cells : table_rows(read_doc("docs/operations.md"))) {
    if (cells.size() < 3 || (cells[0] != "finish" && cells[0] != "temporary exit")) continue;
    if (cells[1].find_first_not_of("-0123456789") != std::string::npos) continue;  // "other code"
    ++rows;
    EXPECT_EQ(std::stoi(cells[1]) & 0xff, std::stoi(cells[2])) << cells[0] << " " << cells[1];
  }
  EXPECT_GE(rows, 20u);
}

// The program's own sources, tests left out: where every line the documents quote must be.
std::string program_sources() {
  const char* source = std::getenv("TARVANE_SOURCE_DIR");
  std::filesystem::path root(source ? source : TARVANE_SOURCE_DIR_PATH);
  std::string text;
  for (const char* folder : {"wrapper", "vm", "api", "job", "lib"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      std::string name = entry.path().filename().string();
      if (entry.path().extension() != ".cc" || name.find("_test") != std::string::npos) continue;
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // Adjacent literals are one text: drop each closing quote, blanks and opening quote between.
  std::string joined;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      size_t next = text.find_first_not_of(" \n", i + 1);
      if (next != std::string::npos && next > i + 1 && text.find('\n', i) < next && text[next] == '"') {
        i = next;
        continue;
      }
    }
    joined += text[i];
  }
  return joined;
}

// A quoted line as the source writes it: N for a number, ... where the document cuts it.
std::string as_in_source(std::string quoted) {
  quoted = quoted.substr(0, quoted.find("\xe2\x80\xa6"));  // the ellipsis
  for (size_t at; (at = quoted.find("(N)")) != std::string::npos;) quoted.replace(at + 1, 1, "%d");
  if (quoted.size() > 2 && quoted.compare(quoted.size() - 2, 2, " N") == 0) quoted.replace(quoted.size() - 1, 1, "%d");
  while (!quoted.empty() && (quoted.back() == ' ' || quoted.back() == '\'')) quoted.pop_back();
  return quoted;
}

// Every run of digits as "%d".
std::string numbers_as_formats(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      out += "%d";
      while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(OperationsTable, QuotedLinesAndReasonsAreTheProgramsOwn) {
  std::string sources = program_sources();
  size_t lines = 0, reasons = 0;
  for (const auto& cells : table_rows(read_doc("docs/operations.md"))) {
    const std::string& first = cells.at(0);
    bool quoted_line = false;
    for (const char* head : {"ERROR", "WARNING", "NOTE", "Could", "Incompatible", "Can't", "VboxSvc", "VM Premature",
                             "VirtualBox is not", "The task's"}) {
      quoted_line = quoted_line || starts_with(first, head);
    }
    if (quoted_line) {
      for (size_t start = 0, end; start < first.size(); start = end + 3) {
        end = first.find(" / ", start);
        if (end == std::string::npos) end = first.size();
        std::string quoted = as_in_source(first.substr(start, end - start));
        ++lines;
        // A figure the document states ("waiting 35s") may be a format's number in the source.
        EXPECT_TRUE(sources.find(quoted) != std::string::npos ||
                    sources.find(numbers_as_formats(quoted)) != std::string::npos)
            << quoted;
      }
    }
    // The reason of a temporary exit, without a remark in brackets after it, cut as the lines are.
    if (first == "temporary exit" && cells.size() > 4 && !cells[4].empty() && std::isupper(cells[4][0])) {
      std::string reason = as_in_source(cells[4].substr(0, cells[4].find(" (")));
      ++reasons;
      EXPECT_NE(std::string::npos, sources.find("\"" + reason)) << reason;
    }
  }
  EXPECT_GE(lines, 20u);
  EXPECT_GE(reasons, 10u);
}

}  // namespace

namespace e2e {
namespace {

// A port nothing listens on now, as a job's author might pick.
int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

class GuestProtocolExample : public SCENARIO {};

// The documented start-up script is the guest: it runs beside a stand-in VM that only idles,
// on the VM's real floppy image and shared folder, until the task it completes is over.
TEST_F(GuestProtocolExample, StartUpScriptRunsTheTaskToCompletion) {
  std::string doc = read_doc("docs/guest-protocol.md");
  std::vector<std::string> jobs = fenced(doc, "xml"), scripts = fenced(doc, "sh");
  ASSERT_EQ(1u, jobs.size());
  ASSERT_EQ(1u, scripts.size());
  ASSERT_TRUE(work.write("task/vbox_job.xml", jobs[0]));
  write_guest({"hang"});
  ASSERT_TRUE(work.write("guest.sh", scripts[0]));
  // In the guest the shared folder is a mount point; here it is a plain folder.
  ASSERT_TRUE(work.write("guest-bin/mountpoint", "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(0, chmod(work.file("guest-bin/mountpoint").c_str(), 0755));
  std::string path = getenv("PATH");
  setenv("PATH", (work.file("guest-bin") + ":" + build_dir() + ":" + path).c_str(), 1);
  setenv("SHARED", slot_path("shared").c_str(), 1);
  setenv("FLOPPY", slot_path("vm_floppy_0.img").c_str(), 1);

  POSIX_RUNNER runner;
  pid_t guest = -1;
  PROCESS_END guest_end;
  bool guest_done = false;
  std::string problem;
  auto watch = [&] {
    struct stat st;
    if (guest < 0 && stat(slot_path("vm_floppy_0.img").c_str(), &st) == 0) {
      runner.start({"/bin/sh", work.file("guest.sh")}, work.path(), work.file("guest.out"), guest, problem);
    }
    if (guest > 0 && !guest_done) guest_done = runner.poll(guest, guest_end);
  };
  ASSERT_NO_FATAL_FAILURE(run_client({"--set", "result_name=doc_100%_task_0"}, {}, watch, 120));
  setenv("PATH", path.c_str(), 1);
  ASSERT_GT(guest, 0) << problem;
  while (!guest_done) {
    guest_done = runner.poll(guest, guest_end);
    sleep_seconds(0.05);
  }

  EXPECT_FALSE(guest_end.signaled);
  EXPECT_EQ(0, guest_end.status) << work.read("guest.out");
  // A "%" in the task's name is text, never a format: the script goes on to its completion file.
  EXPECT_EQ("working on doc_100%_task_0\n", work.read("guest.out"));
  EXPECT_EQ("finished", report["outcome"]["state"].text()) << context();
  EXPECT_EQ(0, run()["finish"]["status"].number());
  EXPECT_EQ("Task doc_100%_task_0 done.\n", run()["finish"]["note"].text());
  ASSERT_EQ(1u, run()["trickles"].size());
  EXPECT_EQ("progress_trickle", run()["trickles"][0]["variety"].text());
  ASSERT_EQ(1u, run()["uploads"].size());
  EXPECT_EQ("first part of the result\n", work.read("out/uploads/result_part1.dat"));
  std::vector<double> fractions = status_values("fraction_done");
  ASSERT_FALSE(fractions.empty());
  EXPECT_GE(fractions.back(), 0.8);

  // Whatever the run left in the slot is in the operators' table of its files.
  std::vector<std::regex> listed;
  std::string files = read_doc("docs/operations.md");
  files = files.substr(0, files.find("\n## Reading"));
  for (const auto& cells : table_rows(files)) {
    const std::string& names = cells.at(0);
    for (size_t open = names.find('`'), close; open != std::string::npos; open = names.find('`', close + 1)) {
      close = names.find('`', open + 1);
      if (close == std::string::npos) break;
      std::string pattern = std::regex_replace(names.substr(open + 1, close - open - 1), std::regex("[.]"), "[.]");
      pattern = std::regex_replace(pattern, std::regex("SLOT"), "[0-9]+");
      pattern = std::regex_replace(pattern, std::regex("NAME"), ".+");
      pattern = std::regex_replace(pattern, std::regex("X{16}"), "[0-9a-f]{16}");
      listed.emplace_back(pattern);
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(slot_path())) {
    std::string name = entry.path().filename().string() + (entry.is_directory() ? "/" : "");
    bool found = false;
    for (const std::regex& pattern : listed) found = found || std::regex_match(name, pattern);
    EXPECT_TRUE(found) << name << " is not in the table of docs/operations.md";
  }
}

using JobFileClaims = SCENARIO;

// "A job needs memory_size_mb": without it VirtualBox refuses the VM and the task ends for good.
TEST_F(JobFileClaims, AJobWithoutMemoryFinishesAsFailed) {
  write_job("  <os_name>Linux26</os_name>\n  <enable_shared_directory/>\n"
            "  <completion_trigger_file>completion.txt</completion_trigger_file>\n",
            false);
  write_guest({"write completion.txt 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_TRUE(logged("Invalid RAM size: 0 MB")) << context();
  ASSERT_FALSE(run()["finish"].is_null()) << context();
  EXPECT_NE(0, run()["finish"]["status"].number());
  EXPECT_TRUE(run()["temporary_exit"].is_null());
}

// "pf_host_port is never used": the program chooses the host port itself.
TEST_F(JobFileClaims, TheJobsHostPortIsReplaced) {
  int wanted = free_tcp_port();
  ASSERT_GT(wanted, 0);
  write_job("  <enable_network/>\n  <pf_guest_port>80</pf_guest_port>\n  <pf_host_port>" + std::to_string(wanted) +
            "</pf_host_port>\n");
  write_guest({"sleep 2", "write completion.txt 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  std::vector<std::string> web = log_lines_starting("Detected: Web Application Enabled (http://localhost:");
  ASSERT_EQ(1u, web.size()) << context();
  int used = atoi(web[0].c_str() + strlen("Detected: Web Application Enabled (http://localhost:"));
  EXPECT_GT(used, 0);
  EXPECT_NE(wanted, used);
}

// The six lines the document shows are the ones the guest gets with enable_mirel_dataformat.
TEST_F(GuestProtocolExample, FloppyLinesAreTheOnesTheGuestGets) {
  std::vector<std::string> blocks = fenced(read_doc("docs/guest-protocol.md"), "text");
  ASSERT_EQ(1u, blocks.size());
  write_job("  <enable_floppyio/>\n  <enable_mirel_dataformat/>\n");
  write_guest({"floppy context.txt 20", "write completion.txt 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}, {}, nullptr, 90));
  std::string got = slot_file("shared/context.txt");
  ASSERT_FALSE(got.empty()) << context();
  auto names = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find('=')));
    return out;
  };
  EXPECT_EQ(names(got), names(blocks[0]));
}

}  // namespace
}  // namespace e2e
