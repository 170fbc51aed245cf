#pragma once
// The quantized files of one tuning run: each made once, when a candidate
// first needs it, by llama-quantize (GGUF) or the package's ONNX quantize
// runner (ONNX); removed when the holder goes unless the caller keeps them.
// The model file itself is only ever read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "optimizer/quantized_files.hpp"
#include "tuner/memory_check.hpp"

namespace bc {

// Makes `destination` from `source` in the quantization `type` and returns
// the file to measure: `destination`, or `source` itself when its weights
// already have that precision.
using MakeQuantizedFn = std::function<Expected<std::string>(
    const std::string& source, const std::string& destination, const std::string& type)>;

// How the files of one model format are made and named.
struct QuantizedFileMaker {
  MakeQuantizedFn make;
  // Made files are "<model stem>-<type><extension>".
  std::string extension = ".gguf";
  // The maker writes under a name of its own and renames into place when
  // whole. Otherwise it is handed "<destination>.partial", renamed here.
  bool writes_whole_files = false;
  // A file beside a made one that belongs to it ("<file>.data": the weights
  // of a big ONNX model), removed with it.
  std::optional<std::string> sidecar_suffix;
};

// llama-quantize, by llama.cpp's type names.
QuantizedFileMaker llama_quantize_maker();
// onnx_quantize_runner.py (F16, Int8), found beside the running package.
QuantizedFileMaker onnx_quantize_maker(
    const std::optional<std::filesystem::path>& package_directory);

// Free bytes for an unprivileged writer in `directory`; absent when unknown.
std::optional<uint64_t> free_bytes(const std::filesystem::path& directory);

// Why a file of about `needed` bytes should not be started in a directory
// with `available` free bytes (a tenth more is asked for: the estimate is
// rough and a full disk is worse than a refused file).
std::optional<std::string> disk_space_refusal(uint64_t needed, std::optional<uint64_t> available,
                                              const std::string& directory,
                                              const std::string& type);

class TuneFiles {
 public:
  // `work_dir`: where the files go; none means a temporary directory of our
  // own, or beside the model when they are kept.
  [[nodiscard]] static Expected<TuneFiles> open(const ModelFacts& model,
                                                const std::optional<std::string>& work_dir,
                                                bool keep, QuantizedFileMaker maker);
  TuneFiles(TuneFiles&&) noexcept = default;
  TuneFiles& operator=(TuneFiles&&) = delete;
  ~TuneFiles();

  // The file to measure `quantization` on: the model itself for its own
  // type, for kOriginalQuantization and when the maker finds its weights
  // already of that precision, else the made file. A file that could not be
  // made gives the same error each time it is asked for.
  [[nodiscard]] Expected<std::string> file_for(const std::string& quantization);

  // Every file measured on, by quantization, and whether each stays after
  // the run.
  struct Entry {
    std::string path;
    bool stays = false;
  };
  const std::map<std::string, Entry>& files() const { return files_; }

  // Removes the files this run made, unless they are to be kept. Safe to
  // call more than once.
  void remove_made_files();

 private:
  TuneFiles() = default;

  ModelFacts model_;
  std::filesystem::path directory_;
  bool keep_ = false;
  QuantizedFileMaker maker_;
  std::optional<ScratchDir> scratch_;
  std::map<std::string, Entry> files_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> made_;
};

}  // namespace bc
