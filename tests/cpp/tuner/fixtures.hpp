/*
 * Builders and scoped resources shared by the tuner tests. pending and figures make rows and
 * measurements with fixed defaults. ScratchDirectory owns a fresh temporary directory, and
 * read_text reads a file back. ScopedEnv sets an environment variable and restores its earlier
 * state when destroyed.
 */
#pragma once
// Shared by the tuner tests: rows, measurements, a scratch directory, the
// captured output of the real tools, and a HOME of their own.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/llama_captures.hpp"
#include "tuner/tune_records.hpp"

namespace bc::tunetest {

inline TuneRow pending(std::string quantization, uint32_t threads, uint32_t gpu_layers = 0) {
  TuneRow row;
  row.candidate = {std::move(quantization), threads, gpu_layers};
  return row;
}

// The prompt rate is always four times the generation rate, with the same run count and spread,
// and the wall time is fixed at 0.5 s. This lets tests tell the prompt figures from the generation
// figures.
inline Measurement figures(double generation, double stddev = 0.0, uint32_t runs = 1,
                           uint64_t peak_kb = 1024) {
  Measurement m;
  m.generation = {runs, generation, stddev};
  m.prompt = RateStats{runs, generation * 4, stddev};
  m.peak_rss_kb = peak_kb;
  m.wall_seconds = 0.5;
  return m;
}

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bc-tune-XXXXXX").string();
    // mkdtemp rewrites the X's in the buffer in place, so pattern then holds the created
    // directory's name. On failure path_ stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing out of a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Any existing file of that name is truncated. The full path is returned for passing to the code
  // under test.
  std::string write(const std::string& name, const std::string& text) const {
    const auto p = path_ / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using test::captured;

// Sets an environment variable for the life of the holder.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The earlier value is kept so the destructor can put it back; a variable that was unset
    // before is unset again afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name passed in must outlive the holder.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace bc::tunetest
