// Tuning across RPC servers: which layouts are measured, the command lines
// that measure them, and how the report shows each row's split.

#include "tuner/split_runs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_forms.hpp"
#include "fixtures.hpp"
#include "tuner/llama_output.hpp"
#include "tuner/tool_runs.hpp"
#include "tuner/tune_report.hpp"

namespace bc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a SplitLayout from a label, -ts proportions and -ngl; an empty ts means no -ts at all,
// and fits defaults to true so only the layout in the skip case is marked as not fitting.
SplitLayout layout(std::string source, std::vector<double> ts, uint32_t ngl, bool fits = true) {
  SplitLayout l;
  l.source = std::move(source);
  l.tensor_split = std::move(ts);
  l.gpu_layers = ngl;
  l.fits = fits;
  return l;
}

TEST(SplitLayouts, DefaultThenRecommendationThenTheRestEachOnce) {
  SplitPlan plan;
  plan.llama_default = layout("llama.cpp default (free memory)", {}, 33);
  // The candidates repeat the default layout, which is still measured once.
  plan.candidates = {layout("proportional", {3, 1}, 33), layout("fill in turn", {1, 0}, 33),
                     layout("llama.cpp default (free memory)", {}, 33),
                     layout("kept on this host", {}, 0)};
  plan.recommended = layout("proportional", {3, 1}, 33);
  // Collects only the labels, which carry the recommendation mark.
  auto sources = [](const SplitPlan& p) {
    std::vector<std::string> out;
    for (const SplitLayout& l : layouts_to_measure(p)) out.push_back(l.source);
    return out;
  };
  // The default comes first, the recommended layout next with "; recommended" added to its label,
  // then the remaining candidates in their given order.
  EXPECT_THAT(sources(plan),
              ElementsAre("llama.cpp default (free memory)", "proportional; recommended",
                          "fill in turn", "kept on this host"));
  // The default can be the recommendation; the same -ts with another -ngl
  // is another layout.
  plan.recommended = plan.llama_default;
  // Once the default is the recommendation it takes the mark, and proportional falls back to its
  // place among the candidates.
  EXPECT_THAT(sources(plan), ElementsAre("llama.cpp default (free memory); recommended",
                                         "proportional", "fill in turn", "kept on this host"));
}

TEST(SplitLayouts, ALayoutThatDoesNotFitIsSkippedNamingTheDevice) {
  SplitLayout tight = layout("fill in turn", {1, 0}, 33, false);
  DeviceShare share;
  share.device = "RPC0[10.0.0.2:50052]";
  // 900 << 20 bytes is 900 MiB and 512 << 20 is 512 MiB, the figures the note prints.
  share.total_bytes = uint64_t{900} << 20;
  share.limit_bytes = uint64_t{512} << 20;
  share.fits = false;
  // One share per device; only the second, marked as not fitting, is named in the note.
  tight.shares = {DeviceShare{}, share};
  // Two layouts with thread counts 1 and 2 give four rows; the layout that fits stays pending, the
  // one that does not is skipped with a note instead of measured.
  auto rows = split_rows("Q8_0", {1, 2}, {layout("recommended", {2, 1}, 33), tight});
  ASSERT_EQ(rows.size(), 4u);
  // TuneCandidate lists quantization, threads, gpu layers and the tensor split.
  EXPECT_EQ(rows[0].candidate, (TuneCandidate{"Q8_0", 1, 33, {2, 1}}));
  EXPECT_EQ(rows[0].split, "recommended");
  EXPECT_EQ(rows[0].status, RowStatus::Pending);
  EXPECT_EQ(rows[3].candidate.threads, 2u);
  EXPECT_EQ(rows[3].status, RowStatus::Skipped);
  EXPECT_EQ(rows[3].note,
            "does not fit: RPC0[10.0.0.2:50052] would hold 900 MiB of the 512 MiB it may hold");
}

TEST(SplitCommandLines, TheServersAndOneTensorSplitPerRun) {
  const TuneCandidate c{"Q8_0", 2, 33, {2, 1, 0.5}};
  const RunShape shape{512, 32, 16, 3};
  // The endpoints are joined with ',' into one --rpc value and the split is the last pair;
  // proportions print without trailing zeros, so 0.5 stays 0.5 and 2 stays 2.
  const auto bench = llama_bench_arguments("m.gguf", c, shape, {"a:1", "b:2"});
  // '/' inside one -ts value: ',' would make llama-bench sweep three splits.
  EXPECT_THAT(std::vector(bench.end() - 4, bench.end()),
              ElementsAre("--rpc", "a:1,b:2", "-ts", "2/1/0.5"));
  const auto cli = llama_cli_arguments("m.gguf", c, shape, {"a:1"});
  // llama-cli gets the same split as --tensor-split joined with commas, and its one server as
  // --rpc.
  EXPECT_THAT(std::vector(cli.end() - 4, cli.end()),
              ElementsAre("--rpc", "a:1", "--tensor-split", "2,1,0.5"));
  // On one host nothing changes.
  const auto alone = llama_bench_arguments("m.gguf", {"Q8_0", 2, 0}, shape);
  // Without servers and with no split, neither flag is added.
  EXPECT_EQ(std::count(alone.begin(), alone.end(), "--rpc"), 0);
  EXPECT_EQ(std::count(alone.begin(), alone.end(), "-ts"), 0);
}

TEST(SplitCommandLines, TheSplitAsLlamaBenchEchoesIt) {
  const std::pair<std::vector<double>, std::string> cases[] = {
      {{1, 1, 0}, "1.00/1.00"},
      {{0, 0.5, 2}, "0.00/0.50/2.00"},
      {{3}, "3.00"},
      {{0, 0}, "0.00"},
  };
  // The echo prints two decimals and drops trailing zero proportions, so {1, 1, 0} echoes as
  // 1.00/1.00, while a leading zero stays and an all-zero split leaves one 0.00.
  for (const auto& [ts, echo] : cases) EXPECT_EQ(llama_bench_split_echo(ts), echo);
}

TEST(SplitCommandLines, ARowOfAnotherSplitIsNotAMeasurementOfThisOne) {
  const std::string row = R"([{"n_prompt": 0, "n_gen": 16, "n_threads": 1, "n_gpu_layers": 3,)"
                          R"( "tensor_split": "1.00/1.00", "avg_ts": 50.0, "stddev_ts": 0.0}])";
  // The seventh field is the split as echoed; the row has no samples, so its runs come from the
  // asked 1.
  LlamaBenchAsk asked{0, 16, 1, 1, 3, "", "1.00/1.00"};
  EXPECT_TRUE(read_llama_bench_json(row, asked));
  // The split is compared as echoed text, so a row at 1.00/1.00 is a measurement of another layout
  // than 2.00/1.00.
  asked.tensor_split = "2.00/1.00";
  auto other = read_llama_bench_json(row, asked);
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().full_message(),
              HasSubstr("a row measured the split \"1.00/1.00\" where -ts 2.00/1.00 was asked"));
}

// Three rows on two RPC servers: the default layout at -ts 1,1,1 dropped at 20 tokens/s, the
// recommended 2,1,1 measured at 40 ± 1 over 3 runs, and a host-only row with no -ts and -ngl 0.
TuneReport split_report() {
  TuneReport r;
  r.model_path = "/models/m.gguf";
  r.model_format = "gguf";
  r.model_type = "Q8_0";
  r.tool = "llama-bench";
  r.hardware.cpu = "Xeon";
  r.hardware.rpc = {"10.0.0.2:50052", "10.0.0.3:50052"};
  SplitDevice a;
  a.name = "RPC0[10.0.0.2:50052]";
  a.endpoint = "10.0.0.2:50052";
  a.description = "10.0.0.2:50052";
  a.memory_bytes = uint64_t{16000} << 20;
  a.free_bytes = uint64_t{7800} << 20;
  // b copies a's memory figures and description and takes only its own name and endpoint.
  SplitDevice b = a;
  b.name = "RPC1[10.0.0.3:50052]";
  b.endpoint = "10.0.0.3:50052";
  r.hardware.devices = {a, b};
  r.context = 512;
  TuneRow fast = tunetest::pending("Q8_0", 2, 33);
  fast.candidate.tensor_split = {2, 1, 1};
  fast.split = "recommended";
  fast.stage = TuneStage::Full;
  fast.status = RowStatus::Measured;
  fast.measurement = tunetest::figures(40, 1, 3);
  TuneRow slow = fast;
  slow.candidate.tensor_split = {1, 1, 1};
  slow.split = "llama.cpp default (free memory)";
  slow.status = RowStatus::Dropped;
  slow.measurement = tunetest::figures(20);
  TuneRow host = slow;
  host.candidate.tensor_split.clear();
  host.candidate.gpu_layers = 0;
  host.split = "kept on this host";
  r.rows = {slow, fast, host};
  // best is an index into rows, here the recommended row, so reordering the rows moves the winner.
  r.best = 1;
  return r;
}

TEST(SplitReport, EveryFormShowsEachRowsSplitAndTheServers) {
  const TuneReport r = split_report();
  const std::string md = report_markdown(r);
  // The server line lists each device's name, description and free of total memory in MiB; 7800 <<
  // 20 and 16000 << 20 bytes print as 7800 and 16000.
  EXPECT_THAT(md, HasSubstr("- split across RPC servers 10.0.0.2:50052,10.0.0.3:50052: "
                            "RPC0[10.0.0.2:50052] (10.0.0.2:50052, 7800 of 16000 MiB free), "
                            "RPC1[10.0.0.3:50052]"));
  EXPECT_THAT(md, HasSubstr("| gpu layers | tensor split | stage |"));
  // The split cell joins the proportions with commas and puts the layout's label in parentheses.
  EXPECT_THAT(md, HasSubstr("| Q8_0 | 2 | 33 | 2,1,1 (recommended) | full | measured **best** |"));
  EXPECT_THAT(md, HasSubstr("- best: Q8_0, 2 threads, -ts 2,1,1 -ngl 33: generation"));
  // A layout without -ts leaves the proportions to llama.cpp.
  EXPECT_THAT(md, HasSubstr("| Q8_0 | 2 | 0 | kept on this host | full | dropped |"));

  const std::string csv = report_csv(r);
  EXPECT_TRUE(csv.starts_with("quantization,threads,gpu_layers,tensor_split,split,stage,"));
  // In CSV the split is quoted, as its commas would otherwise start new columns.
  EXPECT_THAT(csv, HasSubstr("\nQ8_0,2,33,\"1,1,1\",llama.cpp default (free memory),full,dropped,"
                             "false,20.000,"));

  auto json = parse_json_strict(report_json(r));
  ASSERT_TRUE(json);
  // rows[1] is the recommended row, since the rows keep the order slow, fast, host.
  EXPECT_EQ((*json)["rows"][1]["tensor_split"], OrderedJson::parse("[2.0, 1.0, 1.0]"));
  EXPECT_EQ((*json)["rows"][1]["split"], "recommended");
  EXPECT_EQ((*json)["hardware"]["rpc"]["endpoints"][1], "10.0.0.3:50052");
  EXPECT_EQ((*json)["hardware"]["rpc"]["devices"][0]["free_bytes"], uint64_t{7800} << 20);

  // Built from the best row, with the servers joined by commas and the split as --tensor-split.
  EXPECT_EQ(winner_command_line(r),
            "llama-cli -m /models/m.gguf --threads 2 --n-gpu-layers 33 --ctx-size 512 "
            "--rpc 10.0.0.2:50052,10.0.0.3:50052 --tensor-split 2,1,1");
  // Ollama has no way to reach RPC servers.
  auto modelfile = winner_modelfile(r);
  ASSERT_TRUE(modelfile);
  // The call succeeds but yields no Modelfile for a winner that runs across RPC servers.
  EXPECT_EQ(*modelfile, std::nullopt);
}

TEST(SplitReport, OneHostsReportKeepsItsColumns) {
  TuneReport r = split_report();
  r.hardware.rpc.clear();
  r.hardware.devices.clear();
  for (TuneRow& row : r.rows) {
    row.candidate.tensor_split.clear();
    row.split.clear();
  }
  // With servers, devices and every row's split cleared, the tensor_split and split columns drop
  // out of the header.
  EXPECT_TRUE(report_csv(r).starts_with("quantization,threads,gpu_layers,stage,"));
  EXPECT_THAT(report_markdown(r), Not(HasSubstr("tensor split")));
  auto json = parse_json_strict(report_json(r));
  ASSERT_TRUE(json);
  // The split and the rpc section read as null in JSON.
  EXPECT_TRUE((*json)["rows"][0]["tensor_split"].is_null());
  EXPECT_TRUE((*json)["hardware"]["rpc"].is_null());
}

}  // namespace
}  // namespace bc
