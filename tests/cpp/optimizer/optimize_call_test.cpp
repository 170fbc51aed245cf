/*
 * Tests the checks optimize_model makes before and around planning, and how default_output_path
 * derives an output name from the model path and format. A bad format name, a bad GPU name, or a
 * model path that is missing, unreadable or not a regular file each fail with an exact message and
 * write nothing to the sink. A readable file whose header cannot be parsed is still planned for,
 * with a warning as the first sink line. Every planned request uses fixed_speed(), so the figures
 * do not depend on the host.
 */
#include "optimizer/optimize_call.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/fake_tools.hpp"

namespace bc {
namespace {

// A fixed machine speed: no probe, and the same figures on every machine.
CostModelOptions fixed_speed() {
  CostModelOptions options;
  // nominal_machine_speed(2) supplies the speed figures directly, and turning off
  // look_for_runtimes keeps the request from searching the host for runtimes.
  options.speed = nominal_machine_speed(2);
  options.look_for_runtimes = false;
  return options;
}

// The output is the model's stem plus "-optimized", placed beside the model, and only the last
// extension is dropped: "/x/m.q8.gguf" gives "/x/m.q8-optimized.gguf". A ".gguf" extension is used
// unless ModelFormat::Onnx is passed, so "net.onnx" still gets ".gguf". A dot-leading name like
// ".hidden" is a stem with no extension. ".." and "" have no usable stem and fall back to "model".
TEST(DefaultOutputPath, StemBesideTheModel) {
  struct Case {
    const char* model;
    const char* output;
  } cases[] = {
      {"models/llama.gguf", "models/llama-optimized.gguf"},
      {"llama.gguf", "llama-optimized.gguf"},
      {"/x/m.q8.gguf", "/x/m.q8-optimized.gguf"},
      {"net.onnx", "net-optimized.gguf"},
      {"noext", "noext-optimized.gguf"},
      {"dir/.hidden", "dir/.hidden-optimized.gguf"},
      {"..", "model-optimized.gguf"},
      {"", "model-optimized.gguf"},
  };
  // Streaming c.model into the assertion names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(default_output_path(c.model), c.output) << c.model;
  EXPECT_EQ(default_output_path("models/net.onnx", ModelFormat::Onnx), "models/net-optimized.onnx");
}

// Format and GPU names are matched without regard to case: "Gguf" is accepted, and "ONNX2" is
// echoed back lowercased in the error.
TEST(OptimizeModel, UnknownFormatAndGpuStopEarly) {
  testing::TempDir dir;
  testing::write_file(dir / "m.gguf", "GGUF");
  CaptureSink sink;
  OptimizeRequest request;
  // The path does not exist, but the format is refused before the file is looked at.
  request.model_path = "missing.gguf";
  request.format = "ONNX2";
  auto r = optimize_model(request, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "unknown model format 'onnx2'; expected 'onnx' or 'gguf'");

  // The file now exists and the format is valid, so only the GPU name can fail.
  request.model_path = (dir / "m.gguf").string();
  request.format = "Gguf";
  request.gpu = "rtx_4090";
  r = optimize_model(request, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(),
            "Unknown GPU model: 'rtx_4090'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, a100, "
            "h100, or 'cpu'");
  EXPECT_TRUE(sink.lines().empty());
}

// Nothing is planned for a model that is not there; the message names it.
// A FIFO is refused without blocking on it.
TEST(OptimizeModel, ModelMustBeAReadableRegularFile) {
  testing::TempDir dir;
  const std::string fifo = (dir / "pipe.gguf").string();
  // A named pipe with mode 0600, used as a path that exists but is not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {(dir / "absent.gguf").string(), "No such file or directory (os error 2)"},
      {dir.path().string(), "not a regular file"},
      {fifo, "not a regular file"},
      {(dir / "absent/m.gguf").string(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    CaptureSink sink;
    OptimizeRequest request{c.path,       "gguf", "cpu", std::nullopt,
                            std::nullopt, false,  {},    fixed_speed()};
    auto r = optimize_model(request, sink);
    ASSERT_FALSE(r) << c.path;
    // The reason is the OS error text with its errno, or "not a regular file" for a directory or
    // FIFO. A missing parent directory gives the same errno 2 as a missing file.
    EXPECT_EQ(r.error().full_message(), "cannot read model file '" + c.path + "': " + c.reason);
    EXPECT_TRUE(sink.lines().empty()) << c.path;
  }
  if (::geteuid() != 0) {  // root reads whatever the mode says
    testing::write_file(dir / "locked.gguf", "GGUF");
    ::chmod((dir / "locked.gguf").c_str(), 0);
    // Mode 0 makes the open fail with errno 13, which check_model_path reports on its own without
    // running optimize_model.
    EXPECT_EQ(check_model_path((dir / "locked.gguf").string()).error().full_message(),
              "cannot read model file '" + (dir / "locked.gguf").string() +
                  "': Permission denied (os error 13)");
  }
}

// A readable file whose header makes no sense is still planned for, with
// nothing known about it, and the warning says why.
TEST(OptimizeModel, UnparseableModelStillPlans) {
  testing::TempDir dir;
  testing::FakeTools no_tools;
  testing::write_file(dir / "junk.gguf", "not a model at all");
  CaptureSink sink;
  OptimizeRequest request{(dir / "junk.gguf").string(),
                          "gguf",
                          "cpu",
                          std::nullopt,
                          std::nullopt,
                          false,
                          {},
                          fixed_speed()};
  auto r = optimize_model(request, sink);
  ASSERT_TRUE(r) << r.error().full_message();
  ASSERT_GE(sink.lines().size(), 2u);
  // The warning nests the GGUF reader's error after the path, and that error lists the four bad
  // magic bytes as decimal values.
  EXPECT_EQ(sink.lines()[0],
            "[brindlecove] Warning: planning with nothing known of the model: read GGUF file: " +
                (dir / "junk.gguf").string() +
                ": not a GGUF file (bad magic: [110, 111, 116, 32])");
  // rfind(prefix, 0) == 0 is a starts-with test: planning carried on to its first stage after the
  // warning.
  EXPECT_EQ(sink.lines()[1].rfind("[Stage 1/4]", 0), 0u);
  // A request that leaves output unset gets no output path in the result.
  EXPECT_EQ(r->output_path, std::nullopt);
}

}  // namespace
}  // namespace bc
