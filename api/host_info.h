// The host description of init_data.xml: processor, memory, disk, system and devices.
#ifndef TARVANE_API_HOST_INFO_H
#define TARVANE_API_HOST_INFO_H

#include "lib/coproc.h"
#include "lib/opencl_info.h"

struct TAG_READER;

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct HOST_DESCRIPTION {
  int timezone;
  char domain_name[256];
  char ip_addr[256];
  char host_cpid[64];
  int p_ncpus;
  char p_vendor[256];
  char p_model[256];
  char p_features[1024];  // lower case
  double p_fpops;
  double p_iops;
  double p_membw;
  double p_calculated;
  bool p_vm_extensions_disabled;
  double m_nbytes;
  double m_cache;
  double m_swap;
  double d_total;
  double d_free;
  char os_name[256];
  char os_version[256];
  char product_name[256];  // never read from the file
  char mac_address[256];   // never read from the file
  char virtualbox_version[256];
  COPROCESSOR_LIST coprocs;
  int num_opencl_cpu_platforms;  // filled entries of opencl_cpu_prop
  OPENCL_CPU_INFO opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

  HOST_DESCRIPTION() { clear(); }
  // Every number, flag and text empty, no devices, no OpenCL platforms.
  void clear();
  // Reads up to "/host_info" (the reader is past "<host_info>"); with benchmarks_only only the
  // measured speeds, host_cpid and the virtualization flag. 0, or -112 when the input ends first.
  int parse(TAG_READER& reader, bool benchmarks_only = false);
};

#endif
