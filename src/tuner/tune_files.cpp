/*
 * Supplies the file to measure for each quantization a tuning run asks about. That is the model
 * itself when it already has that type, a file an earlier run kept and recorded, or a file made
 * now by a QuantizedFileMaker in a scratch directory. TuneFiles::open fixes the model, the folders
 * and whether made files are kept. file_for then remembers every answer, success or failure, so
 * each quantization is resolved once. keep_file moves made files it keeps out of the scratch
 * directory and records them; the rest go with the scratch directory on remove_made_files or
 * destruction.
 */
#include "tuner/tune_files.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "core/pending_file.hpp"
#include "core/text.hpp"
#include "runtime/onnx_quantize.hpp"
#include "runtime/requantize.hpp"
#include "tuner/made_file_record.hpp"
#include "tuner/tune_records.hpp"

namespace bc {

namespace fs = std::filesystem;

namespace {

// Compares device and inode, so two paths to one file match. If either stat fails the answer is
// false, so a missing file never counts as the model.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// For "/m/llama.gguf" this gives "llama"; a path with no usable stem falls back to "model".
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
    // Only types that quantization_from_name knows can be made; file_for remembers this failure
    // like any other.
    if (!quantization) return fail("onnxruntime's tools do not make " + type + " models");
    return quantize_onnx_model(source, destination, *quantization, package_directory);
  };
  maker.extension = ".onnx";
  // The runner names the weights file after the file it is given, so it is
  // given the plain name (in the run's own folder).
  maker.sidecar_suffix = ".data";
  return maker;
}

std::optional<uint64_t> free_bytes(const fs::path& directory) {
  struct statvfs st {};
  if (::statvfs(directory.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks available to unprivileged processes; multiplying by the fragment
  // size gives bytes.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::optional<std::string> disk_space_refusal(uint64_t needed, std::optional<uint64_t> available,
                                              const std::string& directory,
                                              const std::string& type) {
  // With no free-space figure, the attempt goes ahead.
  if (!available) return std::nullopt;
  // Adds ten percent of headroom: a 1000 MB prediction needs 1100 MB free. The message rounds the
  // need up and the free space down to whole MB, so 1 byte needed shows as 1 MB.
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
    // A given work_dir must already exist; none is created. Without one, kept files go beside the
    // model, or in "." for a bare file name.
    if (!fs::is_directory(*work_dir, ec))
      return fail("work_dir '" + *work_dir + "' is not a directory");
    files.work_dir_ = fs::path(*work_dir);
    files.keep_dir_ = *work_dir;
  } else {
    fs::path parent = fs::path(model.path).parent_path();
    files.keep_dir_ = parent.empty() ? fs::path(".") : parent;
  }
  return files;
}

TuneFiles::~TuneFiles() { remove_made_files(); }

void TuneFiles::remove_made_files() { scratch_.reset(); }

bool TuneFiles::keep_file(const fs::path& made, const fs::path& kept,
                          const std::string& quantization) {
  // Records why the file was not kept and returns false, so file_for uses it from the scratch
  // folder instead. EEXIST is reported separately because rename_no_clobber refused to overwrite
  // another file.
  auto refuse = [&](const fs::path& taken, const Error& why) {
    warnings_.push_back("the " + quantization + " file is not kept: " +
                        (why.message() == system_error_text(EEXIST)
                             ? "'" + taken.string() + "' already exists and is not ours"
                             : "cannot move it to '" + taken.string() + "': " + why.message()) +
                        "; it was measured in the run's own folder and removed");
    return false;
  };
  // The sidecar first, so that the model never names weights that are not
  // there; moved back when the model's own name turns out to be taken.
  std::optional<std::pair<fs::path, fs::path>> sidecar;
  std::error_code ec;
  if (maker_.sidecar_suffix && fs::exists(made.string() + *maker_.sidecar_suffix, ec)) {
    sidecar.emplace(made.string() + *maker_.sidecar_suffix, kept.string() + *maker_.sidecar_suffix);
    if (Status moved = rename_no_clobber(sidecar->first, sidecar->second); !moved)
      return refuse(sidecar->second, moved.error());
  }
  if (Status moved = rename_no_clobber(made, kept); !moved) {
    // The sidecar goes back beside the made model so the pair measured from scratch stays
    // together; a failure of this move is ignored.
    if (sidecar) (void)rename_no_clobber(sidecar->second, sidecar->first);
    return refuse(kept, moved.error());
  }
  // A failed record only warns: the file is kept and used now, but a later run cannot prove it
  // ours.
  if (Status recorded = record_made_file(kept.string(), model_.path, quantization); !recorded)
    warnings_.push_back("the kept " + quantization + " file '" + kept.string() +
                        "' cannot be recorded as ours, so no later run will reuse it: " +
                        recorded.error().message());
  return true;
}

Expected<std::string> TuneFiles::file_for(const std::string& quantization) {
  if (auto it = files_.find(quantization); it != files_.end()) return it->second.path;
  // Failures are remembered, so a quantization that could not be made is not tried again within
  // this object.
  if (auto it = failures_.find(quantization); it != failures_.end()) return fail(it->second);
  // Example: a model whose file type is "q4_k_m" answers "Q4_K_M" with its own path, and nothing
  // is made.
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

  const std::string name = stem_of(model_.path) + "-" + quantization + maker_.extension;
  // A file kept by an earlier run of the same model, in the work directory
  // or beside the model, serves again once its record proves it ours.
  fs::path beside = fs::path(model_.path).parent_path();
  std::vector<fs::path> kept_places{(beside.empty() ? fs::path(".") : beside) / name};
  if (work_dir_) kept_places.insert(kept_places.begin(), *work_dir_ / name);
  for (const fs::path& kept : kept_places) {
    // A candidate that is the model itself under another path is never taken as a made copy.
    if (!same_file(kept.string(), model_.path) &&
        proven_made_file(kept.string(), model_, quantization)) {
      files_[quantization] = {kept.string(), true};
      return kept.string();
    }
  }

  if (!scratch_) {
    // Kept files are renamed out of it, so it shares their file system.
    std::optional<fs::path> parent = work_dir_;
    // With keep on, scratch lives under keep_dir_ so the later rename stays on one file system;
    // otherwise under work_dir_, or ScratchDir's default when that is absent.
    if (keep_) parent = keep_dir_;
    auto made = ScratchDir::create("brindlecove-tune-", parent);
    if (!made) return failed(made.error().full_message());
    scratch_.emplace(std::move(*made));
  }
  const fs::path dir = scratch_->path();
  if (auto refusal = disk_space_refusal(predicted_file_bytes(model_, quantization), free_bytes(dir),
                                        dir.string(), quantization))
    return failed(*refusal);
  const fs::path destination = dir / name;
  Expected<std::string> made = maker_.make(model_.path, destination.string(), quantization);
  // A maker that hands back the source itself is treated like the model's own type: nothing is
  // kept.
  if (made && same_file(*made, model_.path)) {
    files_[quantization] = {model_.path, true};
    return model_.path;
  }
  if (!made)
    return failed("could not make the " + quantization + " file: " + made.error().message());
  if (keep_ && keep_file(destination, keep_dir_ / name, quantization)) {
    files_[quantization] = {(keep_dir_ / name).string(), true};
    return files_[quantization].path;
  }
  // Used from scratch, marked false unlike the model and kept files, when keeping is off or
  // keep_file refused.
  files_[quantization] = {destination.string(), false};
  return destination.string();
}

}  // namespace bc
