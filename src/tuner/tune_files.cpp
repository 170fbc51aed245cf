#include "tuner/tune_files.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "core/text.hpp"
#include "runtime/onnx_quantize.hpp"
#include "runtime/requantize.hpp"
#include "tuner/tune_records.hpp"

namespace bc {

namespace fs = std::filesystem;

namespace {

std::optional<int64_t> mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string stem_of(const std::string& path) {
  fs::path p(path);
  std::string stem = p.stem().string();
  return stem.empty() || stem == "." || stem == ".." ? "model" : stem;
}

}  // namespace

QuantizedFileMaker llama_quantize_maker() {
  QuantizedFileMaker maker;
  maker.make = [](const std::string& source, const std::string& destination,
                  const std::string& type) -> Expected<std::string> {
    if (Status made = requantize_model(source, destination, type, /*show_progress=*/false); !made)
      return std::unexpected(made.error());
    return destination;
  };
  return maker;
}

QuantizedFileMaker onnx_quantize_maker(const std::optional<fs::path>& package_directory) {
  QuantizedFileMaker maker;
  maker.make = [package_directory](const std::string& source, const std::string& destination,
                                   const std::string& type) -> Expected<std::string> {
    auto quantization = quantization_from_name(type);
    if (!quantization) return fail("onnxruntime's tools do not make " + type + " models");
    return quantize_onnx_model(source, destination, *quantization, package_directory);
  };
  maker.extension = ".onnx";
  // The runner publishes whole files itself, and a ".partial" name of ours
  // would be written into the model as the name of its weights file.
  maker.writes_whole_files = true;
  maker.sidecar_suffix = ".data";
  return maker;
}

std::optional<uint64_t> free_bytes(const fs::path& directory) {
  struct statvfs st {};
  if (::statvfs(directory.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::optional<std::string> disk_space_refusal(uint64_t needed, std::optional<uint64_t> available,
                                              const std::string& directory,
                                              const std::string& type) {
  if (!available) return std::nullopt;
  const uint64_t wanted = needed + needed / 10;
  if (wanted <= *available) return std::nullopt;
  return "not enough free space in " + directory + " for the " + type + " file: about " +
         std::to_string((wanted + (1u << 20) - 1) >> 20) + " MB needed, " +
         std::to_string(*available >> 20) + " MB free";
}

Expected<TuneFiles> TuneFiles::open(const ModelFacts& model,
                                    const std::optional<std::string>& work_dir, bool keep,
                                    QuantizedFileMaker maker) {
  TuneFiles files;
  files.model_ = model;
  files.keep_ = keep;
  files.maker_ = std::move(maker);
  if (work_dir) {
    std::error_code ec;
    if (!fs::is_directory(*work_dir, ec))
      return fail("work_dir '" + *work_dir + "' is not a directory");
    files.directory_ = *work_dir;
  } else if (keep) {
    fs::path parent = fs::path(model.path).parent_path();
    files.directory_ = parent.empty() ? fs::path(".") : parent;
  }
  return files;
}

TuneFiles::~TuneFiles() { remove_made_files(); }

void TuneFiles::remove_made_files() {
  if (keep_) return;
  std::error_code ignored;
  for (const std::string& path : made_) {
    fs::remove(path, ignored);
    if (maker_.sidecar_suffix) fs::remove(path + *maker_.sidecar_suffix, ignored);
  }
  made_.clear();
  scratch_.reset();
}

Expected<std::string> TuneFiles::file_for(const std::string& quantization) {
  if (auto it = files_.find(quantization); it != files_.end()) return it->second.path;
  if (auto it = failures_.find(quantization); it != failures_.end()) return fail(it->second);
  const bool own = quantization == kOriginalQuantization ||
                   (model_.file_type && upper_ascii(*model_.file_type) == quantization);
  if (own) {
    files_[quantization] = {model_.path, true};
    return model_.path;
  }
  auto failed = [&](std::string why) -> Expected<std::string> {
    failures_[quantization] = why;
    return fail(why);
  };

  if (directory_.empty() && !scratch_) {
    auto made = ScratchDir::create("brindlecove-tune-");
    if (!made) return failed(made.error().full_message());
    scratch_.emplace(std::move(*made));
  }
  const fs::path dir = directory_.empty() ? scratch_->path() : directory_;
  const std::string name = stem_of(model_.path) + "-" + quantization + maker_.extension;
  const std::string destination = (dir / name).string();
  if (same_file(destination, model_.path))
    return failed("the " + quantization + " file would be the model file itself");

  // A file kept by an earlier run of the same model, here or beside the
  // model, serves again.
  fs::path beside = fs::path(model_.path).parent_path();
  for (const fs::path& kept :
       {fs::path(destination), (beside.empty() ? fs::path(".") : beside) / name}) {
    auto made_at = mtime_ns(kept.string());
    auto source_at = mtime_ns(model_.path);
    if (made_at && source_at && *made_at >= *source_at && !same_file(kept.string(), model_.path)) {
      files_[quantization] = {kept.string(), true};
      return kept.string();
    }
  }

  if (auto refusal = disk_space_refusal(predicted_file_bytes(model_, quantization), free_bytes(dir),
                                        dir.string(), quantization))
    return failed(*refusal);
  // Written under another name and renamed when whole, so that an
  // interrupted or failed run never leaves a file that looks finished.
  const std::string written = maker_.writes_whole_files ? destination : destination + ".partial";
  Expected<std::string> made = maker_.make(model_.path, written, quantization);
  if (made && same_file(*made, model_.path)) {
    files_[quantization] = {model_.path, true};
    return model_.path;
  }
  if (made && written != destination && ::rename(written.c_str(), destination.c_str()) != 0)
    made = fail("rename " + written + ": " + system_error_text(errno));
  if (!made) {
    std::error_code ignored;
    if (written != destination) fs::remove(written, ignored);
    return failed("could not make the " + quantization + " file: " + made.error().message());
  }
  made_.push_back(destination);
  files_[quantization] = {destination, keep_};
  return destination;
}

}  // namespace bc
