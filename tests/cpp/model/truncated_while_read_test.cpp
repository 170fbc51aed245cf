// A model file that another process truncates while it is being read must
// give a result or an error naming the file, never a signal: the readers use
// pread, not a mapping whose pages vanish with the file's end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "model/gguf_builder.hpp"
#include "model/model_description.hpp"
#include "model/proto_builder.hpp"
#include "model/temp_dir.hpp"

namespace bc {
namespace {

using test::Pb;
using namespace test::onnx;

// Cuts the file to a few sizes and restores it, over and over, until told
// to stop.
class Truncator {
 public:
  Truncator(const std::string& path, std::vector<uint8_t> bytes)
      : path_(path), bytes_(std::move(bytes)), thread_([this] { run(); }) {}
  ~Truncator() {
    stop_ = true;
    thread_.join();
  }
  int cuts() const { return cuts_; }

 private:
  void run() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t sizes[] = {0, 100, bytes_.size() / 3, bytes_.size() / 2, bytes_.size() - 1};
    for (size_t i = 0; !stop_; ++i) {
      if (::ftruncate(fd, static_cast<off_t>(sizes[i % 5])) == 0) ++cuts_;
      std::this_thread::yield();
      if (::pwrite(fd, bytes_.data(), bytes_.size(), 0) != static_cast<ssize_t>(bytes_.size())) {
        break;
      }
    }
    ::close(fd);
  }

  std::string path_;
  std::vector<uint8_t> bytes_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> cuts_ = 0;
  std::thread thread_;
};

void read_while_truncated(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);

  // A read that began on the whole file and then met its end early says
  // so; the test proves nothing until one has, so it reads on (within a
  // bound) until then.
  int errors = 0;
  int shrank = 0;
  Truncator truncator(path, bytes);
  for (int i = 0; i < 20000 && (i < 300 || shrank == 0); ++i) {
    auto ir = inspect_model(path);
    if (ir) continue;
    ++errors;
    const std::string message = ir.error().full_message();
    EXPECT_NE(message.find(path), std::string::npos) << message;
    if (message.find("the file shrank while it was read") != std::string::npos) ++shrank;
  }
  EXPECT_GT(shrank, 0) << "no read saw the file shrink under it (" << errors << " errors, "
                       << truncator.cuts() << " cuts)";
  ::testing::Test::RecordProperty("errors", errors);
  ::testing::Test::RecordProperty("shrank", shrank);
}

TEST(TruncatedWhileRead, GgufGivesAResultOrAnErrorNamingTheFile) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 60000; ++i) tokens.push_back("token" + std::to_string(i));
  auto b = test::GgufBuilder()
               .kv_string("general.architecture", "llama")
               .kv_string_array("tokenizer.ggml.tokens", tokens)
               .kv_string_array("tokenizer.ggml.merges", tokens)
               .kv_u32("llama.block_count", 2)
               .tensor_info("token_embd.weight", {64, 60000}, 1, 0);
  test::TempDir dir;
  read_while_truncated(dir.file("model.gguf"), b.bytes());
}

TEST(TruncatedWhileRead, OnnxGivesAResultOrAnErrorNamingTheFile) {
  Pb graph;
  for (int i = 0; i < 20000; ++i) {
    graph.msg(kGraphNode, node("MatMul").str(kNodeInput, "input_" + std::to_string(i)));
  }
  graph.msg(kGraphInitializer, tensor({1024, 64}).str(kTensorRawData, std::string(1 << 18, 'w')));
  test::TempDir dir;
  read_while_truncated(dir.file("model.onnx"), model(graph).data());
}

}  // namespace
}  // namespace bc
