#pragma once
// Tuning across RPC servers: the split layouts a run measures, their rows,
// and how a row names its split.

#include <cstdint>
#include <string>
#include <vector>

#include "plan/split_records.hpp"
#include "tuner/tune_records.hpp"

namespace bc {

// llama.cpp's default layout, the recommendation (its name ends in
// "recommended") and the other candidates, in that order, each (-ts, -ngl)
// once.
std::vector<SplitLayout> layouts_to_measure(const SplitPlan& plan);

// One row per thread count and layout, for quantization `q`. A layout that
// does not fit some device is Skipped with the device named: measuring it
// would make a server run out of memory.
std::vector<TuneRow> split_rows(const std::string& q, const std::vector<uint32_t>& threads,
                                const std::vector<SplitLayout>& layouts);

// "-ts 2,1,1 -ngl 33", or "-ngl 33" for llama.cpp's default proportions:
// a row's split, as llama.cpp takes it.
std::string split_text(const TuneCandidate& c);

}  // namespace bc
