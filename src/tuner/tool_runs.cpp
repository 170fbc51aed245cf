/*
 * Runs the measuring programs and turns their output into Measurement records. Every run goes
 * through run_child, which sets the child's kind, time limit and names and times the process. A
 * run that ended badly becomes a message built by child_failure from its exit status or signal and
 * the tail of its stderr. llama-bench runs once with all repetitions, and its JSON is checked
 * against what was asked. llama-cli runs once per repetition plus a warm-up that is not counted,
 * and its rates are pooled by rate_stats. The ONNX runner gets a JSON request on stdin for each
 * pass, with a prompt pass and a one-token generation pass per repetition.
 */
#include "tuner/tool_runs.hpp"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>

#include "core/cpu_share.hpp"
#include "core/json_forms.hpp"
#include "core/text.hpp"
#include "hardware/cpu_count.hpp"
#include "plan/split_plan.hpp"
#include "runtime/onnx_adapter.hpp"
#include "runtime/rpc_devices.hpp"
#include "runtime/tool_helpers.hpp"
#include "tuner/llama_output.hpp"

namespace bc {
namespace {

using Clock = std::chrono::steady_clock;

// The number of stderr lines appended to a failure message.
constexpr size_t kStderrTailLines = 5;

// Walks back from the end and stops at the count-th newline found; a text with fewer newlines is
// returned whole. A trailing newline counts: "a\nb\nc\n" with count 2 yields "c\n".
std::string last_lines(std::string_view bytes, size_t count) {
  std::string text = output_text(bytes);
  size_t at = text.size();
  for (size_t seen = 0; at > 0; --at)
    if (text[at - 1] == '\n' && ++seen == count) break;
  return text.substr(at);
}

// The process result with the wall time measured around it.
struct TimedRun {
  ProcessResult result;
  double seconds = 0.0;
};

Expected<TimedRun> run_child(const std::string& tool, ProcessRequest job,
                             std::chrono::milliseconds bound) {
  job.kind = ChildKind::Measure;
  job.time_limit = bound;
  job.name = tool;
  job.start_context = "could not start " + tool;
  // The clock starts before the child is launched and stops after run_process returns, so start-up
  // and reaping are included in the seconds.
  const auto start = Clock::now();
  // A run past its bound or cut short by Ctrl-C has been ended and reaped
  // by the time the error comes back.
  auto run = run_process(job);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!run) return std::unexpected(run.error());
  // A child that ran but ended badly becomes an error carrying child_failure's message.
  if (auto why = child_failure(tool, *run)) return fail(*why);
  return TimedRun{std::move(*run), seconds};
}

// The runner's request, keys in the order the runner documents.
std::string onnx_runner_request(const std::string& model_file, const TuneCandidate& candidate,
                                uint32_t tokens) {
  OrderedJson request = OrderedJson::object();
  request["batch_size"] = 1;
  // Any offloaded layer selects the CUDA provider; the layer count itself is not sent.
  request["execution_provider"] =
      candidate.gpu_layers > 0 ? "CUDAExecutionProvider" : "CPUExecutionProvider";
  request["model_path"] = model_file;
  request["prompt_tokens"] = tokens;
  request["threads"] = candidate.threads;
  return write_json(request);
}

// A zero or negative RSS is recorded as 0.
uint64_t peak_kb(long rss) { return rss > 0 ? static_cast<uint64_t>(rss) : 0; }

}  // namespace

std::vector<std::string> llama_bench_arguments(const std::string& model_file,
                                               const TuneCandidate& candidate,
                                               const RunShape& shape,
                                               const std::vector<std::string>& rpc) {
  std::vector<std::string> args = {"-m",   tool_path_argument(model_file),
                                   "-t",   std::to_string(candidate.threads),
                                   "-ngl", std::to_string(candidate.gpu_layers),
                                   "-p",   std::to_string(shape.prompt_tokens),
                                   "-n",   std::to_string(shape.gen_tokens),
                                   "-r",   std::to_string(shape.runs),
                                   "-o",   "json",
                                   "-v"};
  if (!rpc.empty()) args.insert(args.end(), {"--rpc", rpc_argument(rpc)});
  if (!candidate.tensor_split.empty()) {
    std::string ts = tensor_split_argument(candidate.tensor_split);
    // llama-bench takes the tensor split with '/' between parts, so "2,1,1" becomes "2/1/1".
    // llama-cli below keeps the commas.
    std::replace(ts.begin(), ts.end(), ',', '/');
    args.insert(args.end(), {"-ts", ts});
  }
  return args;
}

std::vector<std::string> llama_cli_arguments(const std::string& model_file,
                                             const TuneCandidate& candidate, const RunShape& shape,
                                             const std::vector<std::string>& rpc) {
  std::string prompt;
  // The prompt repeats the word "the", and has at least one word even when prompt_tokens is 0. For
  // example, 3 gives "the the the".
  for (uint32_t i = 0; i < std::max<uint32_t>(shape.prompt_tokens, 1); ++i)
    prompt += i == 0 ? "the" : " the";
  std::vector<std::string> args = {"-m",
                                   tool_path_argument(model_file),
                                   "--threads",
                                   std::to_string(candidate.threads),
                                   "--n-gpu-layers",
                                   std::to_string(candidate.gpu_layers),
                                   "--ctx-size",
                                   std::to_string(shape.context),
                                   "-p",
                                   prompt,
                                   "--n-predict",
                                   std::to_string(shape.gen_tokens),
                                   "--ignore-eos",
                                   "--single-turn",
                                   "--simple-io"};
  if (!rpc.empty()) args.insert(args.end(), {"--rpc", rpc_argument(rpc)});
  if (!candidate.tensor_split.empty())
    args.insert(args.end(), {"--tensor-split", tensor_split_argument(candidate.tensor_split)});
  return args;
}

// No rates leave mean and spread at their defaults. A single rate gets a mean but keeps the
// default spread.
RateStats rate_stats(const std::vector<double>& rates) {
  RateStats r;
  r.count = static_cast<uint32_t>(rates.size());
  if (rates.empty()) return r;
  r.mean = std::accumulate(rates.begin(), rates.end(), 0.0) / rates.size();
  if (rates.size() > 1) {
    double squares = 0.0;
    for (double x : rates) squares += (x - r.mean) * (x - r.mean);
    // Sample standard deviation, divided by n - 1. Worked example: rates 10 and 12 give mean 11,
    // squares 2 and spread sqrt(2 / 1) ≈ 1.414.
    r.stddev = std::sqrt(squares / (rates.size() - 1.0));
  }
  return r;
}

std::optional<std::string> child_failure(const std::string& tool, const ProcessResult& run) {
  if (run.success()) return std::nullopt;
  std::string why;
  // The exit status is reported in preference to a signal; when neither is known, the generic
  // wording is used.
  if (run.exit_code) {
    why = tool + " exited with status " + std::to_string(*run.exit_code);
  } else if (run.signal) {
    why = tool + " was ended by signal " + std::to_string(*run.signal) + " (" +
          ::strsignal(*run.signal) + ")";
  } else {
    why = tool + " ended abnormally";
  }
  const std::string tail = last_lines(run.err, kStderrTailLines);
  if (!tail.empty()) why += ": " + tail;
  return why;
}

Expected<Measurement> measure_with_llama_bench(
    const std::string& tool, const std::string& model_file, const TuneCandidate& candidate,
    const RunShape& shape, std::chrono::milliseconds bound, const std::vector<std::string>& rpc) {
  ProcessRequest job;
  job.program = tool;
  job.args = llama_bench_arguments(model_file, candidate, shape, rpc);
  auto run = run_child("llama-bench", std::move(job), bound);
  if (!run) return std::unexpected(run.error());
  // A nonzero out_dropped means the captured output was cut short, so no partial JSON is read.
  if (run->result.out_dropped > 0) return fail("llama-bench printed more JSON than a run gives");
  // What the output must echo back: the counts, threads, layers, the file name without its
  // directory, and the split in llama-bench's echo form. It is passed so read_llama_bench_json can
  // match the output against this run.
  const LlamaBenchAsk asked{
      shape.prompt_tokens,
      shape.gen_tokens,
      shape.runs,
      candidate.threads,
      candidate.gpu_layers,
      std::filesystem::path(model_file).filename().string(),
      candidate.tensor_split.empty() ? "" : llama_bench_split_echo(candidate.tensor_split)};
  auto figures = read_llama_bench_json(decode_utf8_lossy(run->result.out), asked);
  if (!figures) return std::unexpected(figures.error());
  Measurement m;
  m.prompt = figures->prompt;
  m.generation = figures->generation;
  m.peak_rss_kb = peak_kb(run->result.peak_rss_kb);
  m.load_ms = read_load_time_ms(decode_utf8_lossy(run->result.err));
  // load_count is one only when a load time was found on stderr, and zero otherwise.
  m.load_count = m.load_ms ? 1 : 0;
  m.wall_seconds = run->seconds;
  // cpu_share is taken from the finished run with the candidate's thread count and the detected
  // core count.
  m.cpu_share = cpu_share(run->result, candidate.threads, detect_core_count());
  return m;
}

Expected<Measurement> measure_with_llama_cli(const std::string& tool, const std::string& model_file,
                                             const TuneCandidate& candidate, const RunShape& shape,
                                             std::chrono::milliseconds bound,
                                             const std::vector<std::string>& rpc) {
  ProcessRequest job;
  job.program = tool;
  job.args = llama_cli_arguments(model_file, candidate, shape, rpc);
  std::vector<double> prompt, generation;
  Measurement m;
  // The first run pays for cold caches and page faults; it is not counted.
  for (uint32_t i = 0; i <= shape.runs; ++i) {
    auto run = run_child("llama-cli", job, bound);
    if (!run) return std::unexpected(run.error());
    auto rates = read_llama_cli_rates(decode_utf8_lossy(run->result.out),
                                      decode_utf8_lossy(run->result.err));
    // A run whose rates cannot be read fails the whole measurement, warm-up included.
    if (!rates) return std::unexpected(rates.error());
    // Wall time includes the warm-up, because it is added before the warm-up is skipped.
    m.wall_seconds += run->seconds;
    if (i == 0) continue;
    if (auto share = cpu_share(run->result, candidate.threads, detect_core_count()))
      m.cpu_share = std::min(m.cpu_share.value_or(*share), *share);
    generation.push_back(rates->generation_tps);
    if (rates->prompt_tps) prompt.push_back(*rates->prompt_tps);
    m.peak_rss_kb = std::max(m.peak_rss_kb, peak_kb(run->result.peak_rss_kb));
  }
  m.generation = rate_stats(generation);
  // Prompt statistics are kept only when every counted run reported a prompt rate; otherwise
  // m.prompt stays absent.
  if (prompt.size() == generation.size()) m.prompt = rate_stats(prompt);
  return m;
}

Expected<Measurement> measure_with_onnx_runner(const std::string& python, const std::string& runner,
                                               const std::string& model_file,
                                               const TuneCandidate& candidate,
                                               const RunShape& shape,
                                               std::chrono::milliseconds bound) {
  // Runs the runner once for `tokens` prompt tokens and returns its tokens per second together
  // with the timed run.
  auto one_pass = [&](uint32_t tokens) -> Expected<std::pair<double, TimedRun>> {
    ProcessRequest job;
    job.program = python;
    job.args = {runner};
    job.input = ProcessRequest::Input::Bytes;
    job.input_bytes = onnx_runner_request(model_file, candidate, tokens);
    auto run = run_child("onnx_runner.py", std::move(job), bound);
    if (!run) return std::unexpected(run.error());
    if (run->result.out_dropped > 0) return fail("onnx_runner.py replied more than a reply holds");
    auto reply = parse_onnx_reply(output_text(run->result.out));
    if (!reply) return std::unexpected(reply.error());
    return std::pair{reply->tokens_per_sec, std::move(*run)};
  };
  std::vector<double> prompt, generation;
  Measurement m;
  for (uint32_t i = 0; i < shape.runs; ++i) {
    for (bool is_prompt : {true, false}) {
      // The prompt pass is skipped when prompt_tokens is 0. The generation pass always asks for a
      // single token.
      if (is_prompt && shape.prompt_tokens == 0) continue;
      auto pass = one_pass(is_prompt ? shape.prompt_tokens : 1);
      if (!pass) return std::unexpected(pass.error());
      (is_prompt ? prompt : generation).push_back(pass->first);
      m.peak_rss_kb = std::max(m.peak_rss_kb, peak_kb(pass->second.result.peak_rss_kb));
      m.wall_seconds += pass->second.seconds;
    }
  }
  m.generation = rate_stats(generation);
  if (!prompt.empty()) m.prompt = rate_stats(prompt);
  // A NaN mean fails this test too, and so does runs = 0, which leaves the mean at its default.
  if (!(m.generation.mean > 0)) return fail("onnx_runner.py measured no generation rate");
  return m;
}

}  // namespace bc
