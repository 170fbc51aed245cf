#pragma once
// A model split across devices and hosts the way llama.cpp places it: the
// host's CPU keeps the token embedding and the layers below -ngl; the other
// devices (those behind RPC servers first, then local GPUs: -ts order) take
// the rest in proportion to -ts, or to their free memory without it.
// Pure functions of the memory plan and the devices' descriptions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "plan/memory_plan.hpp"
#include "plan/split_records.hpp"

namespace bc {

// -ts written as llama.cpp takes it: "3,1"; values given to whole numbers
// where they are whole.
std::string tensor_split_argument(const std::vector<double>& ts);

// Where llama.cpp puts each layer for these -ts values and -ngl, and what
// every device then holds, at the plan's context, for quantization `q`
// (one of p.quantizations). An empty `ts` means llama.cpp's default.
[[nodiscard]] Expected<SplitLayout> place_layers(const MemoryPlan& p, const QuantizationPlan& q,
                                                 const std::vector<SplitDevice>& devices,
                                                 const std::vector<double>& ts,
                                                 uint32_t gpu_layers);

// llama.cpp's default layout and the candidates (all layers offloaded,
// shared in proportion to what each device may hold, rounded so that no
// device gets more than its share; and each device filled in turn), for
// the plan's source quantization or the one named.
// `host_limit_bytes` is the most this host may hold (its available memory),
// when the split is for this machine.
[[nodiscard]] Expected<SplitPlan> plan_split(
    const MemoryPlan& p, const std::vector<SplitDevice>& devices,
    const std::optional<std::string>& quantization,
    std::optional<uint64_t> host_limit_bytes = std::nullopt);

// Local GPUs named by model ("4090,3090"), as llama.cpp would number them
// (CUDA0, CUDA1, ...), all of their memory free, each keeping `headroom_mb`
// (llama.cpp's --fit-target by default).
[[nodiscard]] Expected<std::vector<SplitDevice>> named_gpu_devices(
    const std::vector<std::string>& names, std::optional<double> headroom_mb);

// -ts as a person writes it: "3,1" or "3/1".
[[nodiscard]] Expected<std::vector<double>> parse_tensor_split(std::string_view text);

// The split as lines of text for a person: one per device of the
// recommended layout (llama.cpp's default without one).
std::string split_summary(const SplitPlan& s);

}  // namespace bc
