// Coprocessor descriptions from the host description's coprocs element: a generic entry per
// device type plus the detailed NVIDIA, AMD and Intel GPU records.
#ifndef TARVANE_LIB_COPROC_H
#define TARVANE_LIB_COPROC_H

#include "lib/opencl_info.h"

struct TAG_READER;

constexpr int MAX_COPROC_INSTANCES = 64;
constexpr int MAX_RSC = 8;  // entries of a COPROCESSOR_LIST, the CPU entry included

struct COPROCESSOR {
  char type[256];  // "CPU" for the processor entry
  int count;
  bool non_gpu;
  double peak_flops;
  double available_ram;
  double req_secs;
  double req_instances;
  double estimated_delay;
  bool have_cuda;
  bool have_cal;
  bool have_opencl;
  int device_nums[MAX_COPROC_INSTANCES];  // 0, 1, 2, ... unless device_nums replaced them
  OPENCL_DEVICE_INFO opencl_prop;

  COPROCESSOR() { clear(); }
  void clear();
  // A generic coproc element, read up to "/coproc". 0 when it named a type, else -112.
  int parse(TAG_READER& reader);
};

struct PCI_INFO {
  int bus_id;
  int device_id;
  int domain_id;
};

struct NVIDIA_DEVICE : COPROCESSOR {
  char name[256];
  int cudaVersion;
  int drvVersion;
  double totalGlobalMem;
  double sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  double memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;  // kHz
  double totalConstMem;
  int major;
  int minor;
  double textureAlignment;
  int deviceOverlap;
  int multiProcessorCount;
  int pci_info_count;
  PCI_INFO pci_infos[MAX_COPROC_INSTANCES];

  NVIDIA_DEVICE() { clear(); }
  void clear();  // type becomes "NVIDIA"
  // Reads up to "/coproc_cuda", then fills in what it left at 0. 0 or an error code.
  int parse(TAG_READER& reader);
  // peak_flops from the clock and cores (or the OpenCL description, or 5e10) when 0;
  // available_ram from totalGlobalMem when 0.
  void fill_in_missing();
};

struct AMD_DEVICE : COPROCESSOR {
  char name[256];
  char CALVersion[50];
  int version_num;  // a.b.c of CALVersion as a*10000000 + b*10000 + c
  bool amdrt_detected;
  bool atirt_detected;
  int target;
  int localRAM;  // MB
  int uncachedRemoteRAM;
  int cachedRemoteRAM;
  int engineClock;  // MHz
  int memoryClock;
  int wavefrontSize;
  int numberOfSIMD;
  bool doublePrecision;
  int pitch_alignment;
  int surface_alignment;
  int maxResource1DWidth;
  int maxResource2DWidth;
  int maxResource2DHeight;

  AMD_DEVICE() { clear(); }
  void clear();  // type becomes "ATI"
  // Reads up to "/coproc_ati", then fills in what it left at 0. 0 or an error code.
  int parse(TAG_READER& reader);
  void fill_in_missing();
};

struct INTEL_GPU_DEVICE : COPROCESSOR {
  char name[256];
  char version[50];

  INTEL_GPU_DEVICE() { clear(); }
  void clear();  // type becomes "intel_gpu"
  // Reads up to "/coproc_intel_gpu", then fills in what it left at 0. 0 or an error code.
  int parse(TAG_READER& reader);
  void fill_in_missing();
};

struct COPROCESSOR_LIST {
  int n_rsc;  // filled entries of coprocs, the CPU entry included
  COPROCESSOR coprocs[MAX_RSC];
  NVIDIA_DEVICE nvidia;
  AMD_DEVICE ati;
  INTEL_GPU_DEVICE intel_gpu;

  COPROCESSOR_LIST() { clear(); }
  // Clears every entry and device record; entry 0 becomes the "CPU" entry, n_rsc 1.
  void clear();
  // Reads up to "/coprocs" (the reader is past "<coprocs>"). 0, or -112 when the input ends
  // first. Devices beyond the 8 entries are read but not listed.
  int parse(TAG_READER& reader);
};

#endif
