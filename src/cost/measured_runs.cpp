/*
 * Keeps a per-machine, append-only log of measured token rates, one JSON object per line, and
 * turns matching runs into calibration factors for the probe-based prediction. record_measured_run
 * appends a line built by measured_run_line. load_measured_runs reads at most the newest 4 MiB and
 * passes it to read_measured_runs, which skips any line it cannot use. calibration_for compares
 * each matching CPU-only run with predict_from_probe's figure for the same work and thread count,
 * and takes the median ratio.
 */
#include "cost/measured_runs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "core/json_forms.hpp"
#include "core/small_files.hpp"
#include "cost/machine_speed_store.hpp"

namespace bc {
namespace {

// The newest runs are enough to calibrate; an older, larger log is read
// from its end.
constexpr size_t kMaxLogBytes = 4 << 20;

// Called only with at least one value. Example: 0.8, 1.2, 1.0, 0.9 sorts to 0.8, 0.9, 1.0, 1.2,
// and the middle two give 0.95.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

// A missing prompt rate is written as null, which the reader treats like an absent key. The final
// newline marks the line as complete.
std::string measured_run_line(const MeasuredRun& run) {
  OrderedJson v = OrderedJson::object();
  v["machine"] = run.machine;
  v["tool"] = run.tool;
  v["weight_type"] = run.weight_type;
  v["threads"] = run.threads;
  v["gpu_layers"] = run.gpu_layers;
  v["layers"] = run.layers;
  v["weight_bytes"] = run.weight_bytes;
  v["flops"] = run.flops;
  v["generation_tokens_per_sec"] = run.generation_tokens_per_sec;
  v["prompt_tokens_per_sec"] =
      run.prompt_tokens_per_sec ? OrderedJson(*run.prompt_tokens_per_sec) : OrderedJson();
  return write_json(v) + "\n";
}

// Each line is judged alone: one that fails to parse, is not an object or lacks a usable field is
// skipped.
std::vector<MeasuredRun> read_measured_runs(std::string_view text) {
  std::vector<MeasuredRun> runs;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // a line still being written
    auto parsed = parse_json_strict(text.substr(at, end - at));
    at = end + 1;
    if (!parsed || !parsed->is_object()) continue;
    const OrderedJson& v = *parsed;
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      auto it = v.find(key);
      if (it == v.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto number_of = [&](const char* key) -> std::optional<double> {
      auto it = v.find(key);
      if (it == v.end() || !it->is_number()) return std::nullopt;
      return it->get<double>();
    };
    // A negative, fractional or oversized count drops the line; the limits also make the later
    // uint32_t casts exact.
    auto count_of = [&](const char* key, uint64_t max) -> std::optional<uint64_t> {
      auto it = v.find(key);
      if (it == v.end() || !it->is_number_unsigned() || it->get<uint64_t>() > max)
        return std::nullopt;
      return it->get<uint64_t>();
    };
    MeasuredRun run;
    auto machine = text_of("machine"), tool = text_of("tool"), type = text_of("weight_type");
    auto threads = count_of("threads", 65536), gpu = count_of("gpu_layers", 1u << 20),
         layers = count_of("layers", 1u << 20), bytes = count_of("weight_bytes", UINT64_MAX);
    auto flops = number_of("flops"), generation = number_of("generation_tokens_per_sec");
    // A zero thread count or a non-positive generation rate drops the line. flops need only be
    // finite, so 0 is kept.
    if (!machine || !tool || !type || !threads || *threads == 0 || !gpu || !layers || !bytes ||
        !flops || !generation || !positive_finite(*generation) || !std::isfinite(*flops))
      continue;
    run.machine = *machine;
    run.tool = *tool;
    run.weight_type = *type;
    run.threads = static_cast<uint32_t>(*threads);
    run.gpu_layers = static_cast<uint32_t>(*gpu);
    run.layers = static_cast<uint32_t>(*layers);
    run.weight_bytes = *bytes;
    run.flops = *flops;
    run.generation_tokens_per_sec = *generation;
    // An unusable prompt rate leaves the run without one rather than dropping the run.
    if (auto prompt = number_of("prompt_tokens_per_sec"); prompt && positive_finite(*prompt))
      run.prompt_tokens_per_sec = *prompt;
    runs.push_back(std::move(run));
  }
  return runs;
}

TokenWork work_of(const MeasuredRun& run) {
  TokenWork w;
  w.weight_type = run.weight_type;
  w.layers = run.layers;
  w.cpu_weight_bytes = run.weight_bytes;
  w.cpu_flops = run.flops;
  return w;
}

// The first pass takes runs at the asked thread count; only if none qualifies does the second pass
// take all of them. Each ratio is the measured rate over the predicted one at the run's own thread
// count, depth 0 and no GPU. Example: 8, 9 and 12 tok/s against predictions of 10 give a
// generation factor of 0.9.
Calibration calibration_for(const std::vector<MeasuredRun>& runs, std::string_view machine,
                            const TokenWork& work, const SpeedQuestion& question,
                            const MachineSpeed& speed) {
  // Only CPU runs calibrate the CPU's figures; a GPU's come from its table.
  if (work.gpu_layer_count > 0) return {};
  for (bool same_threads : {true, false}) {
    std::vector<double> generation, prompt;
    for (const MeasuredRun& run : runs) {
      if (run.machine != machine || run.weight_type != work.weight_type || run.gpu_layers != 0)
        continue;
      if (same_threads && run.threads != question.threads) continue;
      SpeedQuestion asked = question;
      asked.threads = run.threads;
      asked.depth = 0;
      asked.gpu.reset();
      const SpeedPrediction predicted = predict_from_probe(work_of(run), asked, speed);
      if (!positive_finite(predicted.generation_tokens_per_sec)) continue;
      generation.push_back(run.generation_tokens_per_sec / predicted.generation_tokens_per_sec);
      if (run.prompt_tokens_per_sec && positive_finite(predicted.prompt_tokens_per_sec))
        prompt.push_back(*run.prompt_tokens_per_sec / predicted.prompt_tokens_per_sec);
    }
    if (generation.empty()) continue;
    Calibration c;
    c.runs = static_cast<uint32_t>(generation.size());
    c.generation = median(generation);
    // Without prompt ratios the prompt factor is a neutral 1.
    c.prompt = prompt.empty() ? 1.0 : median(prompt);
    return c;
  }
  return {};
}

// No home directory or no file gives no runs, not an error.
std::vector<MeasuredRun> load_measured_runs(std::string_view machine) {
  auto path = measured_runs_path(machine);
  if (!path) return {};
  // O_NONBLOCK keeps the open from blocking on a FIFO.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  std::string text;
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size > 0) {
    // Example: a 5 MiB log is read from offset 1 MiB.
    const off_t from = size > static_cast<off_t>(kMaxLogBytes) ? size - kMaxLogBytes : 0;
    text.resize(static_cast<size_t>(size - from));
    ssize_t got = ::pread(fd, text.data(), text.size(), from);
    // A failed read gives empty text.
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    // A read from the middle starts inside a line: drop it.
    if (from > 0) {
      size_t nl = text.find('\n');
      text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
  }
  ::close(fd);
  return read_measured_runs(text);
}

Status record_measured_run(const MeasuredRun& run) {
  auto path = measured_runs_path(run.machine);
  if (!path) return fail("no home directory to keep measured runs in");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
  if (ec) return fail("create the directory of " + *path + ": " + ec.message());
  // O_APPEND places each write at the file's current end, after any lines other processes have
  // appended.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return fail("open " + *path + ": " + system_error_text(errno));
  const std::string line = measured_run_line(run);
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may change errno.
  const int write_errno = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size()))
    return fail("append to " + *path + ": " +
                (n < 0 ? system_error_text(write_errno) : std::string("short write")));
  return {};
}

}  // namespace bc
