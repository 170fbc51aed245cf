/*
 * Matches the text a user gives against a fixed table of GPU models once spaces and hyphens are
 * removed. A match yields a GpuInfo of the NVIDIA vendor. A second lookup finds a model's
 * published bandwidth by the full name in the table.
 */
#include "hardware/gpu_profiles.hpp"

#include <string>

#include "core/text.hpp"

namespace bc {
namespace {

struct NamedGpu {
  std::string_view key;  // normalised text without the "rtx" prefix
  bool rtx_form;         // "rtx" + key is accepted too
  std::string_view name;
  uint64_t vram_mb;
  uint32_t major, minor;
  // The vendor's published memory bandwidth, GB/s (SXM parts for A100/H100).
  double bandwidth_gbps;
};

// Matching takes exact equality of keys, so "4070ti" and "4070" never match each other whatever
// their order.
constexpr NamedGpu kNamedGpus[] = {
    {"4090", true, "NVIDIA GeForce RTX 4090", 24576, 8, 9, 1008.0},
    {"4080", true, "NVIDIA GeForce RTX 4080", 16384, 8, 9, 716.8},
    {"4070ti", true, "NVIDIA GeForce RTX 4070 Ti", 12288, 8, 9, 504.0},
    {"4070", true, "NVIDIA GeForce RTX 4070", 12288, 8, 9, 504.0},
    {"3090", true, "NVIDIA GeForce RTX 3090", 24576, 8, 6, 936.0},
    {"3080", true, "NVIDIA GeForce RTX 3080", 10240, 8, 6, 760.0},
    {"3070", true, "NVIDIA GeForce RTX 3070", 8192, 8, 6, 448.0},
    {"3060", true, "NVIDIA GeForce RTX 3060", 12288, 8, 6, 360.0},
    {"2080ti", true, "NVIDIA GeForce RTX 2080 Ti", 11264, 7, 5, 616.0},
    {"2080", true, "NVIDIA GeForce RTX 2080", 8192, 7, 5, 448.0},
    {"a100", false, "NVIDIA A100", 81920, 8, 0, 2039.0},
    {"a10g", false, "NVIDIA A10G", 24576, 8, 6, 600.0},
    {"h100", false, "NVIDIA H100", 81920, 9, 0, 3350.0},
};

// Applies to_lower_unicode, then drops spaces and hyphens, so "rtx 40-90" becomes "rtx4090".
std::string normalise(std::string_view text) {
  std::string out;
  for (char c : to_lower_unicode(text)) {
    if (c != ' ' && c != '-') out += c;
  }
  return out;
}

}  // namespace

Expected<std::optional<GpuInfo>> gpu_profile_for_name(std::string_view text) {
  std::string key = normalise(text);
  // "cpu" or a blank text is a success with no GPU, not an error.
  if (key.empty() || key == "cpu") return std::optional<GpuInfo>{};
  std::string_view bare = key;
  bool has_rtx = bare.starts_with("rtx");
  // The prefix is removed once, so "rtx4090" and "4090" both look up "4090".
  if (has_rtx) bare.remove_prefix(3);
  for (const NamedGpu& g : kNamedGpus) {
    // The "rtx" form is accepted only for entries that allow it, so "rtxa100" finds nothing.
    if (g.key == bare && (!has_rtx || g.rtx_form)) {
      return GpuInfo{std::string(g.name), g.vram_mb, std::pair{g.major, g.minor},
                     GpuVendor::Nvidia};
    }
  }
  // The message quotes the normalised key, not the text as it was typed.
  return fail("Unknown GPU model: '" + key +
              "'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, a100, h100, or 'cpu'");
}

std::optional<double> published_memory_bandwidth(std::string_view gpu_name) {
  for (const NamedGpu& g : kNamedGpus) {
    // The match takes the full name exactly, and GB/s becomes bytes per second: 1008 gives
    // 1.008e12.
    if (g.name == gpu_name) return g.bandwidth_gbps * 1e9;
  }
  return std::nullopt;
}

}  // namespace bc
