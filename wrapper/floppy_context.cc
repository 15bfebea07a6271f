/*
 * Builds one text for the guest and sends it in a single floppy_send call. hand_floppy_context
 * picks the form, and the helpers turn the parsed data into lines that hold one value each.
 */
#include "wrapper/floppy_context.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "api/init_data.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace {

// One value per line: a line break inside a value would forge further variables.
template <size_t N>
std::string one_line(const char (&value)[N]) {
  // strnlen stops at N, so an array filled without a terminating zero is not read past its end.
  std::string text(value, strnlen(value, N));
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// With %.17g the result fits the buffer easily, and 17 digits are enough to read back the same
// double: 0.1 becomes 0.10000000000000001.
std::string number(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string context_lines(const TASK_INIT_DATA& init_data) {
  char userid[32];
  char hostid[32];
  std::snprintf(userid, sizeof userid, "%d", init_data.userid);
  std::snprintf(hostid, sizeof hostid, "%d", init_data.hostid);
  return "VORNA_USERNAME=" + one_line(init_data.user_name) + "\n" +
         "VORNA_AUTHENTICATOR=" + one_line(init_data.authenticator) + "\n" +
         "VORNA_USERID=" + userid + "\n" +
         "VORNA_HOSTID=" + hostid + "\n" +
         "VORNA_USER_TOTAL_CREDIT=" + number("%.17g", init_data.user_total_credit) + "\n" +
         "VORNA_HOST_TOTAL_CREDIT=" + number("%.17g", init_data.host_total_credit) + "\n";
}

}  // namespace

void hand_floppy_context(const TASK_INIT_DATA& init_data, VBOX_BASE& vm) {
  if (!vm.enable_floppyio) return;
  std::string text;
  if (!vm.enable_mirel_dataformat) {
    if (load_file_string("init_data.xml", text) != 0) {
      wrapper_log("WARNING: Cannot write init_data.xml to floppy abstration device");
      // Whatever a failed load put in text is dropped, so the guest gets the whole file or
      // nothing.
      text.clear();
    }
  } else {
    text = context_lines(init_data);
  }
  // An empty text still clears what an earlier run left for the guest.
  vm.floppy_send(text);
}
