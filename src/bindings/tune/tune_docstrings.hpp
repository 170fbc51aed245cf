/*
 * Holds the docstring texts of brindlecove._tune as inline constexpr arrays: one for the module,
 * one per function and one for the report class. tune_module.cpp passes kTuneModule to
 * module_definition and the four function texts to their PyMethodDef rows. Each function text's
 * first line restates the argument names its Signature binds, in the same order; if one changes
 * without the other, inspect.signature and the real binding disagree.
 */
#pragma once
// Docstrings of brindlecove._tune. A function's text starts with its
// signature and "--" so that inspect.signature works.

namespace bc::py::doc {

// Passed to module_definition in tune_module.cpp; it names the sibling extension and the
// re-exporting package, so renaming either means changing this text.
inline constexpr char kTuneModule[] =
    "Measured tuning for BrindleCove: tune() and TuneReport, and the llama.cpp programs\n"
    "that measure (llama_cpp_programs()).\n\n"
    "Built from the same C++ libraries as `brindlecove._brindlecove`; import it through "
    "`brindlecove`, which re-exports both names.";

// The keys promised here, name, path and version, are the three that program_dict sets, and the
// empty list matches llama_cpp_programs appending nothing when the search returns an empty vector.
inline constexpr char kLlamaCppPrograms[] =
    "llama_cpp_programs()\n--\n\n"
    "The llama.cpp programs found on PATH that measure: llama-cli (optimize) and\n"
    "llama-bench (tune), each as a dict of its name, path and the version its\n"
    "--version prints (\"unknown version\" when it prints none). An empty list\n"
    "when neither is installed.";

// The five keys listed are the ones device_dict sets, and the order promised is the order of the
// returned list, since list_of keeps the vector's order. The ValueError for a bad endpoint is the
// one value_error raises when parse_rpc_endpoints fails.
inline constexpr char kRpcDevices[] =
    "rpc_devices(rpc)\n--\n\n"
    "The devices behind llama.cpp RPC servers, as llama.cpp lists them\n"
    "(llama-cli --rpc ... --list-devices): a list of dicts with name\n"
    "(\"RPC0[HOST:PORT]\"), endpoint, description, memory_bytes and free_bytes, in\n"
    "the order -ts takes them. `rpc` is \"HOST:PORT\", a list of them or \"a:1,b:2\";\n"
    "\"HOST:PORT=24GiB\" (also MiB, GB, MB) gives a server's device by hand and asks\n"
    "nothing of it. ValueError for an endpoint that is not one; RuntimeError naming\n"
    "a server that is not reachable.";

// The argument names match the Signature in rpc_links and the keys match link_dict. rpc_links also
// raises ValueError for an endpoint given with =size and for a threads or gen_tokens of 0, both
// before it looks for llama-bench. The rule as stated, worked through: 40 tokens/s on this CPU and
// 20 on the server give 0.025 s and 0.05 s per token, so a crossing costs (0.05 - 0.025) / 2 =
// 0.0125 s.
inline constexpr char kRpcLinks[] =
    "rpc_links(rpc, model_path, *, threads=1, gen_tokens=32)\n--\n\n"
    "What one crossing to each RPC server costs a generated token, measured through\n"
    "llama-bench: `model_path` (keep it small: every run sends it to the server)\n"
    "generating with every layer on the server's first device, against the same on\n"
    "this host's CPU; a token then crosses there and back, so a crossing costs half\n"
    "the difference. A list of dicts with endpoint, seconds_per_crossing (at least\n"
    "0), remote_tokens_per_sec and local_tokens_per_sec. RuntimeError naming a\n"
    "server that does not answer.";

// The parameter list repeats the 18 names in tune's Signature in the same order, with model_path
// the only one before the *. For keep_files, use_cache, progress and run_timeout_s, tune leaves
// the TuneRequest field as it is when the argument is absent, so the defaults written here must
// equal that struct's initial values. The ValueError cases listed are those tune maps from
// parse_tensor_split and check_tune_request.
inline constexpr char kTune[] =
    "tune(model_path, *, quantizations=None, threads=None, gpu_layers=None, context=512, "
    "prompt_tokens=128, gen_tokens=64, repetitions=3, max_latency_ms=None, "
    "memory_budget_mb=None, time_budget_s=None, work_dir=None, keep_files=False, "
    "use_cache=True, progress=True, run_timeout_s=300.0, rpc=None, tensor_splits=None)\n--\n\n"
    "Find the fastest configuration of a model on this machine by measuring it.\n\n"
    "Every candidate gets one short run (screening); the fastest third then get\n"
    "`repetitions` full-length runs, and so on; a candidate slower than the\n"
    "leader by more than the noise, or over a budget, is dropped early. GGUF\n"
    "models are measured with llama-bench (llama-cli when llama-bench is not on\n"
    "PATH) on files made once with llama-quantize; ONNX models with the package's\n"
    "ONNX runner and onnxruntime, on files made once with onnxruntime's float16\n"
    "converter and dynamic Int8 quantizer. One tool runs at a time, after a\n"
    "warm-up; peak memory is the child's own, from the operating system.\n\n"
    "Parameters\n"
    "----------\n"
    "model_path : str\n"
    "    A .gguf or .onnx file.\n"
    "quantizations, threads, gpu_layers : list, optional\n"
    "    The values to try; `None` chooses: the file's own type and the lower\n"
    "    precisions of F16, Q8_0, Q4_K_M and Q4_0 that fit; 1, the physical and\n"
    "    the logical cores and powers of two between; GPU layers only with a GPU.\n"
    "    A quantization above the file's own precision is never made. For an\n"
    "    ONNX model the names are F16, Int8 and 'original' (the file as it is),\n"
    "    and `None` measures the file as it is; a copy its weights cannot be made\n"
    "    into (F16 weights asked for Int8) is a failed row with the reason, and\n"
    "    one its weights already are is measured on the model itself.\n"
    "context, prompt_tokens, gen_tokens : int\n"
    "    Context size and the tokens of one full-length run.\n"
    "repetitions : int\n"
    "    Full-length runs of each finalist.\n"
    "max_latency_ms, memory_budget_mb, time_budget_s : float, optional\n"
    "    Budgets: milliseconds per generated token, peak memory in MB (also used\n"
    "    to leave out, before measuring, what the memory plan says cannot fit),\n"
    "    and the wall time of the whole call.\n"
    "work_dir : str, optional\n"
    "    Where the quantized files are made; a temporary directory by default.\n"
    "keep_files : bool\n"
    "    Keep the quantized files (beside the model when no `work_dir`).\n"
    "use_cache : bool\n"
    "    Answer from, and add to, the measurements kept for this model file, tool\n"
    "    build and machine; `False` measures afresh.\n"
    "progress : bool\n"
    "    One line on standard error per finished measurement, and the step in\n"
    "    hand with the time left (one updating line on a terminal; the\n"
    "    environment variable BRINDLECOVE_PROGRESS=lines|terminal|off forces a\n"
    "    mode). `False` shows only warnings.\n"
    "run_timeout_s : float\n"
    "    A measuring run still going after this long is stopped and its row gets\n"
    "    the error. A tool that hung once is not started again: the rows it would\n"
    "    have measured fail saying so.\n"
    "rpc : str or list of str, optional\n"
    "    llama.cpp RPC servers (\"HOST:PORT\", or \"a:1,b:2\") to split the model\n"
    "    across with this host. llama-cli lists their devices first; a server that\n"
    "    does not answer, then or after a failed run, ends the call with an error\n"
    "    naming it. The rows are the split plan's layouts (llama.cpp's default, the\n"
    "    recommendation and the other candidates, each a -ts and -ngl), at the\n"
    "    file's own type and the physical cores unless others are asked for,\n"
    "    measured one run at a time with llama-bench --rpc; the figures are kept\n"
    "    for this call only.\n"
    "tensor_splits : list of str, optional\n"
    "    With `rpc`: the -ts values to measure instead (\"2,1,1\": the servers'\n"
    "    devices first, this host last), each with every layer offloaded.\n\n"
    "Returns\n"
    "-------\n"
    "TuneReport\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For values that cannot be tuned with (a count of 0, an unknown\n"
    "    quantization, a negative budget).\n"
    "RuntimeError\n"
    "    When the model cannot be read or no tool can measure it.\n"
    "KeyboardInterrupt\n"
    "    Ctrl-C stops the search: no child and no temporary file is left, and\n"
    "    the cache keeps every completed measurement.";

// Describes the object tune() returns through new_tune_report; if the rows, best or best_reason
// attributes are renamed, this text must follow.
inline constexpr char kTuneReport[] =
    "The outcome of `tune()`: every configuration with its figures, and the winner.\n\n"
    "`rows` lists each configuration with its stage (screening, partial or full\n"
    "figures), its status and its figures; `best` is the fastest full measurement\n"
    "within the budgets, or `None` with `best_reason`.";

}  // namespace bc::py::doc
