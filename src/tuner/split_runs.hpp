#pragma once
// Tuning across RPC servers: the split layouts a run measures, their rows,
// and how a row names its split.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "plan/split_records.hpp"
#include "tuner/tune_records.hpp"

namespace bc {

// llama.cpp's default layout, the recommendation and the other candidates,
// in that order, each (-ts, -ngl) once: a candidate the recommendation
// repeats keeps the recommendation's name.
std::vector<SplitLayout> layouts_to_measure(const SplitPlan& plan);

// One row per thread count and layout, for quantization `q`. A layout that
// does not fit some device is Skipped with the device named: measuring it
// would make a server run out of memory.
std::vector<TuneRow> split_rows(const std::string& q, const std::vector<uint32_t>& threads,
                                const std::vector<SplitLayout>& layouts);

// "2,1,1" (or "2/1/1", as llama-bench writes one value): numbers of at
// least 0, one per device in -ts order, at least one above 0.
[[nodiscard]] Expected<std::vector<double>> parse_tensor_split(std::string_view text);

// "-ts 2,1,1 -ngl 33": what a row's split is, as llama.cpp takes it; empty
// for a candidate on one host.
std::string split_text(const TuneCandidate& c);

}  // namespace bc
