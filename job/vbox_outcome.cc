#include "job/vbox_outcome.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "job/tag_reader.h"
#include "job/text_stream.h"
#include "job/vbox_checkpoint.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"

int VBOX_OUTCOME::parse() {
  FILE* file = open_file(OUTCOME_FILENAME, "r");
  if (!file) return ERR_FOPEN;
  TEXT_STREAM stream;
  stream.attach_file(file);
  TAG_READER reader(&stream);
  bool finish = false, delay = false;
  *this = VBOX_OUTCOME();
  int result = ERR_XML_PARSE;
  if (reader.open_root("vbox_outcome")) {
    while (!reader.next_tag()) {
      if (reader.is_tag && reader.tag_equals("/vbox_outcome")) {
        result = 0;
        break;
      }
      if (reader.is_tag) {
        if (reader.take_int("finish_status", status)) {
          finish = true;
          continue;
        }
        if (reader.take_int("restart_delay", status)) {
          delay = true;
          continue;
        }
        if (reader.take_bool("notice", notice)) continue;
        if (reader.take_string("message", message)) continue;
        if (reader.take_bool("tear_down", tear_down)) continue;
        if (reader.take_string("vm_name", vm_name)) continue;
      }
      wrapper_log("VBOX_OUTCOME::parse(): unexpected text %s", reader.tag);
    }
  }
  std::fclose(file);
  // Exactly one way to end, or the record says nothing it can be trusted for.
  if (result == 0 && finish == delay) result = ERR_XML_PARSE;
  temporary_exit = delay;
  return result;
}

int VBOX_OUTCOME::store() const {
  // Each byte escapes to at most six; the reader takes texts below its string scratch size.
  size_t capacity = message.size() * 6 + 1;
  if (capacity > TAG_READER::STRING_SCRATCH_SIZE - 1) capacity = TAG_READER::STRING_SCRATCH_SIZE - 1;
  std::unique_ptr<char[]> escaped(new char[capacity]);
  escape_xml_text(message.c_str(), escaped.get(), capacity);
  return replace_file(OUTCOME_FILENAME, [&](TEXT_STREAM& out) {
    out.print("<vbox_outcome>\n    <%s>%d</%s>\n    <notice>%d</notice>\n    <message>",
              temporary_exit ? "restart_delay" : "finish_status", status,
              temporary_exit ? "restart_delay" : "finish_status", notice ? 1 : 0);
    // In pieces: one print of the stream holds less than the longest message.
    const char* text = escaped.get();
    for (size_t left = std::strlen(text); left > 0;) {
      int piece = static_cast<int>(left < 65536 ? left : 65536);
      out.print("%.*s", piece, text);
      text += piece;
      left -= static_cast<size_t>(piece);
    }
    out.print("</message>\n%s", tear_down ? "    <tear_down/>\n" : "");
    // Escaped as the message is: the name comes from the client's result name.
    std::unique_ptr<char[]> name(new char[vm_name.size() * 6 + 1]);
    escape_xml_text(vm_name.c_str(), name.get(), vm_name.size() * 6 + 1);
    out.print("    <vm_name>%s</vm_name>\n</vbox_outcome>\n", name.get());
  });
}

int VBOX_OUTCOME::drop() {
  if (!path_exists(OUTCOME_FILENAME)) return 0;
  return std::remove(OUTCOME_FILENAME) == 0 ? 0 : ERR_UNLINK;
}
