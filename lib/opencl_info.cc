/*
 * Fills OpenCL descriptions from a tag reader. The CPU reader hands over to the device reader at
 * the nested start tag, and that one consumes input through its own end tag before the outer loop
 * goes on. The version numbers are derived only when the device's end tag is reached, so element
 * order does not matter. A loop that runs out of tags returns ERR_XML_PARSE.
 */
#include "lib/opencl_info.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "job/tag_reader.h"
#include "lib/error_codes.h"
#include "lib/numbers.h"

void OPENCL_DEVICE_INFO::clear() {
  // Zeroes every member at once, leaving the texts empty. This holds only while the struct has
  // plain members; a std::string here would be destroyed by it.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
}

void OPENCL_DEVICE_INFO::derive_version_numbers() {
  int major = 0;
  int minor = 0;
  // The text must start with "OpenCL" and give both numbers, otherwise the old version number
  // stays, which is 0 after clear(). Multiplying by 100.0 keeps large majors out of int overflow:
  // 99999999.2 gives 9999999902, which is then held to INT_MAX.
  if (std::sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) == 2) {
    opencl_device_version_int = truncate_to_int(major * 100.0 + minor);
  }
  device_build_number = 0;
  const char* open = std::strrchr(opencl_device_version, '(');
  if (open == nullptr) return;
  double value = 0;
  if (std::sscanf(open + 1, "%lf", &value) == 1) {
    // Rounds to the nearest integer, since a decimal such as 1800.8 times 100 may land just below
    // the whole number.
    device_build_number = truncate_to_int(std::floor(value * 100 + 0.5));
  }
}

// A tag that no branch takes is passed over, so unknown elements do no harm.
int OPENCL_DEVICE_INFO::parse(TAG_READER& reader, const char* end_tag) {
  while (!reader.next_tag()) {
    if (reader.tag_equals(end_tag)) {
      derive_version_numbers();
      return 0;
    }
    if (reader.take_text("name", name, sizeof(name))) continue;
    if (reader.take_text("vendor", vendor, sizeof(vendor))) continue;
    if (reader.take_ullong("vendor_id", vendor_id)) continue;
    if (reader.take_int("available", available)) continue;
    if (reader.take_ullong("half_fp_config", half_fp_config)) continue;
    if (reader.take_ullong("single_fp_config", single_fp_config)) continue;
    if (reader.take_ullong("double_fp_config", double_fp_config)) continue;
    if (reader.take_int("endian_little", endian_little)) continue;
    if (reader.take_ullong("execution_capabilities", execution_capabilities)) continue;
    if (reader.take_text("extensions", extensions, sizeof(extensions))) continue;
    if (reader.take_ullong("global_mem_size", global_mem_size)) continue;
    if (reader.take_ullong("local_mem_size", local_mem_size)) continue;
    if (reader.take_int("max_clock_frequency", max_clock_frequency)) continue;
    if (reader.take_int("max_compute_units", max_compute_units)) continue;
    if (reader.take_text("opencl_platform_version", opencl_platform_version,
                         sizeof(opencl_platform_version))) {
      continue;
    }
    if (reader.take_text("opencl_device_version", opencl_device_version,
                         sizeof(opencl_device_version))) {
      continue;
    }
    if (reader.take_text("opencl_driver_version", opencl_driver_version,
                         sizeof(opencl_driver_version))) {
      continue;
    }
    if (reader.take_int("device_num", device_num)) continue;
    if (reader.take_double("peak_flops", peak_flops)) continue;
    if (reader.take_double("opencl_available_ram", opencl_available_ram)) continue;
    if (reader.take_int("opencl_device_index", opencl_device_index)) continue;
    if (reader.take_flag("warn_bad_cuda", warn_bad_cuda)) continue;
  }
  return ERR_XML_PARSE;
}

void OPENCL_CPU_INFO::clear() {
  platform_vendor[0] = 0;
  opencl_prop.clear();
}

int OPENCL_CPU_INFO::parse(TAG_READER& reader) {
  while (!reader.next_tag()) {
    if (reader.tag_equals("/opencl_cpu_prop")) {
      // The vendor is checked only here, so it may stand before or after the device element.
      return platform_vendor[0] ? 0 : ERR_XML_PARSE;
    }
    if (reader.take_text("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
    if (reader.tag_equals("opencl_cpu_info")) {
      int result = opencl_prop.parse(reader, "/opencl_cpu_info");
      if (result) return result;
    }
  }
  return ERR_XML_PARSE;
}
