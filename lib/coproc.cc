/*
 * Reads a list of coprocessors from XML into one detailed record per GPU family and a flat array
 * of generic entries. COPROCESSOR_LIST::parse() picks a reader by opening tag; each device reader
 * consumes elements up to its own closing tag, then derives speed and memory figures that were not
 * given. Only after that is the generic part copied into the array, so the copy includes the
 * derived figures. A bad device record is dropped without failing the list.
 */
#include "lib/coproc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "job/tag_reader.h"
#include "lib/error_codes.h"
#include "lib/numbers.h"
#include "lib/str_util.h"

namespace {

// The elements every GPU record shares. True when the current item was one of them.
bool take_common_gpu_field(TAG_READER& reader, COPROCESSOR& c, char* name, size_t name_size) {
  // Takes at most one element, as the chain stops at the first match. name_size is passed along
  // because a pointer does not carry its buffer's size.
  return reader.take_int("count", c.count) || reader.take_double("peak_flops", c.peak_flops) ||
         reader.take_flag("have_opencl", c.have_opencl) ||
         reader.take_double("available_ram", c.available_ram) ||
         reader.take_double("req_secs", c.req_secs) ||
         reader.take_double("req_instances", c.req_instances) ||
         reader.take_double("estimated_delay", c.estimated_delay) ||
         reader.take_text("name", name, name_size);
}

// "a b c" into three ints; missing numbers stay as they were.
void split_three(const char* text, int out[3]) {
  std::sscanf(text, "%d %d %d", &out[0], &out[1], &out[2]);
}

// Expects the opening tag to be consumed already. Unknown elements are skipped, and input that
// ends before the closing tag is an error.
int parse_pci_info(TAG_READER& reader, PCI_INFO& info) {
  while (!reader.next_tag()) {
    if (reader.tag_equals("/pci_info")) return 0;
    if (reader.take_int("bus_id", info.bus_id)) continue;
    if (reader.take_int("device_id", info.device_id)) continue;
    if (reader.take_int("domain_id", info.domain_id)) continue;
  }
  return ERR_XML_PARSE;
}

}  // namespace

void COPROCESSOR::clear() {
  // Wipes the object as raw bytes, so its fields must stay plain data: a std::string or a virtual
  // function here would be destroyed by this.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  // By default instance i is device i; a device_nums element can override this.
  for (int i = 0; i < MAX_COPROC_INSTANCES; i++) device_nums[i] = i;
  opencl_prop.clear();
}

int COPROCESSOR::parse(TAG_READER& reader) {
  while (!reader.next_tag()) {
    // A record without a type is refused, even when the rest of it was well formed.
    if (reader.tag_equals("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
    if (reader.take_text("type", type, sizeof(type))) continue;
    if (reader.take_int("count", count)) continue;
    if (reader.take_double("req_secs", req_secs)) continue;
    if (reader.take_double("req_instances", req_instances)) continue;
    if (reader.take_double("peak_flops", peak_flops)) continue;
    char numbers[256];
    if (reader.take_text("device_nums", numbers, sizeof(numbers))) {
      char* position = numbers;
      // Reads numbers until one is missing or the array is full. After clear(), "2 5" gives 2, 5,
      // 2, 3 and so on: the entries not named keep their old values.
      for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
        char* end = nullptr;
        long value = std::strtol(position, &end, 10);
        if (end == position) break;
        device_nums[i] = static_cast<int>(value);
        position = end;
      }
      continue;
    }
    if (reader.take_flag("non_gpu", non_gpu)) continue;
  }
  return ERR_XML_PARSE;
}

void NVIDIA_DEVICE::clear() {
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  // sizeof in the base version covers only the generic part, so the wipe above is needed for the
  // fields added here. It must come first, or it would erase the device numbers set by this call.
  COPROCESSOR::clear();
  copy_bounded(type, "NVIDIA", sizeof(type));
}

// Runs at the closing tag, when all elements have been read, because the estimate combines several
// that may come in any order. Figures that were given are kept; zero counts as not given.
void NVIDIA_DEVICE::fill_in_missing() {
  if (peak_flops == 0) {
    double flops = 0;
    // A known clockRate selects the per-generation formula. With major 3, clockRate 1000000 and 8
    // multiprocessors: 2 * 192 * 1000000 * 1000 * 8 = 3.072e12.
    if (clockRate) {
      double flops_per_clock = 2;
      double cores_per_processor = 128;
      switch (major) {
        case 1:
          flops_per_clock = 3;
          cores_per_processor = 8;
          break;
        case 2:
          // Major 2 depends on minor as well: 32 for minor 0, 48 for the others.
          cores_per_processor = minor ? 48 : 32;
          break;
        case 3:
          cores_per_processor = 192;
          break;
        default:
          break;
      }
      flops = flops_per_clock * cores_per_processor * clockRate * 1000.0 * multiProcessorCount;
    } else if (opencl_prop.max_compute_units) {
      flops = opencl_prop.max_compute_units * static_cast<double>(opencl_prop.max_clock_frequency) *
              16 * 1000000;
    }
    // A zero factor, such as a missing multiProcessorCount, makes the product zero; the fixed
    // figure then keeps peak_flops above zero.
    peak_flops = flops > 0 ? flops : 5e10;
  }
  if (available_ram == 0) available_ram = totalGlobalMem;
}

int NVIDIA_DEVICE::parse(TAG_READER& reader) {
  char dims[256];
  while (!reader.next_tag()) {
    if (reader.tag_equals("/coproc_cuda")) {
      fill_in_missing();
      return 0;
    }
    if (take_common_gpu_field(reader, *this, name, sizeof(name))) continue;
    if (reader.take_flag("have_cuda", have_cuda)) continue;
    if (reader.take_int("cudaVersion", cudaVersion)) continue;
    if (reader.take_int("drvVersion", drvVersion)) continue;
    if (reader.take_double("totalGlobalMem", totalGlobalMem)) continue;
    if (reader.take_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
    if (reader.take_int("regsPerBlock", regsPerBlock)) continue;
    if (reader.take_int("warpSize", warpSize)) continue;
    if (reader.take_double("memPitch", memPitch)) continue;
    if (reader.take_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
    if (reader.take_text("maxThreadsDim", dims, sizeof(dims))) {
      split_three(dims, maxThreadsDim);
      continue;
    }
    if (reader.take_text("maxGridSize", dims, sizeof(dims))) {
      split_three(dims, maxGridSize);
      continue;
    }
    if (reader.take_int("clockRate", clockRate)) continue;
    if (reader.take_double("totalConstMem", totalConstMem)) continue;
    if (reader.take_int("major", major)) continue;
    if (reader.take_int("minor", minor)) continue;
    if (reader.take_double("textureAlignment", textureAlignment)) continue;
    if (reader.take_int("deviceOverlap", deviceOverlap)) continue;
    if (reader.take_int("multiProcessorCount", multiProcessorCount)) continue;
    if (reader.tag_equals("pci_info")) {
      // A new record for each element, so an id missing here is not inherited from the previous
      // device.
      PCI_INFO info{};
      int result = parse_pci_info(reader, info);
      if (result) return result;
      // Records beyond the array's end are still read to their closing tag, then dropped, so
      // parsing continues at the right place.
      if (pci_info_count < MAX_COPROC_INSTANCES) pci_infos[pci_info_count++] = info;
      continue;
    }
    if (reader.tag_equals("coproc_opencl")) {
      // The nested reader is given the tag at which to stop. If it fails, the whole device fails.
      int result = opencl_prop.parse(reader, "/coproc_opencl");
      if (result) return result;
    }
  }
  return ERR_XML_PARSE;
}

void AMD_DEVICE::clear() {
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  COPROCESSOR::clear();
  copy_bounded(type, "ATI", sizeof(type));
}

void AMD_DEVICE::fill_in_missing() {
  int a = 0;
  int b = 0;
  int c = 0;
  // Needs all three numbers, else version_num is left alone. "1.4.1848" becomes 10000000 + 40000 +
  // 1848 = 10041848; the sum is formed in double, so large parts do not overflow an int on the
  // way.
  if (std::sscanf(CALVersion, "%d.%d.%d", &a, &b, &c) == 3) {
    version_num = truncate_to_int(a * 10000000.0 + b * 10000.0 + c);
  }
  if (peak_flops == 0) {
    double flops;
    if (numberOfSIMD) {
      // The cast comes first so that the whole product is computed in double. 20 SIMDs, wavefront
      // size 64 and clock 850 give 20 * 64 * 5 * 850 * 1000000 = 5.44e12, beyond a 32-bit int.
      flops = static_cast<double>(numberOfSIMD) * wavefrontSize * 5 * engineClock * 1000000;
    } else {
      flops = opencl_prop.max_compute_units * static_cast<double>(opencl_prop.max_clock_frequency) *
              80 * 1000000;
    }
    peak_flops = flops > 0 ? flops : 5e10;
  }
  // localRAM counts units of 1048576 bytes: 1024 becomes 1073741824.
  if (available_ram == 0) available_ram = localRAM * 1048576.0;
}

int AMD_DEVICE::parse(TAG_READER& reader) {
  while (!reader.next_tag()) {
    if (reader.tag_equals("/coproc_ati")) {
      fill_in_missing();
      return 0;
    }
    if (take_common_gpu_field(reader, *this, name, sizeof(name))) continue;
    if (reader.take_flag("have_cal", have_cal)) continue;
    if (reader.take_text("CALVersion", CALVersion, sizeof(CALVersion))) continue;
    if (reader.take_flag("amdrt_detected", amdrt_detected)) continue;
    if (reader.take_flag("atirt_detected", atirt_detected)) continue;
    if (reader.take_int("target", target)) continue;
    if (reader.take_int("localRAM", localRAM)) continue;
    if (reader.take_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
    if (reader.take_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
    if (reader.take_int("engineClock", engineClock)) continue;
    if (reader.take_int("memoryClock", memoryClock)) continue;
    if (reader.take_int("wavefrontSize", wavefrontSize)) continue;
    if (reader.take_int("numberOfSIMD", numberOfSIMD)) continue;
    // The element is read as a number and stored as a truth value, so 2 counts as true just like
    // 1.
    int double_precision = 0;
    if (reader.take_int("doublePrecision", double_precision)) {
      doublePrecision = double_precision != 0;
      continue;
    }
    if (reader.take_int("pitch_alignment", pitch_alignment)) continue;
    if (reader.take_int("surface_alignment", surface_alignment)) continue;
    if (reader.take_int("maxResource1DWidth", maxResource1DWidth)) continue;
    if (reader.take_int("maxResource2DWidth", maxResource2DWidth)) continue;
    if (reader.take_int("maxResource2DHeight", maxResource2DHeight)) continue;
    if (reader.tag_equals("coproc_opencl")) {
      int result = opencl_prop.parse(reader, "/coproc_opencl");
      if (result) return result;
    }
  }
  return ERR_XML_PARSE;
}

void INTEL_GPU_DEVICE::clear() {
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  COPROCESSOR::clear();
  copy_bounded(type, "intel_gpu", sizeof(type));
}

// Has only the OpenCL figures to go by. 24 units at frequency 1000 give 24 * 1000 * 8 * 1000000 =
// 1.92e11; without them the product is zero and 4.5e10 is used.
void INTEL_GPU_DEVICE::fill_in_missing() {
  if (peak_flops == 0) {
    double flops = opencl_prop.max_compute_units *
                   static_cast<double>(opencl_prop.max_clock_frequency) * 8 * 1000000;
    peak_flops = flops > 0 ? flops : 4.5e10;
  }
  if (available_ram == 0) available_ram = static_cast<double>(opencl_prop.global_mem_size);
}

int INTEL_GPU_DEVICE::parse(TAG_READER& reader) {
  while (!reader.next_tag()) {
    if (reader.tag_equals("/coproc_intel_gpu")) {
      fill_in_missing();
      return 0;
    }
    if (take_common_gpu_field(reader, *this, name, sizeof(name))) continue;
    if (reader.take_text("version", version, sizeof(version))) continue;
    if (reader.tag_equals("coproc_opencl")) {
      int result = opencl_prop.parse(reader, "/coproc_opencl");
      if (result) return result;
    }
  }
  return ERR_XML_PARSE;
}

// Leaves a list that holds just the CPU, at index 0, so appended devices start at index 1. The
// type is set after the loop, which would otherwise erase it.
void COPROCESSOR_LIST::clear() {
  for (COPROCESSOR& entry : coprocs) entry.clear();
  nvidia.clear();
  ati.clear();
  intel_gpu.clear();
  copy_bounded(coprocs[0].type, "CPU", sizeof(coprocs[0].type));
  n_rsc = 1;
}

namespace {

// Lists a copy of the device's generic part; a full list keeps its first entries.
void append_entry(COPROCESSOR_LIST& list, const COPROCESSOR& device) {
  // The assignment copies only the COPROCESSOR part; later changes to the device do not reach the
  // list.
  if (list.n_rsc < MAX_RSC) list.coprocs[list.n_rsc++] = device;
}

// A template keeps the concrete type, so the device's own parse() and clear() are the ones called.
// On failure the half-filled record is cleared and nothing is appended, so n_rsc does not change.
template <typename DEVICE>
void read_device(TAG_READER& reader, COPROCESSOR_LIST& list, DEVICE& device) {
  if (device.parse(reader) == 0) {
    append_entry(list, device);
  } else {
    device.clear();
  }
}

}  // namespace

// Starts from an empty list, so earlier contents are lost even if parsing fails. The result
// reports only whether the closing tag was reached; a caller learns which devices were accepted
// from the entries.
int COPROCESSOR_LIST::parse(TAG_READER& reader) {
  clear();
  while (!reader.next_tag()) {
    if (reader.tag_equals("/coprocs")) return 0;
    if (reader.tag_equals("coproc_cuda")) {
      read_device(reader, *this, nvidia);
    } else if (reader.tag_equals("coproc_ati")) {
      read_device(reader, *this, ati);
    } else if (reader.tag_equals("coproc_intel_gpu")) {
      read_device(reader, *this, intel_gpu);
    } else if (reader.tag_equals("coproc")) {
      COPROCESSOR entry;
      int result = entry.parse(reader);
      // A bad generic entry is reported and skipped, and reading goes on with the next tag.
      if (result) {
        std::fprintf(stderr, "failed to parse <coproc>: %d\n", result);
      } else {
        append_entry(*this, entry);
      }
    }
  }
  return ERR_XML_PARSE;
}
