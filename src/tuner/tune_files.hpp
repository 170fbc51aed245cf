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
#include <vector>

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
  // Made files are "<model stem>-<type><extension>". The maker publishes
  // whole files only (llama-quantize through a PendingFile, the ONNX runner
  // by its own rename), and always into the run's own folder.
  std::string extension = ".gguf";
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

// Every file is made in a folder of the run's own ("brindlecove-tune-XXXXXX":
// in the work directory, in the system's temporary directory, or beside
// the model when files are kept without a work directory), so that
// concurrent runs never touch each other's files and removing the folder
// removes only what this run made. A kept file is then moved to the work
// directory (or beside the model) under its plain name, never over a file
// that is there: a taken name leaves the file unkept, with a warning.
class TuneFiles {
 public:
  // `work_dir`: where the run's folder and kept files go; none means a
  // temporary directory of our own, or beside the model when they are kept.
  [[nodiscard]] static Expected<TuneFiles> open(const ModelFacts& model,
                                                const std::optional<std::string>& work_dir,
                                                bool keep, QuantizedFileMaker maker);
  TuneFiles(TuneFiles&&) noexcept = default;
  TuneFiles& operator=(TuneFiles&&) = delete;
  ~TuneFiles();

  // The file to measure `quantization` on: the model itself for its own
  // type, for kOriginalQuantization and when the maker finds its weights
  // already of that precision; a file an earlier run kept when its record
  // proves it ours (made_file_record.hpp); else the made file. A file that
  // could not be made gives the same error each time it is asked for.
  [[nodiscard]] Expected<std::string> file_for(const std::string& quantization);

  // Every file measured on, by quantization, and whether each stays after
  // the run.
  struct Entry {
    std::string path;
    bool stays = false;
  };
  const std::map<std::string, Entry>& files() const { return files_; }
  // Why a file asked to be kept was not, one line each.
  const std::vector<std::string>& warnings() const { return warnings_; }

  // Removes the run's folder with every file in it that is not kept. Safe
  // to call more than once.
  void remove_made_files();

 private:
  TuneFiles() = default;
  // Moves a made file (and its sidecar) from the run's folder to the kept
  // place; false when a name there is taken.
  bool keep_file(const std::filesystem::path& made, const std::filesystem::path& kept,
                 const std::string& quantization);

  ModelFacts model_;
  std::optional<std::filesystem::path> work_dir_;
  std::filesystem::path keep_dir_;
  bool keep_ = false;
  QuantizedFileMaker maker_;
  std::optional<ScratchDir> scratch_;
  std::map<std::string, Entry> files_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> warnings_;
};

}  // namespace bc
