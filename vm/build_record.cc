/*
 * Stores one VM name and a finished flag as a small XML file in the working directory, and reads
 * it back as FINISHED only when the record is whole, names the same VM and has the flag set.
 */
#include "vm/build_record.h"

#include <cstdio>

#include "job/tag_reader.h"
#include "job/text_stream.h"
#include "job/vbox_checkpoint.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"

BUILD_STATE read_build_record(const std::string& machine_name) {
  FILE* file = open_file(BUILD_RECORD_FILENAME, "r");
  if (!file) return BUILD_STATE::UNKNOWN;
  TEXT_STREAM stream;
  stream.attach_file(file);
  TAG_READER reader(&stream);
  std::string name;
  bool finished = false, whole = false;
  if (reader.open_root("vbox_build")) {
    while (!reader.next_tag()) {
      if (reader.is_tag && reader.tag_equals("/vbox_build")) {
        // Only the closing tag proves the record whole; a file cut off before it reads as UNKNOWN,
        // even with finished already 1.
        whole = true;
        break;
      }
      if (reader.is_tag && (reader.take_string("vm_name", name) || reader.take_bool("finished", finished))) continue;
    }
  }
  std::fclose(file);
  if (!whole || name != machine_name) return BUILD_STATE::UNKNOWN;
  // A whole record without a finished tag counts as STARTED, since the flag begins false.
  return finished ? BUILD_STATE::FINISHED : BUILD_STATE::STARTED;
}

int write_build_record(const std::string& machine_name, bool finished) {
  int rc = replace_file(BUILD_RECORD_FILENAME, [&](TEXT_STREAM& out) {
    out.print("<vbox_build>\n    <vm_name>%s</vm_name>\n    <finished>%d</finished>\n</vbox_build>\n",
              machine_name.c_str(), finished ? 1 : 0);
  });
  if (rc) wrapper_log("ERROR: Cannot record how far the VM's build went (%d).", rc);
  return rc;
}
