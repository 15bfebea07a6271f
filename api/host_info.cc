/*
 * Fills a host description from the XML the client wrote. Each tag is offered to one take call
 * after another until one accepts it, and nested device blocks go to their own parsers on the same
 * reader. Parsing does not clear first, so a field missing from the input keeps its earlier value.
 */
#include "api/host_info.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "job/tag_reader.h"
#include "lib/error_codes.h"

void HOST_DESCRIPTION::clear() {
  // Zeroing comes first because the nested clear calls may set values other than zero, which a
  // later memset would wipe out.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  coprocs.clear();
  for (OPENCL_CPU_INFO& platform : opencl_cpu_prop) platform.clear();
}

namespace {

// The client writes the measured speeds with a sign on some hosts; only the size counts.
bool take_speed(TAG_READER& reader, const char* name, double& value) {
  if (!reader.take_double(name, value)) return false;
  // A speed given as -3e9 is stored as 3e9.
  value = std::fabs(value);
  return true;
}

}  // namespace

int HOST_DESCRIPTION::parse(TAG_READER& reader, bool benchmarks_only) {
  while (!reader.next_tag()) {
    if (reader.tag_equals("/host_info")) return 0;
    if (take_speed(reader, "p_fpops", p_fpops)) continue;
    if (take_speed(reader, "p_iops", p_iops)) continue;
    if (take_speed(reader, "p_membw", p_membw)) continue;
    if (reader.take_double("p_calculated", p_calculated)) continue;
    if (reader.take_flag("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
    if (reader.take_text("host_cpid", host_cpid, sizeof(host_cpid))) continue;
    // The tags above are read in both modes. From here on a benchmarks-only parse passes over
    // everything, so the device lists stay as they were.
    if (benchmarks_only) continue;

    if (reader.take_int("timezone", timezone)) continue;
    if (reader.take_text("domain_name", domain_name, sizeof(domain_name))) continue;
    if (reader.take_text("ip_addr", ip_addr, sizeof(ip_addr))) continue;
    if (reader.take_int("p_ncpus", p_ncpus)) continue;
    if (reader.take_text("p_vendor", p_vendor, sizeof(p_vendor))) continue;
    if (reader.take_text("p_model", p_model, sizeof(p_model))) continue;
    if (reader.take_text("p_features", p_features, sizeof(p_features))) {
      // The cast matters: tolower is undefined for a negative char other than EOF.
      for (char* c = p_features; *c; c++) {
        *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
      }
      continue;
    }
    if (reader.take_double("m_nbytes", m_nbytes)) continue;
    if (reader.take_double("m_cache", m_cache)) continue;
    if (reader.take_double("m_swap", m_swap)) continue;
    if (reader.take_double("d_total", d_total)) continue;
    if (reader.take_double("d_free", d_free)) continue;
    if (reader.take_text("os_name", os_name, sizeof(os_name))) continue;
    if (reader.take_text("os_version", os_version, sizeof(os_version))) continue;
    if (reader.take_text("virtualbox_version", virtualbox_version, sizeof(virtualbox_version))) {
      continue;
    }
    if (reader.tag_equals("coprocs")) {
      int result = coprocs.parse(reader);
      // A bad coprocessor block ends the whole parse with its own code, while a refused OpenCL
      // platform below is merely dropped.
      if (result) return result;
      continue;
    }
    if (reader.tag_equals("opencl_cpu_prop")) {
      if (num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS) {
        OPENCL_CPU_INFO& platform = opencl_cpu_prop[num_opencl_cpu_platforms];
        platform.clear();
        // The count rises only on success, so the next block clears and reuses the entry of a
        // refused one.
        if (platform.parse(reader) == 0) num_opencl_cpu_platforms++;
      } else {
        // Skipping the whole element keeps its inner tags from being tried as host fields.
        reader.skip_element("opencl_cpu_prop", false, "HOST_DESCRIPTION::parse");
      }
    }
  }
  return ERR_XML_PARSE;
}
