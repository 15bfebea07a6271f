// OpenCL device descriptions the client writes into the host description: one per GPU
// (inside a coprocessor element) and one per OpenCL CPU platform.
#ifndef TARVANE_LIB_OPENCL_INFO_H
#define TARVANE_LIB_OPENCL_INFO_H

struct TAG_READER;

struct OPENCL_DEVICE_INFO {
  char name[256];
  char vendor[256];
  unsigned long long vendor_id;
  int available;
  unsigned long long half_fp_config;
  unsigned long long single_fp_config;
  unsigned long long double_fp_config;
  int endian_little;
  unsigned long long execution_capabilities;
  char extensions[1024];
  unsigned long long global_mem_size;
  unsigned long long local_mem_size;
  int max_clock_frequency;  // MHz
  int max_compute_units;
  char opencl_platform_version[64];
  char opencl_device_version[64];
  char opencl_driver_version[32];
  int device_num;
  double peak_flops;
  double opencl_available_ram;
  int opencl_device_index;
  bool warn_bad_cuda;
  // Derived at the end tag from opencl_device_version: "OpenCL 1.2 ..." gives 102, and the
  // number in the last parenthesis, "(1800.8)", gives 180080 (0 without one).
  int opencl_device_version_int;
  int device_build_number;

  OPENCL_DEVICE_INFO() { clear(); }
  void clear();
  // Reads items after the start tag up to end_tag ("/coproc_opencl" or "/opencl_cpu_info").
  // 0, or -112 when the input ends first.
  int parse(TAG_READER& reader, const char* end_tag);
  // The two derived numbers from opencl_device_version.
  void derive_version_numbers();
};

struct OPENCL_CPU_INFO {
  char platform_vendor[256];
  OPENCL_DEVICE_INFO opencl_prop;

  OPENCL_CPU_INFO() { clear(); }
  void clear();
  // Reads up to "/opencl_cpu_prop". 0; -112 when the input ends first or no platform vendor
  // was given; the device reader's code when it fails.
  int parse(TAG_READER& reader);
};

#endif
