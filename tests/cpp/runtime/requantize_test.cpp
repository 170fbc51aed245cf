#include "runtime/requantize.hpp"

#include <gtest/gtest.h>

#include "runtime/fake_tools.hpp"

namespace bc {
namespace {

using namespace bc::testing;

const std::string kAdvice =
    " (if the source model is already quantized, ensure llama.cpp >= b2606 is installed)";

TEST(Requantize, FourArgumentsInOrder) {
  FakeTools tools;
  tools.add("llama-quantize", {});
  const std::string tool = tools.tool_path("llama-quantize").string();
  ASSERT_TRUE(requantize_model("/m/in put.gguf", "out.gguf", QuantizationStrategy::Q4_K_M));
  ASSERT_TRUE(requantize_model("a", "b", QuantizationStrategy::Int8));
  ASSERT_TRUE(requantize_model("a", "b", QuantizationStrategy::Int4));
  EXPECT_EQ(tools.calls("llama-quantize"),
            (std::vector<std::vector<std::string>>{
                {tool, "--allow-requantize", "/m/in put.gguf", "out.gguf", "q4_k_m"},
                {tool, "--allow-requantize", "a", "b", "q8_0"},
                {tool, "--allow-requantize", "a", "b", "q4_0"}}));
}

TEST(Requantize, Failures) {
  FakeTools tools;
  struct Case {
    const char* what;
    std::optional<FakeRun> run;  // none: no tool on PATH
    std::string message;
  } cases[] = {
      {"missing", std::nullopt,
       "llama-quantize not found \u2014 install llama.cpp to enable model quantization"},
      {"exit 1", FakeRun{"", "", 1}, "llama-quantize exited with code Some(1)" + kAdvice},
      {"exit 255", FakeRun{"", "", 255}, "llama-quantize exited with code Some(255)" + kAdvice},
      {"killed", FakeRun{"", "", 0, true}, "llama-quantize exited with code None" + kAdvice},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(tools.tool_path("llama-quantize"));
    if (c.run) tools.add("llama-quantize", *c.run);
    auto s = requantize_model("in.gguf", "out.gguf", QuantizationStrategy::F16);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.message) << c.what;
  }
  write_file(tools.tool_path("llama-quantize"), "#!/nonexistent/interpreter\n", true);
  auto s = requantize_model("in.gguf", "out.gguf", QuantizationStrategy::F16);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full_message(),
            "failed to launch llama-quantize: No such file or directory (os error 2)");
}

TEST(Requantize, PathsThatLookLikeOptionsStayPaths) {
  FakeTools tools;
  tools.add("llama-quantize", {});
  const std::string tool = tools.tool_path("llama-quantize").string();
  ASSERT_TRUE(requantize_model("--pure", "-o.gguf", QuantizationStrategy::Q4_0));
  EXPECT_EQ(tools.calls("llama-quantize"),
            (std::vector<std::vector<std::string>>{
                {tool, "--allow-requantize", "./--pure", "./-o.gguf", "q4_0"}}));
}

TEST(Requantize, QuietRunExplainsAFailureWithTheToolsOwnWords) {
  FakeTools tools;
  tools.add("llama-quantize", FakeRun{"progress\n", "loading\nerror: tensor too large\n", 1});
  auto s = requantize_model("in.gguf", "out.gguf", QuantizationStrategy::Q8_0, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "llama-quantize exited with code Some(1)" + kAdvice + ": loading\nerror: tensor too large");
}

TEST(Requantize, NeverUpwardNorToTheSameType) {
  using Q = QuantizationStrategy;
  struct Case {
    std::optional<std::string> file_type;
    Q target;
    std::optional<std::string> refusal;
  } cases[] = {
      {"F32", Q::Q4_K_M, std::nullopt},
      {"F32", Q::F16, std::nullopt},
      {"F16", Q::Q8_0, std::nullopt},
      {"Q8_0", Q::Q4_0, std::nullopt},
      {"Q6_K", Q::Q4_K_M, std::nullopt},
      {"Q4_K_M", Q::Q4_0, std::nullopt},
      {"Q4_K_M", Q::F16, "the model is already Q4_K_M, of lower precision than F16; it is kept as it is"},
      {"q4_k_m", Q::Q8_0, "the model is already Q4_K_M, of lower precision than Q8_0; it is kept as it is"},
      {"Q4_0", Q::Q4_K_M, "the model is already Q4_0, of lower precision than Q4_K_M; it is kept as it is"},
      {"Q4_K_M", Q::Q4_K_M, "the model is already Q4_K_M; nothing to re-quantize"},
      {"Q8_0", Q::Int8, "the model is already Q8_0; nothing to re-quantize"},
      {"BF16", Q::F16, "the model is already BF16, of the same precision as F16; nothing to re-quantize"},
      {"IQ2_XS", Q::Q4_0, "the model's own type is 'IQ2_XS'; it is kept as it is"},
      {std::nullopt, Q::Q4_0, "the model's own type is unknown; it is kept as it is"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requantize_refusal(c.file_type, c.target), c.refusal)
        << c.file_type.value_or("-") << " -> " << name(c.target);
  }
}

}  // namespace
}  // namespace bc
