/*
 * Checks the derived version numbers and the two tag readers on literal XML. Each parse case first
 * moves the reader past the start tag with open_start_tag, because the parsers expect to begin
 * just after it, and then compares the return code and the fields. Expected codes are written as
 * -112 and not by name, so a change of the number itself would show.
 */
#include "lib/opencl_info.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "job/tag_reader.h"
#include "job/text_stream.h"
#include "lib/coproc_test_reader.h"

namespace {

TEST(OpenclVersionNumbers, FromDeviceVersion) {
  // The build number comes from the last parenthesis, so "(12.5) beta (1.25)" gives 125, and text
  // in it gives 0. "(0.005)" is 0.5 after scaling and rounds up to 1. "Vendor OpenCL 1.2" does not
  // start with the expected word, so its version stays 0.
  struct CASE {
    const char* version;
    int version_int;
    int build;
  } cases[] = {
      {"OpenCL 1.2 AMD-APP (1800.8)", 102, 180080},
      {"OpenCL 3.0 CUDA", 300, 0},
      {"OpenCL 2.0 (build x)", 200, 0},
      {"OpenCL 1.1 (12.5) beta (1.25)", 101, 125},
      {"OpenCL 1.2 (0.005)", 102, 1},
      {"Vendor OpenCL 1.2", 0, 0},
      // Numbers from the client's file that do not fit are held to the range.
      {"OpenCL 99999999.2 (1e300)", INT_MAX, INT_MAX},
      {"OpenCL 1.2 (nan)", 102, 0},
      {"", 0, 0},
  };
  for (const CASE& c : cases) {
    // A new object for each row: a version that does not match leaves opencl_device_version_int
    // alone, so a shared one would carry over the previous row's number.
    OPENCL_DEVICE_INFO info;
    std::snprintf(info.opencl_device_version, sizeof(info.opencl_device_version), "%s", c.version);
    info.derive_version_numbers();
    EXPECT_EQ(c.version_int, info.opencl_device_version_int) << c.version;
    EXPECT_EQ(c.build, info.device_build_number) << c.version;
  }
}

TEST(OpenclDeviceParse, ReadsEveryElementAndDerivesAtTheEndTag) {
  // Besides plain values, the text has an entity in the name, a hexadecimal vendor id, a memory
  // size of 2^33 that needs more than 32 bits, an unknown element to be skipped and a flag given
  // as an empty element.
  READER_ON_TEXT input(
      "<coproc_opencl>\n"
      "<name>Board &amp; Co</name><vendor>Vendor</vendor><vendor_id>0x1002</vendor_id>\n"
      "<available>1</available><half_fp_config>1</half_fp_config>\n"
      "<single_fp_config>191</single_fp_config><double_fp_config>63</double_fp_config>\n"
      "<endian_little>1</endian_little><execution_capabilities>3</execution_capabilities>\n"
      "<extensions>cl_khr_fp64 cl_khr_icd</extensions>\n"
      "<global_mem_size>8589934592</global_mem_size><local_mem_size>65536</local_mem_size>\n"
      "<max_clock_frequency>1340</max_clock_frequency><max_compute_units>36</max_compute_units>\n"
      "<opencl_platform_version>OpenCL 2.1 APP</opencl_platform_version>\n"
      "<opencl_device_version>OpenCL 1.2 APP (3380.4)</opencl_device_version>\n"
      "<opencl_driver_version>3380.4</opencl_driver_version>\n"
      "<device_num>2</device_num><peak_flops>1.5e12</peak_flops>\n"
      "<opencl_available_ram>4e9</opencl_available_ram><opencl_device_index>1</opencl_device_index>\n"
      "<unknown_element>7</unknown_element>\n"
      "<warn_bad_cuda/>\n"
      "</coproc_opencl>\n");
  ASSERT_TRUE(input.open_start_tag("coproc_opencl"));
  OPENCL_DEVICE_INFO info;
  ASSERT_EQ(0, info.parse(input.reader, "/coproc_opencl"));
  EXPECT_STREQ("Board & Co", info.name);
  EXPECT_STREQ("Vendor", info.vendor);
  EXPECT_EQ(0x1002u, info.vendor_id);
  EXPECT_EQ(1, info.available);
  EXPECT_EQ(1u, info.half_fp_config);
  EXPECT_EQ(191u, info.single_fp_config);
  EXPECT_EQ(63u, info.double_fp_config);
  EXPECT_EQ(1, info.endian_little);
  EXPECT_EQ(3u, info.execution_capabilities);
  EXPECT_STREQ("cl_khr_fp64 cl_khr_icd", info.extensions);
  EXPECT_EQ(8589934592ull, info.global_mem_size);
  EXPECT_EQ(65536u, info.local_mem_size);
  EXPECT_EQ(1340, info.max_clock_frequency);
  EXPECT_EQ(36, info.max_compute_units);
  EXPECT_STREQ("OpenCL 2.1 APP", info.opencl_platform_version);
  EXPECT_STREQ("OpenCL 1.2 APP (3380.4)", info.opencl_device_version);
  EXPECT_STREQ("3380.4", info.opencl_driver_version);
  EXPECT_EQ(2, info.device_num);
  EXPECT_DOUBLE_EQ(1.5e12, info.peak_flops);
  EXPECT_DOUBLE_EQ(4e9, info.opencl_available_ram);
  EXPECT_EQ(1, info.opencl_device_index);
  EXPECT_TRUE(info.warn_bad_cuda);
  EXPECT_EQ(102, info.opencl_device_version_int);
  // Derived from "(3380.4)" in the device version, not from the driver version, which holds the
  // same number without a parenthesis.
  EXPECT_EQ(338040, info.device_build_number);
}

TEST(OpenclDeviceParse, InputEndingBeforeTheEndTagIsAParseError) {
  // Complete elements without the closing tag: values already read do not turn a cut-off
  // description into a success.
  READER_ON_TEXT input("<coproc_opencl><name>x</name><max_compute_units>3</max_compute_units>");
  ASSERT_TRUE(input.open_start_tag("coproc_opencl"));
  OPENCL_DEVICE_INFO info;
  EXPECT_EQ(-112, info.parse(input.reader, "/coproc_opencl"));
}

TEST(OpenclCpuParse, NeedsAPlatformVendorAndPassesDeviceFailuresOn) {
  // The rows take different ways out. The second reaches the outer end tag without a vendor. The
  // third breaks off inside the device element, so the device reader's code is passed on. The last
  // ends in the outer loop, with the vendor already read.
  struct CASE {
    const char* text;
    int result;
  } cases[] = {
      {"<opencl_cpu_prop><platform_vendor>CL Project</platform_vendor>"
       "<opencl_cpu_info><max_compute_units>8</max_compute_units></opencl_cpu_info>"
       "</opencl_cpu_prop>",
       0},
      {"<opencl_cpu_prop><opencl_cpu_info><name>cpu</name></opencl_cpu_info></opencl_cpu_prop>",
       -112},
      {"<opencl_cpu_prop><platform_vendor>CL Project</platform_vendor>"
       "<opencl_cpu_info><name>cpu</name>",
       -112},
      {"<opencl_cpu_prop><platform_vendor>CL Project</platform_vendor>", -112},
  };
  for (const CASE& c : cases) {
    READER_ON_TEXT input(c.text);
    ASSERT_TRUE(input.open_start_tag("opencl_cpu_prop"));
    OPENCL_CPU_INFO info;
    EXPECT_EQ(c.result, info.parse(input.reader)) << c.text;
  }
  // The first row again, this time for its contents: the vendor belongs to the outer reader and
  // the compute units to the nested one.
  READER_ON_TEXT input(cases[0].text);
  ASSERT_TRUE(input.open_start_tag("opencl_cpu_prop"));
  OPENCL_CPU_INFO info;
  ASSERT_EQ(0, info.parse(input.reader));
  EXPECT_STREQ("CL Project", info.platform_vendor);
  EXPECT_EQ(8, info.opencl_prop.max_compute_units);
}

}  // namespace
