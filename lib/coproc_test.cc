/*
 * Exercises the device records in two ways: by setting fields directly and calling
 * fill_in_missing, and by parsing elements held in memory. A parse test first consumes the start
 * tag through open_start_tag, because each parse expects a reader already past it, and then
 * compares the fields with the text. Since a device parse ends with the fill-in step, those tests
 * also check derived speeds, memory sizes and version numbers. The list tests cover what lies
 * above the single device: entry order, the limit on entries, and how a broken or truncated
 * element affects the result.
 */
#include "lib/coproc.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "lib/coproc_test_reader.h"

namespace {

TEST(NvidiaPeakFlops, FollowsTheComputeCapability) {
  struct CASE {
    int major;
    int minor;
    double flops_per_core_clock;  // flops per clock x cores per multiprocessor
  } cases[] = {{1, 3, 3 * 8}, {2, 0, 2 * 32}, {2, 1, 2 * 48}, {3, 5, 2 * 192}, {6, 1, 2 * 128},
               {0, 0, 2 * 128}};
  for (const CASE& c : cases) {
    NVIDIA_DEVICE gpu;
    gpu.major = c.major;
    gpu.minor = c.minor;
    gpu.clockRate = 1500000;  // kHz
    gpu.multiProcessorCount = 10;
    gpu.fill_in_missing();
    // clockRate is in kHz, so the factor 1000 turns it into Hz before the multiplication by the
    // multiprocessor count.
    EXPECT_DOUBLE_EQ(c.flops_per_core_clock * 1500000 * 1000.0 * 10, gpu.peak_flops)
        << c.major << "." << c.minor;
  }
}

// Checks the order of the sources for peak_flops: the card's own clock and cores, then the OpenCL
// description, then the constant 5e10.
TEST(NvidiaPeakFlops, FallsBackToOpenclThenToTheFixedGuess) {
  NVIDIA_DEVICE from_opencl;
  from_opencl.opencl_prop.max_compute_units = 20;
  from_opencl.opencl_prop.max_clock_frequency = 1700;
  from_opencl.fill_in_missing();
  // The clock frequency counts in MHz here, with 16 flops per unit and clock: 20 x 1700 x 16 x 1e6
  // = 5.44e11.
  EXPECT_DOUBLE_EQ(20 * 1700 * 16 * 1e6, from_opencl.peak_flops);

  NVIDIA_DEVICE no_source;
  no_source.fill_in_missing();
  EXPECT_DOUBLE_EQ(5e10, no_source.peak_flops);

  NVIDIA_DEVICE no_processors;  // a clock but no multiprocessors: not positive
  no_processors.clockRate = 1000;
  no_processors.fill_in_missing();
  EXPECT_DOUBLE_EQ(5e10, no_processors.peak_flops);

  // Values already present must survive the fill-in. Computed from this clock and multiprocessor
  // count, the peak would be 2 x 128 x 1e6 x 2 = 5.12e8 instead of 1e12, and the RAM would become
  // 4e9 instead of 3e9.
  NVIDIA_DEVICE given;
  given.peak_flops = 1e12;
  given.clockRate = 1000;
  given.multiProcessorCount = 2;
  given.totalGlobalMem = 4e9;
  given.available_ram = 3e9;
  given.fill_in_missing();
  EXPECT_DOUBLE_EQ(1e12, given.peak_flops);
  EXPECT_DOUBLE_EQ(3e9, given.available_ram);

  NVIDIA_DEVICE ram;
  ram.totalGlobalMem = 4e9;
  ram.fill_in_missing();
  EXPECT_DOUBLE_EQ(4e9, ram.available_ram);
}

// Covers both sources of the AMD peak and the packing of CALVersion into version_num, including a
// version with too few parts and one too large for an int.
TEST(AmdFillIns, PeakFlopsRamAndCalVersion) {
  AMD_DEVICE simd;
  simd.numberOfSIMD = 36;
  simd.wavefrontSize = 64;
  simd.engineClock = 1340;
  simd.localRAM = 8192;
  std::snprintf(simd.CALVersion, sizeof(simd.CALVersion), "2.4.1703");
  simd.fill_in_missing();
  // Each SIMD contributes wavefrontSize x 5 flops per clock, and the MHz clock is scaled by 1e6:
  // 36 x 64 x 5 x 1340 x 1e6 = 1.54368e13.
  EXPECT_DOUBLE_EQ(36.0 * 64 * 5 * 1340 * 1e6, simd.peak_flops);
  // localRAM is in MB, so 8192 becomes 8589934592 bytes.
  EXPECT_DOUBLE_EQ(8192.0 * 1048576, simd.available_ram);
  EXPECT_EQ(2 * 10000000 + 4 * 10000 + 1703, simd.version_num);

  AMD_DEVICE opencl;
  opencl.opencl_prop.max_compute_units = 36;
  opencl.opencl_prop.max_clock_frequency = 1340;
  std::snprintf(opencl.CALVersion, sizeof(opencl.CALVersion), "1.4");
  opencl.fill_in_missing();
  // Without SIMD figures the OpenCL units count, at 80 flops per unit and clock: 36 x 1340 x 80 x
  // 1e6 = 3.8592e12.
  EXPECT_DOUBLE_EQ(36.0 * 1340 * 80 * 1e6, opencl.peak_flops);
  // "1.4" has two of the three parts a version needs, so the number stays 0 rather than becoming a
  // partial 10040000.
  EXPECT_EQ(0, opencl.version_num);

  AMD_DEVICE huge;
  std::snprintf(huge.CALVersion, sizeof(huge.CALVersion), "300.1.1");
  huge.fill_in_missing();
  // 300 x 10000000 is 3000000000, beyond the int range, so the result is held at INT_MAX instead
  // of wrapping to a negative version.
  EXPECT_EQ(INT_MAX, huge.version_num);

  AMD_DEVICE none;
  none.fill_in_missing();
  EXPECT_DOUBLE_EQ(5e10, none.peak_flops);
}

// The Intel record has no clock or memory fields of its own, so both values come from the OpenCL
// description: 24 x 1200 x 8 x 1e6 = 2.304e11. The memory size exceeds 32 bits and must arrive
// exactly. With no description the fixed guess is 4.5e10, not the 5e10 used for the other two
// makers.
TEST(IntelGpuFillIns, PeakFlopsAndRamFromOpencl) {
  INTEL_GPU_DEVICE gpu;
  gpu.opencl_prop.max_compute_units = 24;
  gpu.opencl_prop.max_clock_frequency = 1200;
  gpu.opencl_prop.global_mem_size = 26829131776ull;
  gpu.fill_in_missing();
  EXPECT_DOUBLE_EQ(24.0 * 1200 * 8 * 1e6, gpu.peak_flops);
  EXPECT_DOUBLE_EQ(26829131776.0, gpu.available_ram);

  INTEL_GPU_DEVICE none;
  none.fill_in_missing();
  EXPECT_DOUBLE_EQ(4.5e10, none.peak_flops);
}

// Shared by the NVIDIA parse test and the list test, so a changed value here must be changed in
// both. It keeps its start tag because one test consumes that tag itself while the list parser
// uses it to recognise the device. The memory size is larger than 32 bits, and 2147483647 is the
// largest int.
const char CUDA_ELEMENT[] =
    "<coproc_cuda>\n"
    "  <count>2</count><name>NV Board</name><have_cuda>1</have_cuda><have_opencl>1</have_opencl>\n"
    "  <req_secs>5</req_secs><req_instances>1.5</req_instances><estimated_delay>2</estimated_delay>\n"
    "  <cudaVersion>12020</cudaVersion><drvVersion>53512</drvVersion>\n"
    "  <totalGlobalMem>6369312768</totalGlobalMem><sharedMemPerBlock>49152</sharedMemPerBlock>\n"
    "  <regsPerBlock>65536</regsPerBlock><warpSize>32</warpSize><memPitch>2147483647</memPitch>\n"
    "  <maxThreadsPerBlock>1024</maxThreadsPerBlock><maxThreadsDim>1024 1024 64</maxThreadsDim>\n"
    "  <maxGridSize>2147483647 65535 65535</maxGridSize><clockRate>1708500</clockRate>\n"
    "  <totalConstMem>65536</totalConstMem><major>6</major><minor>1</minor>\n"
    "  <textureAlignment>512</textureAlignment><deviceOverlap>1</deviceOverlap>\n"
    "  <multiProcessorCount>10</multiProcessorCount>\n"
    "  <pci_info><bus_id>1</bus_id><device_id>0</device_id><domain_id>0</domain_id></pci_info>\n"
    "  <pci_info><bus_id>2</bus_id><device_id>3</device_id><domain_id>4</domain_id></pci_info>\n"
    "  <coproc_opencl><name>NV Board</name><opencl_device_version>OpenCL 3.0 CUDA</opencl_device_version></coproc_opencl>\n"
    "</coproc_cuda>\n";

TEST(NvidiaParse, ReadsTheElementAndFillsInAtItsEnd) {
  READER_ON_TEXT input(CUDA_ELEMENT);
  ASSERT_TRUE(input.open_start_tag("coproc_cuda"));
  NVIDIA_DEVICE gpu;
  ASSERT_EQ(0, gpu.parse(input.reader));
  EXPECT_STREQ("NVIDIA", gpu.type);
  EXPECT_EQ(2, gpu.count);
  EXPECT_STREQ("NV Board", gpu.name);
  EXPECT_TRUE(gpu.have_cuda);
  EXPECT_TRUE(gpu.have_opencl);
  EXPECT_DOUBLE_EQ(5, gpu.req_secs);
  EXPECT_DOUBLE_EQ(1.5, gpu.req_instances);
  EXPECT_DOUBLE_EQ(2, gpu.estimated_delay);
  EXPECT_EQ(12020, gpu.cudaVersion);
  EXPECT_EQ(53512, gpu.drvVersion);
  EXPECT_DOUBLE_EQ(49152, gpu.sharedMemPerBlock);
  EXPECT_EQ(65536, gpu.regsPerBlock);
  EXPECT_EQ(32, gpu.warpSize);
  EXPECT_DOUBLE_EQ(2147483647, gpu.memPitch);
  EXPECT_EQ(1024, gpu.maxThreadsPerBlock);
  EXPECT_EQ(1024, gpu.maxThreadsDim[0]);
  EXPECT_EQ(1024, gpu.maxThreadsDim[1]);
  EXPECT_EQ(64, gpu.maxThreadsDim[2]);
  EXPECT_EQ(2147483647, gpu.maxGridSize[0]);
  EXPECT_EQ(65535, gpu.maxGridSize[2]);
  EXPECT_DOUBLE_EQ(65536, gpu.totalConstMem);
  EXPECT_EQ(6, gpu.major);
  EXPECT_EQ(1, gpu.minor);
  EXPECT_DOUBLE_EQ(512, gpu.textureAlignment);
  EXPECT_EQ(1, gpu.deviceOverlap);
  ASSERT_EQ(2, gpu.pci_info_count);
  EXPECT_EQ(1, gpu.pci_infos[0].bus_id);
  EXPECT_EQ(2, gpu.pci_infos[1].bus_id);
  EXPECT_EQ(3, gpu.pci_infos[1].device_id);
  EXPECT_EQ(4, gpu.pci_infos[1].domain_id);
  EXPECT_STREQ("NV Board", gpu.opencl_prop.name);
  // The device version is derived from the text: "OpenCL 3.0 CUDA" gives 300.
  EXPECT_EQ(300, gpu.opencl_prop.opencl_device_version_int);
  // Neither this value nor available_ram appears in the element. Capability 6.1 gives 2 x 128 per
  // clock, so the peak is 256 x 1708500000 x 10 = 4.37376e12.
  EXPECT_DOUBLE_EQ(2.0 * 128 * 1708500 * 1000 * 10, gpu.peak_flops);
  EXPECT_DOUBLE_EQ(6369312768.0, gpu.available_ram);
}

// pci_infos holds 64 entries, so of the 70 in the text buses 0 to 63 are kept and 64 to 69 are
// dropped without an error.
TEST(NvidiaParse, KeepsAtMost64PciEntries) {
  std::string text = "<coproc_cuda>";
  for (int i = 0; i < 70; i++) {
    text += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
  }
  text += "<count>1</count></coproc_cuda>";
  READER_ON_TEXT input(text);
  ASSERT_TRUE(input.open_start_tag("coproc_cuda"));
  NVIDIA_DEVICE gpu;
  ASSERT_EQ(0, gpu.parse(input.reader));
  EXPECT_EQ(64, gpu.pci_info_count);
  EXPECT_EQ(63, gpu.pci_infos[63].bus_id);
  // count stands after the surplus entries, so reading it shows that the parser stayed in step
  // with the tags while dropping them.
  EXPECT_EQ(1, gpu.count);
}

// Also covers the forms a flag can take: the empty tag amdrt_detected counts as true, 0 as false,
// and 2 in doublePrecision as true.
TEST(AmdParse, ReadsItsOwnElements) {
  READER_ON_TEXT input(
      "<coproc_ati><count>1</count><name>Radeon Board</name><have_cal>1</have_cal>\n"
      "<CALVersion>2.4.1703</CALVersion><amdrt_detected/><atirt_detected>0</atirt_detected>\n"
      "<target>20</target><localRAM>8192</localRAM><uncachedRemoteRAM>4096</uncachedRemoteRAM>\n"
      "<cachedRemoteRAM>2048</cachedRemoteRAM><engineClock>1340</engineClock>\n"
      "<memoryClock>2000</memoryClock><wavefrontSize>64</wavefrontSize>\n"
      "<numberOfSIMD>36</numberOfSIMD><doublePrecision>2</doublePrecision>\n"
      "<pitch_alignment>256</pitch_alignment><surface_alignment>4096</surface_alignment>\n"
      "<maxResource1DWidth>16384</maxResource1DWidth><maxResource2DWidth>8192</maxResource2DWidth>\n"
      "<maxResource2DHeight>4096</maxResource2DHeight>\n"
      "<coproc_opencl><max_compute_units>36</max_compute_units></coproc_opencl>\n"
      "</coproc_ati>");
  ASSERT_TRUE(input.open_start_tag("coproc_ati"));
  AMD_DEVICE gpu;
  ASSERT_EQ(0, gpu.parse(input.reader));
  EXPECT_STREQ("ATI", gpu.type);
  EXPECT_STREQ("Radeon Board", gpu.name);
  EXPECT_TRUE(gpu.have_cal);
  EXPECT_TRUE(gpu.amdrt_detected);
  EXPECT_FALSE(gpu.atirt_detected);
  EXPECT_EQ(20, gpu.target);
  EXPECT_EQ(4096, gpu.uncachedRemoteRAM);
  EXPECT_EQ(2048, gpu.cachedRemoteRAM);
  EXPECT_EQ(2000, gpu.memoryClock);
  EXPECT_TRUE(gpu.doublePrecision);
  EXPECT_EQ(256, gpu.pitch_alignment);
  EXPECT_EQ(4096, gpu.surface_alignment);
  EXPECT_EQ(16384, gpu.maxResource1DWidth);
  EXPECT_EQ(8192, gpu.maxResource2DWidth);
  EXPECT_EQ(4096, gpu.maxResource2DHeight);
  EXPECT_EQ(36, gpu.opencl_prop.max_compute_units);
  EXPECT_EQ(20041703, gpu.version_num);
  EXPECT_DOUBLE_EQ(36.0 * 64 * 5 * 1340 * 1e6, gpu.peak_flops);
}

// Mixes a generic entry, two detailed devices and an unknown element. The entries follow the order
// in the text, and the unknown element is skipped without taking a place.
TEST(CoprocessorList, ListsTheCpuThenEachDeviceInOrder) {
  std::string text = std::string(
                         "<coprocs>\n"
                         "<coproc><type>miner_asic</type><count>2</count><peak_flops>1e9</peak_flops>"
                         "<req_secs>1</req_secs><req_instances>2</req_instances>"
                         "<device_nums>3 5 7</device_nums><non_gpu>1</non_gpu></coproc>\n") +
                     CUDA_ELEMENT +
                     "<coproc_intel_gpu><count>1</count><name>UHD</name><version>OpenCL 3.0 NEO</version>"
                     "<coproc_opencl><max_compute_units>24</max_compute_units>"
                     "<max_clock_frequency>1200</max_clock_frequency></coproc_opencl>"
                     "</coproc_intel_gpu>\n"
                     "<something_else>1</something_else>\n"
                     "</coprocs>\n";
  READER_ON_TEXT input(text);
  ASSERT_TRUE(input.open_start_tag("coprocs"));
  COPROCESSOR_LIST list;
  ASSERT_EQ(0, list.parse(input.reader));
  ASSERT_EQ(4, list.n_rsc);
  EXPECT_STREQ("CPU", list.coprocs[0].type);
  EXPECT_STREQ("miner_asic", list.coprocs[1].type);
  EXPECT_EQ(2, list.coprocs[1].count);
  EXPECT_TRUE(list.coprocs[1].non_gpu);
  EXPECT_DOUBLE_EQ(2, list.coprocs[1].req_instances);
  EXPECT_EQ(3, list.coprocs[1].device_nums[0]);
  EXPECT_EQ(5, list.coprocs[1].device_nums[1]);
  EXPECT_EQ(7, list.coprocs[1].device_nums[2]);
  EXPECT_EQ(3, list.coprocs[1].device_nums[3]);  // the rest keep 0, 1, 2, ...
  EXPECT_STREQ("NVIDIA", list.coprocs[2].type);
  EXPECT_EQ(2, list.coprocs[2].count);
  EXPECT_STREQ("intel_gpu", list.coprocs[3].type);
  // The list entry carries the peak worked out from the device's OpenCL part, not just values
  // copied from the text.
  EXPECT_DOUBLE_EQ(24.0 * 1200 * 8 * 1e6, list.coprocs[3].peak_flops);
  // COPROCESSOR has no name or version field of its own, so these are checked in the detailed
  // record and not in the list entry.
  EXPECT_STREQ("UHD", list.intel_gpu.name);
  EXPECT_STREQ("OpenCL 3.0 NEO", list.intel_gpu.version);
  EXPECT_EQ(10, list.nvidia.multiProcessorCount);
}

// A generic element without a type is reported on stderr and left out, yet the list itself still
// succeeds. The capture encloses just the parse call, so the exact comparison sees no other
// output.
TEST(CoprocessorList, DropsACoprocWithoutTypeWithAMessage) {
  READER_ON_TEXT input("<coprocs><coproc><count>2</count></coproc></coprocs>");
  ASSERT_TRUE(input.open_start_tag("coprocs"));
  COPROCESSOR_LIST list;
  testing::internal::CaptureStderr();
  int result = list.parse(input.reader);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, result);
  EXPECT_EQ(1, list.n_rsc);
  EXPECT_EQ("failed to parse <coproc>: -112\n", messages);
}

TEST(CoprocessorList, KeepsTheFirstEightEntries) {
  std::string text = "<coprocs>";
  for (int i = 0; i < 10; i++) {
    text += "<coproc><type>t" + std::to_string(i) + "</type></coproc>";
  }
  text += "<coproc_ati><count>1</count></coproc_ati></coprocs>";
  READER_ON_TEXT input(text);
  ASSERT_TRUE(input.open_start_tag("coprocs"));
  COPROCESSOR_LIST list;
  ASSERT_EQ(0, list.parse(input.reader));
  EXPECT_EQ(MAX_RSC, list.n_rsc);
  EXPECT_STREQ("CPU", list.coprocs[0].type);
  // The CPU takes entry 0, leaving seven places for t0 to t6; t7 to t9 are read and dropped.
  EXPECT_STREQ("t6", list.coprocs[7].type);
  EXPECT_EQ(1, list.ati.count);  // read, though there is no room to list it
}

// Cuts the text off in the list itself, inside a device and inside nested parts. In the last case
// the device is complete and only the closing tag of the list is missing, which must still be an
// error.
TEST(CoprocessorList, InputEndingAtAnyDepthIsAParseError) {
  const char* cases[] = {
      "<coprocs>",
      "<coprocs><coproc><type>x</type>",
      "<coprocs><coproc_cuda><count>1</count>",
      "<coprocs><coproc_cuda><pci_info><bus_id>1</bus_id>",
      "<coprocs><coproc_cuda><coproc_opencl><name>x</name>",
      "<coprocs><coproc_ati><coproc_opencl>",
      "<coprocs><coproc_intel_gpu><version>1</version>",
      "<coprocs><coproc_cuda><count>1</count></coproc_cuda>",
  };
  for (const char* text : cases) {
    READER_ON_TEXT input(text);
    ASSERT_TRUE(input.open_start_tag("coprocs"));
    COPROCESSOR_LIST list;
    EXPECT_EQ(-112, list.parse(input.reader)) << text;
  }
}

// The count of 3 is read before the failure, so finding 0 afterwards shows that the half-read
// record was reset. The type still reads "NVIDIA" because clear sets it again.
TEST(CoprocessorList, AFailedGpuElementIsClearedAndNotListed) {
  // The OpenCL part runs to the end of input, so the cuda element fails.
  READER_ON_TEXT input("<coprocs><coproc_cuda><count>3</count><coproc_opencl><name>x</name>");
  ASSERT_TRUE(input.open_start_tag("coprocs"));
  COPROCESSOR_LIST list;
  EXPECT_EQ(-112, list.parse(input.reader));
  EXPECT_EQ(1, list.n_rsc);
  EXPECT_EQ(0, list.nvidia.count);
  EXPECT_STREQ("NVIDIA", list.nvidia.type);
}

}  // namespace
