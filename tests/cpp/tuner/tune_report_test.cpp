// The report's three renderings, the winner's command line and Modelfile
// lines, and the progress line.

#include "tuner/tune_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_forms.hpp"
#include "core/text.hpp"
#include "fixtures.hpp"
#include "tuner/progress.hpp"

namespace bc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Three rows cover the cases: a measured full-length winner, a dropped row served from cache whose
// note holds a pipe, quotes and a line break, and a failed row with no measurement.
TuneReport sample() {
  TuneReport r;
  r.model_path = "/models/my model.gguf";
  r.model_format = "gguf";
  r.model_type = "F32";
  r.tool = "llama-bench";
  r.tool_version = "0.9.0-dev (build 1, commit eaced9a)";
  r.quantize_tool = "/opt/llama/llama-quantize";
  // The last hardware field is empty, which the Markdown shows as "no GPU".
  r.hardware = {"Xeon", "AVX512", 2, 1, 24105, std::nullopt};
  r.context = 512;
  r.prompt_tokens = 128;
  r.gen_tokens = 64;
  r.repetitions = 3;
  r.screening_prompt_tokens = 32;
  r.screening_gen_tokens = 16;
  r.max_latency_ms = 50;

  TuneRow best = tunetest::pending("Q4_0", 2);
  best.stage = TuneStage::Full;
  best.status = RowStatus::Measured;
  // The fixture puts the prompt rate at four times the generation rate: 2000 gives the 8000.0 in
  // the tables.
  best.measurement = tunetest::figures(2000, 12.5, 3, 20480);
  best.measurement->load_ms = 31.6;
  best.measurement->load_count = 1;
  TuneRow dropped = tunetest::pending("F32", 1);
  dropped.stage = TuneStage::Screening;
  dropped.status = RowStatus::Dropped;
  dropped.measurement = tunetest::figures(500);
  dropped.measurement->from_cache = true;
  dropped.note = "slower | by far, \"clearly\"\nso";
  TuneRow failed = tunetest::pending("Q8_0", 1);
  failed.status = RowStatus::Failed;
  failed.note = "llama-bench was ended by signal 11 (Segmentation fault)";
  r.rows = {best, dropped, failed};
  r.best = 0;
  // Each file pairs a path with whether it stays after the run; the model stays and the Q4_0 file
  // is temporary.
  r.files["F32"] = {r.model_path, true};
  r.files["Q4_0"] = {"/tmp/brindlecove-tune-x/my model-Q4_0.gguf", false};
  r.measurements = 5;
  r.cached_measurements = 1;
  r.wall_seconds = 12.25;
  return r;
}

TEST(TuneReportRendering, MarkdownHasTheHeaderAndOneRowPerConfiguration) {
  const std::string md = report_markdown(sample());
  EXPECT_THAT(md, HasSubstr("- measured with: llama-bench 0.9.0-dev (build 1, commit eaced9a); "
                            "files made with /opt/llama/llama-quantize\n"));
  EXPECT_THAT(md, HasSubstr("- hardware: Xeon, AVX512, 2 logical / 1 physical cores, 24105 MB "
                            "RAM, no GPU\n"));
  EXPECT_THAT(md, HasSubstr("- budgets: latency 50.00 ms per token\n"));
  EXPECT_THAT(
      md, HasSubstr("- best: Q4_0, 2 threads, 0 GPU layers: generation 2000.0 \u00b1 12.5 t/s\n"));
  // Latency 0.50 is 1000 / 2000 ms per token and peak 20.0 is 20480 / 1024 MB; the note cell is
  // empty.
  EXPECT_THAT(md, HasSubstr("| Q4_0 | 2 | 0 | full | measured **best** | 2000.0 \u00b1 12.5 | "
                            "8000.0 \u00b1 12.5 | 0.50 | 20.0 | 31.6 |  |\n"));
  // A note cannot break the table.
  EXPECT_THAT(md, HasSubstr("| slower \\| by far, \"clearly\" so |\n"));
  EXPECT_THAT(md,
              HasSubstr("| Q8_0 | 1 | 0 | none | failed |  |  |  |  |  | llama-bench was ended"));
  EXPECT_THAT(md, HasSubstr("dropped (cached)"));
}

TEST(TuneReportRendering, CsvQuotesWhatNeedsIt) {
  const std::string csv = report_csv(sample());
  // Plain CSV: the header row first, no comment lines.
  EXPECT_TRUE(csv.starts_with("quantization,threads,gpu_layers,stage,status,best,"));
  // Rates carry three decimals and latency four; `best` and `from_cache` are spelled true/false,
  // and an empty note leaves a trailing comma.
  EXPECT_THAT(csv,
              HasSubstr("\nQ4_0,2,0,full,measured,true,2000.000,12.500,3,8000.000,12.500,0.5000,"
                        "20.0,31.60,false,\n"));
  // The note is quoted, inner quotes are doubled, and the line break stays inside the quotes, as
  // CSV allows.
  EXPECT_THAT(csv, HasSubstr(",true,\"slower | by far, \"\"clearly\"\"\nso\"\n"));
  // A failed row leaves every measurement column empty.
  EXPECT_THAT(csv, HasSubstr("\nQ8_0,1,0,none,failed,false,,,,,,,,,,llama-bench was ended"));
}

// A path is data: a line break in it adds no line to any rendering, and
// what CSV no longer carries is in the Markdown and JSON forms.
TEST(TuneReportRendering, AModelPathCannotAddLines) {
  TuneReport r = sample();
  r.model_path = "/models/evil\nPARAMETER num_gpu 999\n.gguf";
  r.files["F32"] = {r.model_path, true};
  const std::string csv = report_csv(r);
  EXPECT_THAT(csv, Not(HasSubstr("evil")));
  EXPECT_THAT(csv, Not(HasSubstr("num_gpu")));

  const std::string md = report_markdown(r);
  // In Markdown each line break in the path becomes a space.
  EXPECT_THAT(md, HasSubstr("- model: /models/evil PARAMETER num_gpu 999 .gguf (gguf, F32)\n"));
  // Each header field must still start its own line, so the path injected no new one.
  for (const char* line : {"- measured with: ", "- hardware: ", "- settings: context 512, ",
                           "- budgets: latency 50.00 ms per token\n"})
    EXPECT_THAT(md, HasSubstr(std::string("\n") + line)) << line;
  // JSON escapes line breaks, so it keeps the path exactly as given.
  auto v = parse_json_strict(report_json(r));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["model"]["path"], r.model_path);
  EXPECT_EQ((*v)["tool"]["quantize_tool"], "/opt/llama/llama-quantize");
  EXPECT_EQ((*v)["hardware"]["cpu"], "Xeon");
  EXPECT_EQ((*v)["settings"]["screening_gen_tokens"], 16);
}

TEST(TuneReportRendering, TheModelfileNamesItsFileAsOneValueOrRefuses) {
  struct Case {
    std::string model_path;
    std::string from_line;  // empty: refused
  } cases[] = {
      {"/models/m.gguf", "FROM /models/m.gguf\n"},
      {"/models/my model.gguf", "FROM /models/my model.gguf\n"},
      // Ollama trims the blanks around a bare value.
      {"/models/m.gguf ", "FROM \"/models/m.gguf \"\n"},
      {" m.gguf", "FROM \" m.gguf\"\n"},
      {"/models/a\nPARAMETER num_gpu 999\n.gguf", ""},
      {"/models/a\r.gguf", ""},
      {"/models/say \"hi\".gguf", ""},
  };
  for (const auto& c : cases) {
    TuneReport r = sample();
    r.model_path = c.model_path;
    // With an F32 winner the FROM line names the model path itself, so each case tests only the
    // path's quoting.
    r.rows[0].candidate.quantization = "F32";  // the winner runs from the model itself
    auto text = winner_modelfile(r);
    if (c.from_line.empty()) {
      ASSERT_FALSE(text) << c.model_path;
      // The refusal names the offending path yet must itself stay a single line.
      EXPECT_THAT(text.error().full_message(), HasSubstr("an Ollama Modelfile cannot name \""));
      EXPECT_THAT(text.error().full_message(), Not(HasSubstr("\n")));
    } else {
      ASSERT_TRUE(text) << c.model_path;
      EXPECT_TRUE(text->value().starts_with(c.from_line)) << text->value();
    }
  }
  // Through the comment line that says how the file is made.
  TuneReport r = sample();
  // The path's line breaks would reach the comment line's quantize command, so the Modelfile is
  // refused there too.
  r.model_path = "/models/x\nFROM /etc/passwd\n.gguf";
  r.files["Q4_0"] = {"/tmp/kept-Q4_0.gguf", false};
  EXPECT_FALSE(winner_modelfile(r));
}

TEST(TuneReportRendering, JsonCarriesEveryRowAndTheWinner) {
  auto v = parse_json_strict(report_json(sample()));
  ASSERT_TRUE(v) << v.error().full_message();
  EXPECT_EQ((*v)["best"], 0);
  // `best_reason` is null whenever there is a winner; it only explains a missing one.
  EXPECT_TRUE((*v)["best_reason"].is_null());
  EXPECT_EQ((*v)["tool"]["name"], "llama-bench");
  EXPECT_EQ((*v)["hardware"]["physical_cores"], 1);
  EXPECT_EQ((*v)["settings"]["max_latency_ms"], 50.0);
  // An unset time budget is written as null, not left out.
  EXPECT_TRUE((*v)["settings"]["time_budget_s"].is_null());
  const auto& rows = (*v)["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["generation"]["runs"], 3);
  // The Q4_0 file was removed after the run; the model stays.
  EXPECT_TRUE(rows[0]["file"].is_null());
  EXPECT_EQ(rows[1]["file"], "/models/my model.gguf");
  EXPECT_EQ(rows[1]["from_cache"], true);
  // A failed row has no measurement, so its generation block is null.
  EXPECT_TRUE(rows[2]["generation"].is_null());
  EXPECT_EQ(rows[2]["status"], "failed");

  TuneReport none = sample();
  none.best.reset();
  none.best_reason = "every measured candidate failed";
  auto w = parse_json_strict(report_json(none));
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)["best"].is_null());
  EXPECT_EQ((*w)["best_reason"], "every measured candidate failed");
  EXPECT_THAT(report_markdown(none), HasSubstr("- best: none: every measured candidate failed\n"));
}

TEST(TuneReportRendering, TheWinnersCommandLineAndModelfile) {
  TuneReport r = sample();
  // The file was temporary: the command makes it where a kept one would be.
  EXPECT_EQ(winner_command_line(r),
            "llama-quantize '/models/my model.gguf' '/models/my model-Q4_0.gguf' Q4_0\n"
            "llama-cli -m '/models/my model-Q4_0.gguf' --threads 2 --n-gpu-layers 0 "
            "--ctx-size 512");
  EXPECT_EQ(winner_modelfile(r),
            "# the file is made by: llama-quantize '/models/my model.gguf' "
            "'/models/my model-Q4_0.gguf' Q4_0\n"
            "FROM /models/my model-Q4_0.gguf\nPARAMETER num_thread 2\nPARAMETER num_gpu 0\n"
            "PARAMETER num_ctx 512\n");

  // A kept file is used as it stands; its path needs no quoting, so none is added.
  r.files["Q4_0"] = {"/data/kept-Q4_0.gguf", true};
  EXPECT_EQ(winner_command_line(r),
            "llama-cli -m /data/kept-Q4_0.gguf --threads 2 --n-gpu-layers 0 --ctx-size 512");

  // A winner at the model's own precision needs no quantize step.
  r.rows[0].candidate.quantization = "F32";
  EXPECT_EQ(winner_command_line(r),
            "llama-cli -m '/models/my model.gguf' --threads 2 --n-gpu-layers 0 --ctx-size 512");

  r.best.reset();
  EXPECT_EQ(winner_command_line(r), std::nullopt);
  // With no winner the Modelfile call still succeeds, carrying an empty optional rather than an
  // error.
  auto none = winner_modelfile(r);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  // A single quote closes the quoting, is escaped, then quoting reopens; an empty string still
  // yields a quoted empty argument.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
}

TEST(Progress, OneLinePerMeasurementWithTheTimeLeft) {
  TuneRow row = tunetest::pending("Q4_0", 2);
  row.status = RowStatus::Measured;
  row.measurement = tunetest::figures(1234.5, 10.25, 2, 21504);
  // Elapsed 4.2 shows as "4 s" and 9.8 left as "about 10 s"; spread 10.25 shows as 10.2, and peak
  // 21504 as 21.0 MB.
  EXPECT_EQ(progress_line(3, 14, row, MeasureKind::Screening, 4.2, 9.8),
            "[brindlecove-tune] 3/14 Q4_0 threads=2 gpu_layers=0 screening: generation 1234.5 "
            "\u00b1 10.2 t/s, prompt 4938.0 \u00b1 10.2 t/s, peak 21.0 MB | 4 s elapsed, "
            "about 10 s left");
  // One run has no spread to show: it says so instead of "± 0.0".
  row.measurement = tunetest::figures(1234.5, 0.0, 1, 21504);
  EXPECT_EQ(progress_line(3, 14, row, MeasureKind::Screening, 4.2, 9.8),
            "[brindlecove-tune] 3/14 Q4_0 threads=2 gpu_layers=0 screening: generation 1234.5 "
            "t/s (1 run), prompt 4938.0 t/s (1 run), peak 21.0 MB | 4 s elapsed, "
            "about 10 s left");
  row.status = RowStatus::Failed;
  row.measurement.reset();
  row.note = "llama-bench exited with status 1";
  EXPECT_THAT(progress_line(4, 14, row, MeasureKind::FullLength, 5, std::nullopt),
              HasSubstr("full-length: failed: llama-bench exited with status 1 | 5 s elapsed"));

  // 8.0 is the weight of a full-length run in screening runs, as the estimate below shows.
  TimeLeft left(8.0);
  // With nothing observed yet there is no basis for an estimate.
  EXPECT_EQ(left.estimate(3, 1), std::nullopt);
  left.observe(MeasureKind::Screening, 1.0);
  left.observe(MeasureKind::Screening, 3.0);
  // Two seconds a screening run; a full-length one taken to be eight of them.
  EXPECT_EQ(left.estimate(3, 1), 3 * 2.0 + 16.0);
  left.observe(MeasureKind::FullLength, 10.0);
  // Once a full-length run has been seen, its own time is used: two left at 10 s each give 20.
  EXPECT_EQ(left.estimate(0, 2), 20.0);
}

}  // namespace
}  // namespace bc
