/*
 * Drives detect_gpu against fake nvidia-smi, rocm-smi and amd-smi scripts placed by FakeToolDir,
 * which also logs each call's program name and arguments. The tools are tried in that order, and
 * the first whose output parses gives the result. A tool that is missing, exits non-zero, is
 * killed, prints unusable data or outlives the time bound counts as failed and passes on to the
 * next. Each case builds a fresh FakeToolDir.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "hardware/detect.hpp"
#include "hardware/fake_tools.hpp"
#include "hardware/gpu.hpp"

namespace bc {
namespace {

using namespace std::chrono_literals;
using testing::FakeToolDir;

// Tools that should answer get the production bound, so a loaded machine
// cannot turn a slow start into a failure; only the hang cases use a short
// bound, and there no tool answers, so the outcome is the same however
// slowly the tools start.
constexpr auto kLimit = kGpuToolTimeLimit;
// The hang scripts sleep 1000 seconds, so any bound well below that gives the same outcome and
// keeps the cases quick.
constexpr auto kShortLimit = 300ms;

const std::string kNvidiaArgs =
    "--query-gpu=name,memory.total,compute_cap --format=csv,noheader,nounits";
const std::string kRocmArgs = "--showproductname --showmeminfo vram --csv";
const std::string kAmdSmiArgs = "monitor --gpu --csv";
const std::string kRocmOut =
    "device,Card series,Card model,VRAM Total Memory (B)\ncard0,Radeon RX 7900 XTX,0x744c,"
    "25753026560\n";
const std::string kCatRocm = "/bin/cat \"${0%/*}/rocm.csv\"";
const std::string kAmdSmiOut = "gpu,name,mem_total\n0,AMD Instinct MI210,65520\n";

const GpuInfo kRtx4090{"NVIDIA GeForce RTX 4090", 24564, std::pair{8u, 9u}, GpuVendor::Nvidia};
// rocm-smi reports VRAM in bytes: 25,753,026,560 / 1,048,576 = 24,560 MiB.
const GpuInfo kRx7900{"Radeon RX 7900 XTX", 24560, std::nullopt, GpuVendor::Amd};
const GpuInfo kMi210{"AMD Instinct MI210", 65520, std::nullopt, GpuVendor::Amd};

TEST(GpuDetect, NvidiaWinsAndAmdToolsAreNotStarted) {
  FakeToolDir tools;
  // A garbage line after the valid one does not stop the first line from yielding the GPU.
  tools.add_printing("nvidia-smi", "NVIDIA GeForce RTX 4090, 24564, 8.9\n\xff\n");
  tools.add_printing("rocm-smi", kRocmOut);
  tools.add_printing("amd-smi", kAmdSmiOut);
  EXPECT_EQ(detect_gpu(kLimit), kRtx4090);
  // Only nvidia-smi appears in the log: its success ends detection before either AMD tool runs.
  EXPECT_EQ(tools.calls(), "nvidia-smi " + kNvidiaArgs + "\n");
}

TEST(GpuDetect, FallsThroughToolByTool) {
  struct Case {
    const char* what;
    std::optional<std::string> nvidia_body, rocm_body;
    std::string expected_calls;
    std::optional<GpuInfo> gpu;
  } cases[] = {
      {"nvidia missing", std::nullopt, kCatRocm, "rocm-smi\n", kRx7900},
      {"nvidia exits 1 with a valid line", "echo 'X, 1, 8.9'; exit 1", kCatRocm,
       "nvidia-smi\nrocm-smi\n", kRx7900},
      {"nvidia [N/A] memory", "echo 'X, [N/A], 8.9'", kCatRocm, "nvidia-smi\nrocm-smi\n", kRx7900},
      {"nvidia killed by a signal", "kill -9 $$", kCatRocm, "nvidia-smi\nrocm-smi\n", kRx7900},
      {"rocm unparsable", std::nullopt, "echo 'no devices'", "rocm-smi\namd-smi\n", kMi210},
      {"rocm exits 2", std::nullopt, kCatRocm + "; exit 2", "rocm-smi\namd-smi\n", kMi210},
      {"rocm missing", std::nullopt, std::nullopt, "amd-smi\n", kMi210},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeToolDir tools;
    // Written in every case, but only bodies built on kCatRocm print it.
    tools.write_data("rocm.csv", kRocmOut);
    if (c.nvidia_body) tools.add("nvidia-smi", *c.nvidia_body);
    if (c.rocm_body) tools.add("rocm-smi", *c.rocm_body);
    // amd-smi always prints a valid MI210 line, so it is the result whenever both earlier tools
    // fail.
    tools.add_printing("amd-smi", kAmdSmiOut);
    EXPECT_EQ(detect_gpu(kLimit), c.gpu);
    // Only the program names; arguments are checked below.
    std::string names;
    std::istringstream log(tools.calls());
    for (std::string line; std::getline(log, line);) names += line.substr(0, line.find(' ')) + "\n";
    EXPECT_EQ(names, c.expected_calls);
  }
}

TEST(GpuDetect, ToolArgumentsAndNoGpu) {
  FakeToolDir tools;
  tools.add("nvidia-smi", "echo 'NVIDIA-SMI has failed' >&2; exit 9");
  tools.add("rocm-smi", "exit 1");
  // An empty name field makes this line count as no GPU rather than an unnamed one.
  tools.add_printing("amd-smi", "gpu,name,mem_total\n0,,65520\n");
  EXPECT_EQ(detect_gpu(kLimit), std::nullopt);
  // When every tool fails, all three run in order, each with its exact arguments.
  EXPECT_EQ(tools.calls(), "nvidia-smi " + kNvidiaArgs + "\nrocm-smi " + kRocmArgs + "\namd-smi " +
                               kAmdSmiArgs + "\n");
}

TEST(GpuDetect, HangingToolIsBoundedAndCountsAsFailed) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"sleeps with its pipes open", "exec /usr/bin/sleep 1000"},
      {"closes its pipes, then sleeps", "exec >&- 2>&- </dev/null; exec /usr/bin/sleep 1000"},
      {"prints a valid line, then sleeps",
       "echo 'NVIDIA GeForce RTX 4090, 24564, 8.9'; exec /usr/bin/sleep 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeToolDir tools;
    tools.add("nvidia-smi", c.body);
    // With rocm-smi hanging too and amd-smi absent, the only outcome is no GPU; the third case
    // shows a line printed before the hang is not used.
    tools.add("rocm-smi", "exec /usr/bin/sleep 1000");
    EXPECT_EQ(detect_gpu(kShortLimit), std::nullopt);
  }
}

TEST(GpuDetect, NoToolsNoGpuNothingPrinted) {
  FakeToolDir tools;
  tools.add("nvidia-smi", "echo 'noise on stderr' >&2; echo 'garbage'");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  std::optional<GpuInfo> gpu = detect_gpu(kLimit);
  // Both calls run while stdout and stderr are captured, so neither may let a tool's noise or its
  // own messages through.
  HardwareProfile profile = detect_hardware();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(gpu, std::nullopt);
  EXPECT_EQ(profile.gpu, std::nullopt);
  // Having no GPU leaves the rest of the profile filled: at least one core and nonzero RAM.
  EXPECT_GE(profile.cpu.core_count, 1u);
  EXPECT_GT(profile.ram.total_mb, 0u);
}

}  // namespace
}  // namespace bc
