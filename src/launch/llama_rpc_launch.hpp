#pragma once
// llama.cpp across hosts: a ggml-rpc-server on each host that lends its
// devices, and the llama-server that loads the model and places its layers
// on them (--rpc, -ngl, -ts), from the layout a split plan chose.

#include <string>

#include "core/error.hpp"
#include "launch/launch_records.hpp"
#include "plan/split_records.hpp"

namespace bc {

// The layout the caller requested, else the split plan's recommended one,
// else llama.cpp's default, at the plan's context. `model` is the path llama-server loads.
[[nodiscard]] Expected<LaunchPlan> llama_rpc_launch(const SplitPlan& s, const std::string& model);

}  // namespace bc
