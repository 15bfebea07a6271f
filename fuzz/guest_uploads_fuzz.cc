// The guest's trickle and intermediate upload files in shared/ as the monitoring loop passes
// them on. First byte: what each of the two entries is (bits 0-1 the trickle, 2-3 the upload:
// a regular file, a link to a file outside shared/, a directory, nothing); the rest is the
// content of every file made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "api/runtime.h"
#include "fuzz/fuzz_support.h"
#include "job/vbox_job.h"
#include "lib/filesys.h"
#include "wrapper/shared_exchange.h"

namespace {

enum KIND { REGULAR, LINK, DIRECTORY, ABSENT };

void make_entry(const std::string& path, KIND kind, const uint8_t* data, size_t size) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  if (kind == REGULAR) write_input_file(path.c_str(), data, size);
  if (kind == LINK) symlink("../outside", path.c_str());
  if (kind == DIRECTORY) mkdir(path.c_str(), 0700);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  enter_private_directory();
  mkdir("shared", 0700);
  KIND trickle_kind = static_cast<KIND>(data[0] & 3);
  KIND upload_kind = static_cast<KIND>((data[0] >> 2) & 3);
  const uint8_t* body = data + 1;
  size_t body_size = size - 1;
  write_input_file("outside", body, body_size);
  make_entry("shared/trickle", trickle_kind, body, body_size);
  make_entry("shared/result", upload_kind, body, body_size);
  unlink("trickle_up.xml");
  unlink("vorna_ufr_result");

  reset_runtime_state();
  reset_trickle_state();
  VBOX_JOB job;
  job.trickle_trigger_file = {"trickle"};
  job.intermediate_upload_file.resize(1);
  job.intermediate_upload_file[0].file_name = "result";
  pass_trickle_files(job);
  pass_intermediate_uploads(job);
  runtime_state().upload_statuses.push_back(UPLOAD_STATUS_ENTRY{"result", 0});
  pass_intermediate_uploads(job);

  // A trickle body comes only from a regular file and never holds more than the guest wrote.
  std::string sent;
  if (load_file_string("trickle_up.xml", sent) == 0) {
    if (trickle_kind != REGULAR) __builtin_trap();
    std::string head = "<variety>trickle</variety>\n";
    if (sent.compare(0, head.size(), head) != 0) __builtin_trap();
    if (input_text(body, body_size).compare(0, sent.size() - head.size(), sent, head.size()) != 0) __builtin_trap();
  }
  if (path_exists("shared/trickle") && trickle_kind == REGULAR) __builtin_trap();  // sent at most once
  const INTERMEDIATE_FILE& entry = job.intermediate_upload_file[0];
  if (upload_kind == ABSENT && (entry.upload_started || entry.upload_finished)) __builtin_trap();
  return 0;
}
