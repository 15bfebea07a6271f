/*
 * Reads init_data.xml into a TASK_INIT_DATA and keeps the runtime's own record of it. The parser
 * handles the nested blocks and the account key itself and leaves plain fields to tables that pair
 * a tag with a member. A reload clears the one static record and parses the file into it; other
 * code then gets a copy, or a const reference to the live record. When the file is absent or
 * cannot be parsed, the reload reports standalone mode and returns an error code.
 */
#include "api/init_data.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "job/tag_reader.h"
#include "job/text_stream.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/str_util.h"

OWNED_TEXT::OWNED_TEXT(const OWNED_TEXT& other) {
  // strdup must not be given a null pointer, so an empty holder stays empty.
  if (other.text_) text_ = strdup(other.text_);
}

OWNED_TEXT& OWNED_TEXT::operator=(const OWNED_TEXT& other) {
  // The duplicate is made before reset frees the old text. Copying a holder onto itself is
  // skipped, because other.text_ is the very text that would be released.
  if (this != &other) reset(other.text_ ? strdup(other.text_) : nullptr);
  return *this;
}

OWNED_TEXT::~OWNED_TEXT() { std::free(text_); }

void OWNED_TEXT::reset(char* text) {
  // Without this check, passing in the text already held would free it and then keep the dangling
  // pointer.
  if (text == text_) return;
  std::free(text_);
  text_ = text;
}

TASK_INIT_DATA::TASK_INIT_DATA() { clear(); }

// Fields are reset one by one because the record owns heap text: zeroing its bytes would lose that
// pointer without freeing it. A new field needs a line here, or a reload would carry over its old
// value.
void TASK_INIT_DATA::clear() {
  major_version = minor_version = release = app_version = 0;
  app_name[0] = symstore[0] = acct_mgr_url[0] = 0;
  project_preferences.reset();
  userid = teamid = hostid = 0;
  user_name[0] = team_name[0] = project_dir[0] = vorna_dir[0] = 0;
  wu_name[0] = result_name[0] = authenticator[0] = 0;
  slot = client_pid = 0;
  user_total_credit = user_expavg_credit = host_total_credit = host_expavg_credit = 0;
  resource_share_fraction = 0;
  host_info.clear();
  proxy_info.clear();
  global_preferences.set_defaults();
  starting_elapsed_time = 0;
  using_sandbox = vm_extensions_disabled = false;
  rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
  computation_deadline = 0;
  fraction_done_start = fraction_done_end = 0;
  gpu_type[0] = 0;
  // Zero could name a real device, so -1 stands for none given.
  gpu_device_num = gpu_opencl_dev_index = -1;
  gpu_usage = ncpus = 0;
  vbox_window = false;
  checkpoint_period = 0;
  shm_key = 0;
  wu_cpu_time = 0;
}

namespace {

using TEXT_FIELD = char (TASK_INIT_DATA::*)[256];

// The member type is an array of exactly 256 characters, so a text field of another size cannot go
// into this table. That is why gpu_type, with 64, is taken separately in take_field.
struct TEXT_TAG {
  const char* tag;
  TEXT_FIELD field;
};

// The authenticator has the right size but is left out on purpose: the parser treats it apart so
// that a malformed key is not printed.
const TEXT_TAG TEXT_TAGS[] = {
    {"app_name", &TASK_INIT_DATA::app_name},
    {"symstore", &TASK_INIT_DATA::symstore},
    {"acct_mgr_url", &TASK_INIT_DATA::acct_mgr_url},
    {"user_name", &TASK_INIT_DATA::user_name},
    {"team_name", &TASK_INIT_DATA::team_name},
    {"project_dir", &TASK_INIT_DATA::project_dir},
    {"vorna_dir", &TASK_INIT_DATA::vorna_dir},
    {"wu_name", &TASK_INIT_DATA::wu_name},
    {"result_name", &TASK_INIT_DATA::result_name},
};

struct INT_TAG {
  const char* tag;
  int TASK_INIT_DATA::*field;
};

// To add a plain integer field, add a row here and a reset in clear; the parser needs no change.
// The same goes for the tables of reals and flags.
const INT_TAG INT_TAGS[] = {
    {"major_version", &TASK_INIT_DATA::major_version},
    {"minor_version", &TASK_INIT_DATA::minor_version},
    {"release", &TASK_INIT_DATA::release},
    {"app_version", &TASK_INIT_DATA::app_version},
    {"userid", &TASK_INIT_DATA::userid},
    {"teamid", &TASK_INIT_DATA::teamid},
    {"hostid", &TASK_INIT_DATA::hostid},
    {"slot", &TASK_INIT_DATA::slot},
    {"client_pid", &TASK_INIT_DATA::client_pid},
    {"gpu_device_num", &TASK_INIT_DATA::gpu_device_num},
    {"gpu_opencl_dev_index", &TASK_INIT_DATA::gpu_opencl_dev_index},
    {"shm_key", &TASK_INIT_DATA::shm_key},
};

struct REAL_TAG {
  const char* tag;
  double TASK_INIT_DATA::*field;
};

const REAL_TAG REAL_TAGS[] = {
    {"user_total_credit", &TASK_INIT_DATA::user_total_credit},
    {"user_expavg_credit", &TASK_INIT_DATA::user_expavg_credit},
    {"host_total_credit", &TASK_INIT_DATA::host_total_credit},
    {"host_expavg_credit", &TASK_INIT_DATA::host_expavg_credit},
    {"resource_share_fraction", &TASK_INIT_DATA::resource_share_fraction},
    {"starting_elapsed_time", &TASK_INIT_DATA::starting_elapsed_time},
    {"rsc_fpops_est", &TASK_INIT_DATA::rsc_fpops_est},
    {"rsc_fpops_bound", &TASK_INIT_DATA::rsc_fpops_bound},
    {"rsc_memory_bound", &TASK_INIT_DATA::rsc_memory_bound},
    {"rsc_disk_bound", &TASK_INIT_DATA::rsc_disk_bound},
    {"computation_deadline", &TASK_INIT_DATA::computation_deadline},
    {"fraction_done_start", &TASK_INIT_DATA::fraction_done_start},
    {"fraction_done_end", &TASK_INIT_DATA::fraction_done_end},
    {"gpu_usage", &TASK_INIT_DATA::gpu_usage},
    {"ncpus", &TASK_INIT_DATA::ncpus},
    {"checkpoint_period", &TASK_INIT_DATA::checkpoint_period},
    {"wu_cpu_time", &TASK_INIT_DATA::wu_cpu_time},
};

struct FLAG_TAG {
  const char* tag;
  bool TASK_INIT_DATA::*field;
};

const FLAG_TAG FLAG_TAGS[] = {
    {"using_sandbox", &TASK_INIT_DATA::using_sandbox},
    {"vm_extensions_disabled", &TASK_INIT_DATA::vm_extensions_disabled},
    {"vbox_window", &TASK_INIT_DATA::vbox_window},
};

// Takes the plain field the current item names. True when one took it.
bool take_field(TAG_READER& reader, TASK_INIT_DATA& record) {
  for (const TEXT_TAG& t : TEXT_TAGS) {
    // Because the member is an array, sizeof gives its full 256 bytes and not the size of a
    // pointer.
    if (reader.take_text(t.tag, record.*t.field, sizeof(record.*t.field))) return true;
  }
  for (const INT_TAG& t : INT_TAGS) {
    if (reader.take_int(t.tag, record.*t.field)) return true;
  }
  for (const REAL_TAG& t : REAL_TAGS) {
    if (reader.take_double(t.tag, record.*t.field)) return true;
  }
  for (const FLAG_TAG& t : FLAG_TAGS) {
    if (reader.take_flag(t.tag, record.*t.field)) return true;
  }
  return reader.take_text("gpu_type", record.gpu_type, sizeof(record.gpu_type));
}

const char* stamp() { return format_local_time(now_seconds()); }

}  // namespace

int parse_init_data_file(FILE* file, TASK_INIT_DATA& record) {
  TEXT_STREAM stream;
  stream.attach_file(file);
  TAG_READER reader(&stream);
  // This check comes before the clear, so a document without the start tag leaves the record as it
  // was.
  if (!reader.open_root("app_init_data")) {
    std::fprintf(stderr, "%s: no start tag in app init data\n", stamp());
    return ERR_XML_PARSE;
  }
  record.clear();
  record.fraction_done_start = 0;
  // Set after clear, which zeroes it, and before the loop, so that a value in the file still wins.
  // Without the tag, the task's range runs from 0 to 1.
  record.fraction_done_end = 1.0;

  // Set while the rest of a malformed account key may still come as text: it is never printed.
  bool inside_key = false;
  while (!reader.next_tag()) {
    if (!reader.is_tag) {
      if (!inside_key) {
        std::fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", stamp(), reader.tag);
      }
      continue;
    }
    if (reader.tag_equals("/authenticator")) inside_key = false;
    if (reader.tag_equals("/app_init_data")) return 0;
    if (reader.tag_equals("project_preferences")) {
      char* text = nullptr;
      // The raw block is read straight from the file, which the reader's stream is attached to as
      // well, so the tag loop carries on behind it.
      int result = read_element_text(file, "project_preferences", text);
      if (result) return result;
      // The record takes ownership of the malloc'd text, so it is not freed here.
      record.project_preferences.reset(text);
      continue;
    }
    if (reader.tag_equals("global_preferences")) {
      // read_block needs somewhere to put the mask and the venue result; neither is used
      // afterwards.
      GLOBAL_PREFS_GIVEN mask;
      bool found_venue = false;
      int result = record.global_preferences.read_block(reader, "", found_venue, mask);
      if (result) return result;
      continue;
    }
    if (reader.tag_equals("host_info")) {
      record.host_info.parse(reader, false);
      continue;
    }
    if (reader.tag_equals("proxy_info")) {
      record.proxy_info.parse(reader);
      continue;
    }
    // Tried ahead of the general handling below, so that a well-formed key is consumed here.
    if (reader.take_text("authenticator", record.authenticator, sizeof(record.authenticator))) {
      continue;
    }
    // Reached only when take_text refused the element although the tag matches. Text items are
    // then kept out of the log until the closing tag turns the flag off.
    if (reader.tag_equals("authenticator")) {
      inside_key = true;
      continue;
    }
    if (take_field(reader, record)) continue;
    // An unknown element is skipped as a whole; otherwise a tag nested in it could be mistaken for
    // one of the record's own fields.
    reader.skip_element(reader.tag, false, "parse_init_data_file");
  }
  std::fprintf(stderr, "%s: parse_init_data_file: no end tag\n", stamp());
  return ERR_XML_PARSE;
}

namespace {

// Built on first use, so it is ready even if called while other static objects are still being
// constructed.
TASK_INIT_DATA& own_record() {
  static TASK_INIT_DATA record;
  return record;
}

// "HH:MM:SS (pid):", the start of every runtime message.
const char* runtime_prefix(char* buffer, size_t size) {
  time_t now = static_cast<time_t>(now_seconds());
  struct tm local;
  char clock_text[32];
  if (localtime_r(&now, &local) == nullptr) {
    // Both fallbacks put a plain text in the buffer, so callers can print the result without
    // checking for failure.
    copy_bounded(buffer, "localtime() failed", size);
  } else if (std::strftime(clock_text, sizeof(clock_text), "%H:%M:%S", &local) == 0) {
    copy_bounded(buffer, "strftime() failed", size);
  } else {
    // For process 4321 at five past two this gives, for example, "14:05:00 (4321):".
    std::snprintf(buffer, size, "%s (%d):", clock_text, static_cast<int>(getpid()));
  }
  return buffer;
}

}  // namespace

int vorna_reload_init_data() {
  TASK_INIT_DATA& record = own_record();
  // Clearing before the file is looked for means that a reload without a file does not leave the
  // previous task's values behind.
  record.clear();
  // This value holds when there is no file to read. A parse that gets past the start tag clears
  // the record again, and the period then comes from the file.
  record.checkpoint_period = 300;
  char prefix[64];
  FILE* file = path_exists("init_data.xml") ? open_file("init_data.xml", "r") : nullptr;
  if (file == nullptr) {
    std::fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                 runtime_prefix(prefix, sizeof(prefix)));
    return ERR_FOPEN;
  }
  int result = parse_init_data_file(file, record);
  // The parser leaves the file open, so it is closed here, ahead of the result check, for success
  // and failure alike.
  std::fclose(file);
  if (result) {
    std::fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                 runtime_prefix(prefix, sizeof(prefix)));
    return result;
  }
  return 0;
}

int vorna_copy_init_data(TASK_INIT_DATA& record) {
  // The assignment duplicates the project preferences, so the caller's copy keeps its text when a
  // later reload releases the runtime's own.
  record = own_record();
  return 0;
}

// This is the live record, not a snapshot: a reload changes it in place and frees the project
// preferences, so a pointer obtained from them must not be kept across one.
const TASK_INIT_DATA& runtime_init_data() { return own_record(); }
