/*
 * Feeds host_info text to HOST_DESCRIPTION::parse and checks the fields it leaves behind. One
 * shared sample block serves the full read, the benchmarks-only read and the clearing test, while
 * the OpenCL limit and the early ends of input have texts of their own.
 */
#include "api/host_info.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/coproc_test_reader.h"

namespace {

// Returns 1 when the start tag is not found, which differs from both the 0 of a good parse and the
// -112 of input that ends early.
int parse_host(const std::string& text, HOST_DESCRIPTION& host, bool benchmarks_only = false) {
  READER_ON_TEXT input(text);
  if (!input.open_start_tag("host_info")) return 1;
  return host.parse(input.reader, benchmarks_only);
}

// The sample holds awkward input on purpose: negative speeds, features in mixed case, and
// product_name and mac_address, which the parser does not take.
const char HOST[] =
    "<host_info>\n"
    "<timezone>-18000</timezone><domain_name>box</domain_name><ip_addr>10.0.0.2</ip_addr>\n"
    "<host_cpid>abc</host_cpid><p_ncpus>4</p_ncpus><p_vendor>AuthenticAMD</p_vendor>\n"
    "<p_model>Quad</p_model><p_features>FPU SSE2 Svm AVX</p_features>\n"
    "<p_fpops>-3e9</p_fpops><p_iops>-1e10</p_iops><p_membw>-2e9</p_membw>\n"
    "<p_calculated>1700000000</p_calculated><p_vm_extensions_disabled>1</p_vm_extensions_disabled>\n"
    "<m_nbytes>8e9</m_nbytes><m_cache>524288</m_cache><m_swap>2e9</m_swap>\n"
    "<d_total>5e11</d_total><d_free>1e11</d_free><os_name>Linux</os_name>\n"
    "<os_version>6.1</os_version><product_name>Tower</product_name>\n"
    "<mac_address>aa:bb:cc:dd:ee:ff</mac_address><virtualbox_version>7.0.12</virtualbox_version>\n"
    "<coprocs><coproc_intel_gpu><count>1</count></coproc_intel_gpu></coprocs>\n"
    "</host_info>\n";

TEST(HostDescription, ReadsTheBlock) {
  HOST_DESCRIPTION h;
  ASSERT_EQ(0, parse_host(HOST, h));
  EXPECT_EQ(-18000, h.timezone);
  EXPECT_STREQ("box", h.domain_name);
  EXPECT_STREQ("10.0.0.2", h.ip_addr);
  EXPECT_STREQ("abc", h.host_cpid);
  EXPECT_EQ(4, h.p_ncpus);
  EXPECT_STREQ("AuthenticAMD", h.p_vendor);
  EXPECT_STREQ("Quad", h.p_model);
  EXPECT_STREQ("fpu sse2 svm avx", h.p_features);
  EXPECT_DOUBLE_EQ(3e9, h.p_fpops);
  EXPECT_DOUBLE_EQ(1e10, h.p_iops);
  EXPECT_DOUBLE_EQ(2e9, h.p_membw);
  EXPECT_DOUBLE_EQ(1700000000, h.p_calculated);
  EXPECT_TRUE(h.p_vm_extensions_disabled);
  EXPECT_DOUBLE_EQ(8e9, h.m_nbytes);
  EXPECT_DOUBLE_EQ(524288, h.m_cache);
  EXPECT_DOUBLE_EQ(2e9, h.m_swap);
  EXPECT_DOUBLE_EQ(5e11, h.d_total);
  EXPECT_DOUBLE_EQ(1e11, h.d_free);
  EXPECT_STREQ("Linux", h.os_name);
  EXPECT_STREQ("6.1", h.os_version);
  // Both tags are in the sample, so an empty text here means they were passed over.
  EXPECT_STREQ("", h.product_name);
  EXPECT_STREQ("", h.mac_address);
  EXPECT_STREQ("7.0.12", h.virtualbox_version);
  // One device block gives two entries because entry 0 is the CPU, which clear already puts there;
  // the GPU follows at index 1.
  EXPECT_EQ(2, h.coprocs.n_rsc);
  EXPECT_STREQ("intel_gpu", h.coprocs.coprocs[1].type);
}

TEST(HostDescription, BenchmarksOnlyReadsTheMeasurements) {
  HOST_DESCRIPTION h;
  ASSERT_EQ(0, parse_host(HOST, h, true));
  EXPECT_DOUBLE_EQ(3e9, h.p_fpops);
  EXPECT_DOUBLE_EQ(1e10, h.p_iops);
  EXPECT_DOUBLE_EQ(2e9, h.p_membw);
  EXPECT_DOUBLE_EQ(1700000000, h.p_calculated);
  EXPECT_TRUE(h.p_vm_extensions_disabled);
  EXPECT_STREQ("abc", h.host_cpid);
  // The sample gives -18000, so 0 shows that the tag was ignored and the constructor's value kept.
  EXPECT_EQ(0, h.timezone);
  EXPECT_EQ(0, h.p_ncpus);
  EXPECT_STREQ("", h.p_features);
  EXPECT_STREQ("", h.os_name);
  EXPECT_EQ(0, h.m_nbytes);
  // Only the CPU entry is left, since the coprocs block is not parsed in this mode.
  EXPECT_EQ(1, h.coprocs.n_rsc);
}

TEST(HostDescription, KeepsAtMostFourOpenclCpuPlatforms) {
  std::string text = "<host_info>\n";
  // The second block has no vendor: it is refused and its entry reused.
  text += "<opencl_cpu_prop><platform_vendor>v0</platform_vendor></opencl_cpu_prop>\n";
  text += "<opencl_cpu_prop><opencl_cpu_info><name>bad</name></opencl_cpu_info></opencl_cpu_prop>\n";
  // v0 takes entry 0 and the block without a vendor is refused at entry 1. Then v1, v2 and v3 fill
  // entries 1 to 3, and v4 and v5 find the count at 4 and are skipped.
  for (int i = 1; i < 6; i++) {
    text += "<opencl_cpu_prop><platform_vendor>v" + std::to_string(i) +
            "</platform_vendor><opencl_cpu_info><max_compute_units>" + std::to_string(i) +
            "</max_compute_units></opencl_cpu_info></opencl_cpu_prop>\n";
  }
  text += "<p_ncpus>2</p_ncpus></host_info>\n";
  HOST_DESCRIPTION h;
  ASSERT_EQ(0, parse_host(text, h));
  EXPECT_EQ(4, h.num_opencl_cpu_platforms);
  EXPECT_STREQ("v0", h.opencl_cpu_prop[0].platform_vendor);
  EXPECT_STREQ("v1", h.opencl_cpu_prop[1].platform_vendor);
  // The refused block, named bad, was parsed into this same entry, so an empty name shows it was
  // cleared before v1 went in.
  EXPECT_STREQ("", h.opencl_cpu_prop[1].opencl_prop.name);
  EXPECT_EQ(1, h.opencl_cpu_prop[1].opencl_prop.max_compute_units);
  EXPECT_STREQ("v3", h.opencl_cpu_prop[3].platform_vendor);
  EXPECT_EQ(2, h.p_ncpus);  // the skipped blocks left the rest readable
}

TEST(HostDescription, InputEndingInsideIsAParseError) {
  // The input ends among the plain fields, inside the coprocessor list and inside an OpenCL block.
  // In the second case the code comes back from the nested parser. In the third the nested failure
  // is not passed on, and the outer loop then meets the end of input itself.
  for (const char* text : {"<host_info><p_ncpus>2</p_ncpus>", "<host_info><coprocs>",
                           "<host_info><opencl_cpu_prop><platform_vendor>v</platform_vendor>"}) {
    HOST_DESCRIPTION h;
    EXPECT_EQ(-112, parse_host(text, h)) << text;
  }
}

TEST(HostDescription, ClearEmptiesEverything) {
  HOST_DESCRIPTION h;
  ASSERT_EQ(0, parse_host(HOST, h));
  // The sample has no OpenCL block and leaves the count at 0, so it is raised by hand to give
  // clear something to reset.
  h.num_opencl_cpu_platforms = 2;
  h.clear();
  EXPECT_EQ(0, h.timezone);
  EXPECT_STREQ("", h.p_features);
  EXPECT_EQ(0, h.p_fpops);
  EXPECT_FALSE(h.p_vm_extensions_disabled);
  EXPECT_EQ(0, h.num_opencl_cpu_platforms);
  EXPECT_EQ(1, h.coprocs.n_rsc);
  EXPECT_STREQ("CPU", h.coprocs.coprocs[0].type);
  // The type name has to be back after clear, although the memset wiped it. This fails if the
  // nested clear is dropped or moved before the memset.
  EXPECT_STREQ("intel_gpu", h.coprocs.intel_gpu.type);
  EXPECT_EQ(0, h.coprocs.intel_gpu.count);
}

}  // namespace
