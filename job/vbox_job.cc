/*
 * Reads the XML job description into a VBOX_JOB, one tag at a time. The main loop offers each tag
 * to the table-driven settings, then to the file names, then to port_forward, and logs what none
 * of them takes. A port_forward element is read into a rule of its own, which is checked and
 * expanded into single-port rules before it joins the list. Unknown elements and unreadable values
 * do not fail the parse; a wrong root or a missing end tag does.
 */
#include "job/vbox_job.h"

#include <cstdio>

#include "api/resolve_path.h"
#include "job/tag_reader.h"
#include "job/text_stream.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"

namespace {

constexpr int HIGHEST_PORT = 65535;

// Takes long long so that a first port plus a huge count can be compared without overflowing int.
bool port_in_range(long long port) { return port >= 1 && port <= HIGHEST_PORT; }

// Appends rule, expanded over its nports consecutive ports. A rule reaching outside 1-65535
// is dropped whole: forwarding port 0 or a wrapped port is never meant, and a huge nports
// would otherwise flood the list and the forwarding commands built from it.
void add_port_forward(const VBOX_PORT_FORWARD& rule, std::vector<VBOX_PORT_FORWARD>& list) {
  if (rule.nports < 0) {
    wrapper_log("VBOX_JOB::parse(): port forward %d to %d with %d ports dropped", rule.host_port,
                rule.guest_port, rule.nports);
    return;
  }
  // Offset of the last port covered; counts 0 and 1 both give 0. With host port 1000 and nports
  // 2147483647 the sum below is 2147484646, more than a 32-bit int holds, hence the wider type.
  long long last = rule.nports > 0 ? rule.nports - 1 : 0;
  // The ports are consecutive, so checking both ends covers those between. Host port 65534 with 3
  // ports would end at 65536, so that rule is dropped.
  if (!port_in_range(rule.host_port) || !port_in_range(rule.guest_port) ||
      !port_in_range(rule.host_port + last) || !port_in_range(rule.guest_port + last)) {
    wrapper_log("VBOX_JOB::parse(): port forward %d to %d with %d ports is outside 1-65535; dropped",
                rule.host_port, rule.guest_port, rule.nports);
    return;
  }
  if (rule.nports == 0) {
    list.push_back(rule);
    return;
  }
  // 100 to 80 with 3 ports becomes 100 to 80, 101 to 81 and 102 to 82. Each copy gets nports 0, so
  // readers of the list see single rules and need not expand again.
  for (int i = 0; i < rule.nports; ++i) {
    VBOX_PORT_FORWARD one = rule;
    one.nports = 0;
    one.host_port += i;
    one.guest_port += i;
    list.push_back(one);
  }
}

// Tries the current tag against each known setting and returns true once one has taken it. A value
// that cannot be read counts as not taken, so the field keeps its value and the caller logs the
// tag. A repeated element overwrites the earlier value.
bool take_settings(TAG_READER& reader, VBOX_JOB& job) {
  // The tables pair an element name with a pointer to the member it fills. A new setting needs a
  // row here and a default in VBOX_JOB::clear.
  static const struct {
    const char* name;
    std::string VBOX_JOB::*field;
  } STRINGS[] = {{"vm_disk_controller_type", &VBOX_JOB::vm_disk_controller_type},
                 {"vm_disk_controller_model", &VBOX_JOB::vm_disk_controller_model},
                 {"os_name", &VBOX_JOB::os_name}};
  static const struct {
    const char* name;
    double VBOX_JOB::*field;
  } DOUBLES[] = {{"memory_size_mb", &VBOX_JOB::memory_size_mb},
                 {"job_duration", &VBOX_JOB::job_duration},
                 {"minimum_checkpoint_interval", &VBOX_JOB::minimum_checkpoint_interval},
                 {"guest_silence_limit", &VBOX_JOB::guest_silence_limit}};
  static const struct {
    const char* name;
    bool VBOX_JOB::*field;
  } FLAGS[] = {{"enable_mirel_dataformat", &VBOX_JOB::enable_mirel_dataformat},
               {"enable_network", &VBOX_JOB::enable_network},
               {"network_bridged_mode", &VBOX_JOB::network_bridged_mode},
               {"enable_shared_directory", &VBOX_JOB::enable_shared_directory},
               {"enable_floppyio", &VBOX_JOB::enable_floppyio},
               {"enable_cache_disk", &VBOX_JOB::enable_cache_disk},
               {"enable_isocontextualization", &VBOX_JOB::enable_isocontextualization},
               {"enable_remotedesktop", &VBOX_JOB::enable_remotedesktop},
               {"enable_pexo", &VBOX_JOB::enable_pexo},
               {"enable_graphics_support", &VBOX_JOB::enable_graphics_support},
               {"enable_vm_savestate_usage", &VBOX_JOB::enable_vm_savestate_usage},
               {"disable_automatic_checkpoints", &VBOX_JOB::disable_automatic_checkpoints}};

  for (const auto& s : STRINGS) {
    if (reader.take_string(s.name, job.*s.field)) return true;
  }
  for (const auto& d : DOUBLES) {
    if (reader.take_double(d.name, job.*d.field)) return true;
  }
  if (reader.take_string("fraction_done_filename", job.fraction_done_filename)) return true;
  for (const auto& f : FLAGS) {
    if (reader.take_bool(f.name, job.*f.field)) return true;
  }
  // A number too large for int fails the take: with 4294967296, pf_host_port stays as it was.
  return reader.take_int("pf_guest_port", job.pf_guest_port) ||
         reader.take_int("pf_host_port", job.pf_host_port);
}

// Elements that may be repeated are appended in file order, while for the two single trigger files
// the last one wins. An empty element still counts and adds an empty name.
bool take_file_names(TAG_READER& reader, VBOX_JOB& job) {
  std::string name;
  if (reader.take_string("copy_to_shared", name)) {
    job.copy_to_shared.push_back(name);
  } else if (reader.take_string("trickle_trigger_file", name)) {
    job.trickle_trigger_file.push_back(name);
  } else if (reader.take_string("completion_trigger_file", name)) {
    job.completion_trigger_file = name;
  } else if (reader.take_string("temporary_exit_trigger_file", name)) {
    job.temporary_exit_trigger_file = name;
  } else if (reader.take_string("intermediate_upload_file", name)) {
    INTERMEDIATE_FILE file;
    file.file_name = name;
    job.intermediate_upload_file.push_back(file);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The zeros matter to parse, which reads a port of 0 at the end tag as not given.
void VBOX_PORT_FORWARD::clear() {
  host_port = 0;
  guest_port = 0;
  is_remote = false;
  nports = 0;
}

// Child elements may come in any order, so the ports are checked at the end tag. The rule must be
// cleared beforehand, as ports left from earlier use would pass for given ones.
int VBOX_PORT_FORWARD::parse(TAG_READER& reader) {
  while (!reader.next_tag()) {
    if (reader.tag_equals("/port_forward")) {
      if (host_port == 0) {
        wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified host port");
        return ERR_XML_PARSE;
      }
      if (guest_port == 0) {
        wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified guest port");
        return ERR_XML_PARSE;
      }
      return 0;
    }
    if (reader.take_bool("is_remote", is_remote)) continue;
    if (reader.take_int("host_port", host_port)) continue;
    if (reader.take_int("guest_port", guest_port)) continue;
    if (reader.take_int("nports", nports)) continue;
    // An unknown element is skipped item by item, so its start tag, text and end tag are logged
    // one after another.
    wrapper_log("VBOX_PORT_FORWARD::parse(): unexpected text %s", reader.tag);
  }
  // Input ended before the end tag; the rule is refused even if both ports were read.
  return ERR_XML_PARSE;
}

// parse does not call this, so an object used for a second job has to be cleared first or its
// lists keep the old entries.
void VBOX_JOB::clear() {
  os_name.clear();
  vm_disk_controller_type = "ide";
  vm_disk_controller_model = "PIIX4";
  memory_size_mb = 0;
  enable_mirel_dataformat = false;
  enable_isocontextualization = false;
  enable_cache_disk = false;
  enable_network = false;
  network_bridged_mode = false;
  enable_shared_directory = false;
  enable_floppyio = false;
  enable_remotedesktop = false;
  enable_pexo = false;
  enable_graphics_support = false;
  enable_vm_savestate_usage = false;
  disable_automatic_checkpoints = false;
  job_duration = 0;
  fraction_done_filename.clear();
  pf_guest_port = 0;
  pf_host_port = 0;
  port_forward.clear();
  minimum_checkpoint_interval = 600;
  guest_silence_limit = 0;
  copy_to_shared.clear();
  trickle_trigger_file.clear();
  intermediate_upload_file.clear();
  completion_trigger_file.clear();
  temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse() { return parse("vbox_job.xml"); }

int VBOX_JOB::parse(const char* logical_name) {
  std::string path;
  // Yields the real file behind the logical name; the message below shows that path, not the name
  // asked for.
  vorna_resolve_path(logical_name, path);
  FILE* file = open_file(path.c_str(), "r");
  if (!file) {
    wrapper_log("VBOX_JOB::parse(): can't open job file %s", path.c_str());
    return ERR_FOPEN;
  }
  TEXT_STREAM stream;
  stream.attach_file(file);
  TAG_READER reader(&stream);
  // Stays an error until the end tag is seen, so a wrong root and a file cut short both return it.
  // Settings read before the cut remain in the object.
  int result = ERR_XML_PARSE;
  if (reader.open_root("vbox_job")) {
    while (!reader.next_tag()) {
      if (!reader.is_tag) {
        wrapper_log("VBOX_JOB::parse(): unexpected text %s", reader.tag);
        continue;
      }
      // Reading stops here, so anything after the root element is not looked at.
      if (reader.tag_equals("/vbox_job")) {
        result = 0;
        break;
      }
      if (take_settings(reader, *this) || take_file_names(reader, *this)) continue;
      if (reader.tag_equals("port_forward")) {
        // A fresh rule for each element, so no port carries over from the one before.
        VBOX_PORT_FORWARD rule;
        // A rule with an unspecified port, or cut off by the end of the file, is not used.
        if (rule.parse(reader) == 0) add_port_forward(rule, port_forward);
        // A refused rule has no effect on the result by itself. If the file ended inside it, the
        // loop ends too and the error stands.
        continue;
      }
      wrapper_log("VBOX_JOB::parse(): unexpected text %s", reader.tag);
    }
  }
  std::fclose(file);
  return result;
}
