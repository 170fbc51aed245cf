// The quantized files of a run: made once, never over the model, and gone
// afterwards unless kept.

#include "tuner/tune_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures.hpp"
#include "model/ggml_types.hpp"
#include "model/gguf_builder.hpp"
#include "tuner/made_file_record.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tunetest::ScopedEnv;
using tunetest::ScratchDirectory;

// A GGUF file whose header says `type`, as llama-quantize makes.
void gguf_of_type(const std::string& path, const std::string& type) {
  // Writes a GGUF holding only `general.file_type`, set to the number for `type`; the dereference
  // requires a type name that `llama_ftype_from_name` knows.
  test::GgufBuilder().kv_u32("general.file_type", *llama_ftype_from_name(type)).write(path);
}

// Stands in for the quantize tool, recording each requested type and destination; `broken` makes
// every call fail after writing a partial file.
struct FakeQuantize {
  std::vector<std::string> made;
  std::vector<std::string> asked;  // destinations
  bool broken = false;

  // The maker captures `this`, so this object must outlive every `TuneFiles` that uses it.
  QuantizedFileMaker fn() {
    QuantizedFileMaker maker;
    maker.make = [this](const std::string& source, const std::string& destination,
                        const std::string& type) -> Expected<std::string> {
      // Recorded before the outcome is known, so failed attempts count too; the tests use this to
      // prove a failure is not retried.
      made.push_back(type);
      asked.push_back(destination);
      // Like a real tool stopped by a full disk: a partial file, then failure.
      if (broken) {
        std::ofstream(destination) << "partial " << type << " of " << source;
        return fail("llama-quantize exited with code Some(1): No space left on device");
      }
      // A header of the asked type, so the check that a reused file's header matches its name
      // passes for files made here.
      gguf_of_type(destination, type);
      return destination;
    };
    return maker;
  }
};

// Like onnx_quantize_runner.py: the input itself for the precision its
// weights have, a refusal for a wider one, else a whole file (with its
// weights beside it) published at the very name asked for.
struct FakeOnnxQuantize {
  // The precision of the model's own weights; it decides between handing back the source, refusing
  // and making a file.
  std::string own = "F16";
  std::vector<std::string> asked;  // destinations

  QuantizedFileMaker fn() {
    // Starts from the real ONNX maker so its other settings stay; only `make` is replaced.
    QuantizedFileMaker maker = onnx_quantize_maker(std::nullopt);
    maker.make = [this](const std::string& source, const std::string& destination,
                        const std::string& type) -> Expected<std::string> {
      asked.push_back(destination);
      // Returns the source path itself, so no new file exists for that type.
      if (type == own) return source;
      if (own != "F32")
        return fail("onnxruntime makes " + type +
                    " from float32 weights only; the model's "
                    "weights are " +
                    own);
      // The weights file is written first and the graph names it, so the two must be removed or
      // kept together.
      std::ofstream(destination + ".data") << type << " weights";
      std::ofstream(destination) << type << " graph naming "
                                 << fs::path(destination).filename().string() << ".data";
      return destination;
    };
    return maker;
  }
};

// 17 bytes is the length of the text written, and F32 as the file type means "F32" and "original"
// resolve to the model itself.
ModelFacts model_in(const ScratchDirectory& dir) {
  ModelFacts m;
  m.path = dir.write("tiny.gguf", "GGUF source bytes");
  m.file_bytes = 17;
  m.file_type = "F32";
  return m;
}

// Counts the direct entries of `dir` only, without recursing; a run folder left behind counts as
// one.
size_t entries_in(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) (void)e, ++n;
  return n;
}

TEST(TuneFiles, EachFileIsMadeOnceAndGoneAfterwards) {
  ScratchDirectory tmp, models;
  // With no work directory the run's folder goes under TMPDIR, so an empty TMPDIR afterwards shows
  // the folder was removed.
  ScopedEnv env("TMPDIR", tmp.path().string());
  const ModelFacts model = model_in(models);
  FakeQuantize quantize;
  std::string q4;
  {
    // Arguments are the model, no work directory, no keeping, and the fake maker.
    auto files = TuneFiles::open(model, std::nullopt, false, quantize.fn());
    ASSERT_TRUE(files) << files.error().full_message();
    EXPECT_EQ(files->file_for("F32"), model.path);
    EXPECT_EQ(files->file_for("original"), model.path);
    auto made = files->file_for("Q4_0");
    ASSERT_TRUE(made) << made.error().full_message();
    q4 = *made;
    // The name is the model's stem, a dash, the type and the model's extension.
    EXPECT_EQ(fs::path(q4).filename(), "tiny-Q4_0.gguf");
    EXPECT_TRUE(fs::exists(q4));
    // A second request is served from what was already made; the single entry in `made` confirms
    // it.
    EXPECT_EQ(files->file_for("Q4_0"), q4);
    EXPECT_EQ(quantize.made, std::vector<std::string>{"Q4_0"});
    EXPECT_FALSE(files->files().at("Q4_0").stays);
    EXPECT_TRUE(files->files().at("F32").stays);
  }
  // Leaving the scope destroys `TuneFiles`, which removes the unkept file and its run folder.
  EXPECT_FALSE(fs::exists(q4));
  EXPECT_EQ(entries_in(tmp.path()), 0u);
  std::ifstream source(model.path);
  // The source model's bytes must be exactly as written.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(source), {}), "GGUF source bytes");
}

TEST(TuneFiles, AFailedFileLeavesNothingAndIsNotTriedAgain) {
  ScratchDirectory tmp, models, work;
  ScopedEnv env("TMPDIR", tmp.path().string());
  const ModelFacts model = model_in(models);
  FakeQuantize quantize;
  quantize.broken = true;
  {
    auto files = TuneFiles::open(model, work.path().string(), false, quantize.fn());
    ASSERT_TRUE(files);
    // Two requests, the same error both times, yet the maker runs once: the failure is remembered
    // and repeated, not retried.
    for (int i = 0; i < 2; ++i) {
      auto made = files->file_for("Q8_0");
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().full_message(),
                "could not make the Q8_0 file: llama-quantize exited with code Some(1): No space "
                "left on device");
    }
    EXPECT_EQ(quantize.made.size(), 1u);
  }
  // The partial file and the run folder inside the work directory are both removed; the models
  // directory holds only the model.
  EXPECT_EQ(entries_in(work.path()), 0u);
  EXPECT_EQ(entries_in(models.path()), 1u);
}

TEST(TuneFiles, KeptFilesStayAndServeTheNextRun) {
  ScratchDirectory models, home;
  ScopedEnv env("HOME", home.path().string());
  const ModelFacts model = model_in(models);
  FakeQuantize quantize;
  {
    auto files = TuneFiles::open(model, std::nullopt, true, quantize.fn());
    ASSERT_TRUE(files);
    auto made = files->file_for("Q4_K_M");
    ASSERT_TRUE(made);
    // Kept without a work directory: beside the model.
    EXPECT_EQ(fs::path(*made), models.path() / "tiny-Q4_K_M.gguf");
    EXPECT_TRUE(files->files().at("Q4_K_M").stays);
  }
  EXPECT_TRUE(fs::exists(models.path() / "tiny-Q4_K_M.gguf"));
  {
    // This run does not keep files, yet it still finds the file kept beside the model and reuses
    // it.
    auto files = TuneFiles::open(model, std::nullopt, false, quantize.fn());
    ASSERT_TRUE(files);
    EXPECT_EQ(files->file_for("Q4_K_M"), (models.path() / "tiny-Q4_K_M.gguf").string());
  }
  // Made once; the second run neither made nor removed it.
  EXPECT_EQ(quantize.made.size(), 1u);
  // Only the model and the kept file are beside it, so nothing else was written there.
  EXPECT_EQ(entries_in(models.path()), 2u);
}

// A file under the name a run would use is the user's unless a record of
// ours proves otherwise: it is never overwritten, removed or measured, with
// or without keeping; a kept file that cannot take that name is not kept.
TEST(TuneFiles, AUsersFileUnderTheNameIsNeverOverwrittenRemovedOrMeasured) {
  // Both modes, since keeping would otherwise place the file right on the user's file beside the
  // model.
  for (bool keep : {false, true}) {
    ScratchDirectory tmp, models, work, home;
    ScopedEnv env("TMPDIR", tmp.path().string()), env_home("HOME", home.path().string());
    const ModelFacts model = model_in(models);
    // User files sit under the run's chosen name both in the work directory and beside the model.
    const std::string precious = work.write("tiny-Q4_0.gguf", "precious");
    const std::string beside = models.write("tiny-Q4_0.gguf", "mine too");
    FakeQuantize quantize;
    {
      auto files = TuneFiles::open(model, work.path().string(), keep, quantize.fn());
      ASSERT_TRUE(files);
      auto made = files->file_for("Q4_0");
      ASSERT_TRUE(made) << made.error().full_message();
      // The made file takes another path than either user file, so neither is overwritten or
      // measured.
      EXPECT_NE(*made, precious);
      EXPECT_NE(*made, beside);
      EXPECT_EQ(quantize.made.size(), 1u);
      // With `keep` set, the file still does not stay, because the name it would be kept under is
      // taken, and a warning says so.
      EXPECT_FALSE(files->files().at("Q4_0").stays);
      EXPECT_EQ(files->warnings(),
                keep ? std::vector<std::string>{"the Q4_0 file is not kept: '" + precious +
                                                "' already exists and is not ours; it was "
                                                "measured in the run's own folder and removed"}
                     : std::vector<std::string>{});
    }
    EXPECT_EQ(tunetest::read_text(precious), "precious") << keep;
    EXPECT_EQ(tunetest::read_text(beside), "mine too") << keep;
    // Each directory keeps exactly what it held before: one user file in the work directory, the
    // model and its neighbour in the models directory, and nothing in TMPDIR.
    EXPECT_EQ(entries_in(work.path()), 1u) << keep;
    EXPECT_EQ(entries_in(models.path()), 2u) << keep;
    EXPECT_EQ(entries_in(tmp.path()), 0u) << keep;
  }
}

// Only a file this project made, from this model as it is, of the type
// its own header says, is measured in place of a new one.
TEST(TuneFiles, OnlyAProvenFileIsReused) {
  // Each case changes something after a first run has kept a Q4_0 file, then says whether the
  // second run may reuse it.
  struct Case {
    const char* what;
    std::function<void(const ModelFacts&, const fs::path&)> change;
    bool reused;
  } cases[] = {
      {"kept and unchanged", [](const ModelFacts&, const fs::path&) {}, true},
      {"no record: an F16 file under the Q4_0 name",
       [](const ModelFacts&, const fs::path& kept) {
         fs::remove(kept);
         // The file is replaced without a record, so its provenance cannot be shown.
         gguf_of_type(kept.string(), "F16");
       },
       false},
      {"a record, but the header says F16",
       [](const ModelFacts& model, const fs::path& kept) {
         gguf_of_type(kept.string(), "F16");
         // A record naming Q4_0 exists, but the header disagrees, so the record alone is not
         // enough.
         ASSERT_TRUE(record_made_file(kept.string(), model.path, "Q4_0"));
       },
       false},
      {"the model changed since",
       [](const ModelFacts& model, const fs::path&) {
         // Moves the model's modification time 5 seconds forward, so a record taken against the
         // old time no longer matches.
         fs::last_write_time(model.path, fs::last_write_time(model.path) + std::chrono::seconds(5));
       },
       false},
      {"the file was rewritten since",
       [](const ModelFacts&, const fs::path& kept) { std::ofstream(kept, std::ios::app) << "x"; },
       false},
  };
  for (const auto& c : cases) {
    // Fresh directories and environment per case, so no case sees another's kept file or records.
    ScratchDirectory models, home, tmp;
    ScopedEnv env("HOME", home.path().string()), env_tmp("TMPDIR", tmp.path().string());
    const ModelFacts model = model_in(models);
    const fs::path kept = models.path() / "tiny-Q4_0.gguf";
    FakeQuantize quantize;
    {
      // The first run keeps Q4_0 beside the model; only the run after the change is under test.
      auto files = TuneFiles::open(model, std::nullopt, true, quantize.fn());
      ASSERT_TRUE(files && files->file_for("Q4_0"));
    }
    c.change(model, kept);
    auto files = TuneFiles::open(model, std::nullopt, false, quantize.fn());
    ASSERT_TRUE(files);
    auto file = files->file_for("Q4_0");
    ASSERT_TRUE(file) << c.what;
    // Reuse means the returned path is the kept file and the maker ran only once; otherwise a
    // second file was made.
    EXPECT_EQ(*file == kept.string(), c.reused) << c.what;
    EXPECT_EQ(quantize.made.size(), c.reused ? 1u : 2u) << c.what;
  }
}

// No file type is set for the ONNX model, so no precision maps to it through that field.
ModelFacts onnx_model_in(const ScratchDirectory& dir) {
  ModelFacts m;
  m.path = dir.write("tiny.onnx", "ONNX source bytes");
  m.format = ModelFormat::Onnx;
  m.file_bytes = 17;
  return m;
}

TEST(TuneFiles, OnnxFilesAreTheRunnersWholeFilesAndGoWithTheirWeights) {
  ScratchDirectory models, work;
  const ModelFacts model = onnx_model_in(models);
  FakeOnnxQuantize quantize;
  // F32 weights let the fake make a smaller precision instead of refusing.
  quantize.own = "F32";
  std::string int8;
  {
    auto files = TuneFiles::open(model, work.path().string(), false, quantize.fn());
    ASSERT_TRUE(files);
    EXPECT_EQ(files->file_for("original"), model.path);
    auto made = files->file_for("Int8");
    ASSERT_TRUE(made) << made.error().full_message();
    int8 = *made;
    // The runner is given the plain name, in the run's own folder inside
    // the work directory: its weights file is named after it.
    ASSERT_EQ(quantize.asked.size(), 1u);
    const fs::path asked = quantize.asked.front();
    EXPECT_EQ(asked.filename(), "tiny-Int8.onnx");
    // The run folder sits directly inside the work directory and carries the project's prefix.
    EXPECT_EQ(asked.parent_path().parent_path(), work.path());
    EXPECT_TRUE(asked.parent_path().filename().string().starts_with("brindlecove-tune-"));
    // The path returned is the very one the runner was given, not a renamed copy.
    EXPECT_EQ(int8, quantize.asked.front());
    EXPECT_TRUE(fs::exists(int8 + ".data"));
    EXPECT_EQ(files->file_for("Int8"), int8);
    EXPECT_EQ(quantize.asked.size(), 1u);
    EXPECT_FALSE(files->files().at("Int8").stays);
  }
  // Graph, weights and run folder are all gone afterwards.
  EXPECT_EQ(entries_in(work.path()), 0u);
  EXPECT_EQ(entries_in(models.path()), 1u);
}

TEST(TuneFiles, AnOnnxModelAlreadyOfThatPrecisionIsMeasuredAsItIsAndWiderOnesAreRefused) {
  ScratchDirectory models, work;
  const ModelFacts model = onnx_model_in(models);
  FakeOnnxQuantize quantize;  // F16 weights
  {
    auto files = TuneFiles::open(model, work.path().string(), false, quantize.fn());
    ASSERT_TRUE(files);
    EXPECT_EQ(files->file_for("F16"), model.path);
    EXPECT_TRUE(files->files().at("F16").stays);
    // The second refused request does not reach the runner again: the refusal is remembered.
    for (int i = 0; i < 2; ++i) {
      auto refused = files->file_for("Int8");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().full_message(),
                "could not make the Int8 file: onnxruntime makes Int8 from float32 weights only; "
                "the model's weights are F16");
    }
    EXPECT_EQ(quantize.asked.size(), 2u);  // F16 once, Int8 once
    // A refused type gets no entry among the run's files.
    EXPECT_FALSE(files->files().contains("Int8"));
  }
  EXPECT_EQ(entries_in(work.path()), 0u);
  EXPECT_EQ(entries_in(models.path()), 1u);
}

TEST(TuneFiles, KeptOnnxFilesStayWithTheirWeightsAndServeTheNextRun) {
  ScratchDirectory models, home;
  ScopedEnv env("HOME", home.path().string());
  const ModelFacts model = onnx_model_in(models);
  FakeOnnxQuantize quantize;
  quantize.own = "F32";
  // The first pass keeps the file; the second, not keeping, must reuse it instead of asking again.
  for (bool keep : {true, false}) {
    auto files = TuneFiles::open(model, std::nullopt, keep, quantize.fn());
    ASSERT_TRUE(files);
    EXPECT_EQ(files->file_for("F16"), (models.path() / "tiny-F16.onnx").string());
    EXPECT_TRUE(files->files().at("F16").stays);
  }
  EXPECT_EQ(quantize.asked.size(), 1u);
  EXPECT_TRUE(fs::exists(models.path() / "tiny-F16.onnx"));
  EXPECT_TRUE(fs::exists(models.path() / "tiny-F16.onnx.data"));
  // The model, the kept graph and its weights file: three entries.
  EXPECT_EQ(entries_in(models.path()), 3u);
}

TEST(TuneFiles, AWorkDirectoryMustExist) {
  ScratchDirectory models;
  // The directory does not exist, so `open` fails before any file is made.
  auto files = TuneFiles::open(model_in(models), (models.path() / "nowhere").string(), false,
                               FakeQuantize{}.fn());
  ASSERT_FALSE(files);
  EXPECT_THAT(files.error().full_message(), HasSubstr("is not a directory"));
}

TEST(TuneFiles, AFileIsNotStartedWithoutTheSpaceForIt) {
  // With 100 MiB as the first figure the need is reported as about 110 MB: 200 MiB free is enough,
  // and unknown free space never refuses.
  EXPECT_EQ(disk_space_refusal(100u << 20, 200u << 20, "/w", "Q8_0"), std::nullopt);
  EXPECT_EQ(disk_space_refusal(100u << 20, std::nullopt, "/w", "Q8_0"), std::nullopt);
  // 105 MiB free is below the roughly 110 MB needed, so the file is refused with both figures in
  // MB.
  EXPECT_EQ(disk_space_refusal(100u << 20, 105u << 20, "/w", "Q8_0"),
            "not enough free space in /w for the Q8_0 file: about 110 MB needed, 105 MB free");
}

}  // namespace
}  // namespace bc
