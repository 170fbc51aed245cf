// brindlecove._plan: the memory plan, a module of its own beside the eight
// names of brindlecove._brindlecove. One function, plan(), and
// the read-only MemoryPlan it returns.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "bindings/arguments.hpp"
#include "bindings/classes.hpp"
#include "bindings/errors.hpp"
#include "bindings/module_names.hpp"
#include "bindings/py_ref.hpp"
#include "bindings/python_drawing.hpp"
#include "core/line_sink.hpp"
#include "core/text.hpp"
#include "cost/split_speed.hpp"
#include "hardware/cpu.hpp"
#include "hardware/memory.hpp"
#include "optimizer/plan_speeds.hpp"
#include "plan/memory_plan.hpp"
#include "plan/rpc_endpoint.hpp"
#include "plan/split_plan.hpp"
#include "runtime/rpc_devices.hpp"

namespace bc::py {
namespace {

constexpr char kModuleDoc[] =
    "What a model needs in memory, and where, from its file's header alone.";

constexpr char kPlanDoc[] =
    "plan(model_path, gpu=None, context=None, kv_type=\"f16\", batch=512, "
    "vram_headroom_mb=None, threads=None, rpc=None, tensor_split=None, gpu_layers=None)\n--\n\n"
    "Plan the memory a model needs with llama.cpp, exactly from its tensor descriptions.\n\n"
    "gpu names a GPU model (\"4090\", \"cpu\" for none); None uses the detected one.\n"
    "context defaults to the model's trained length, at most 4096 (the result says\n"
    "when it was capped). kv_type is llama.cpp's cache type (f16, q8_0, q4_0, ...);\n"
    "batch the tokens evaluated at once (llama.cpp's -ub). vram_headroom_mb is left\n"
    "free on the GPU; by default llama.cpp's own margin (--fit-target, 1024 MiB).\n"
    "Each quantization also gets the generation and prompt speed the cost model\n"
    "predicts on this machine at `threads` (default: every core).\n\n"
    "Several GPUs (gpu=\"4090,3090\") or llama.cpp RPC servers split the model: rpc=\n"
    "[\"HOST:PORT\", ...] (or \"a:1,b:2\") asks llama.cpp which devices each server offers\n"
    "(RuntimeError naming one that is not reachable), \"HOST:PORT=24GiB\" gives one by\n"
    "hand. The plan's split has llama.cpp's default layout, the candidates\n"
    "and the recommended one, each device's weights, KV cache and compute buffer, and\n"
    "the -ngl/-ts values; tensor_split and gpu_layers plan the caller's own.\n\n"
    "Raises ValueError for an argument out of range and RuntimeError for a file\n"
    "that cannot be planned. ONNX files get their weights only.";

// llama.cpp's -ngl for every layer and the output head.
constexpr uint32_t kAllLayers = 999;

// Same layout as the launch wrapper: a header followed by a MemoryPlan that is
// placement-constructed in plan() and destroyed by hand in dealloc.
struct PyMemoryPlan {
  PyObject_HEAD MemoryPlan record;
};

// Created in init(). plan() allocates each MemoryPlan object with it.
PyTypeObject* g_type = nullptr;

const MemoryPlan& record_of(PyObject* self) {
  return reinterpret_cast<PyMemoryPlan*>(self)->record;
}

PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyMemoryPlan*>(self)->record.~MemoryPlan();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* repr(PyObject* self) {
  return guarded([&] { return text(plan_summary(record_of(self))); });
}

PyObject* to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"to_json", {}, 0};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&] { return text(plan_to_json(record_of(self))); });
}

// Hands the whole call to draw_with with the Python-side drawing function "plot_plan". Binding and
// converting path happen there.
PyObject* plot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return draw_with("plot_plan", "plot", self, args, nargs, kwnames);
}

// An empty optional becomes None; any value becomes a Python int.
PyObject* optional_int(const std::optional<uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

PyObject* get_context(PyObject* self, void*) { return optional_int(record_of(self).context); }
PyObject* get_weight_bytes(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(record_of(self).weights.total_bytes);
}
// kv, compute and offload are optional parts of the plan. Each getter returns None when its part
// is absent, as for an ONNX file, which is planned for its weights only.
PyObject* get_kv_bytes(PyObject* self, void*) {
  const auto& kv = record_of(self).kv;
  return optional_int(kv ? std::optional<uint64_t>(kv->bytes) : std::nullopt);
}
PyObject* get_compute_bytes(PyObject* self, void*) {
  const auto& c = record_of(self).compute;
  return optional_int(c ? std::optional<uint64_t>(c->bytes) : std::nullopt);
}
PyObject* get_cpu_total_bytes(PyObject* self, void*) {
  return optional_int(record_of(self).cpu_total_bytes);
}
PyObject* get_gpu_layers(PyObject* self, void*) {
  const auto& o = record_of(self).offload;
  return optional_int(o ? std::optional<uint64_t>(o->gpu_layers) : std::nullopt);
}

PyMethodDef methods[] = {
    {"to_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_json)),
     METH_FASTCALL | METH_KEYWORDS, "to_json($self)\n--\n\nThe whole plan as compact JSON."},
    {"plot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(plot)),
     METH_FASTCALL | METH_KEYWORDS,
     "plot($self, path)\n--\n\nDraws the plan into path (.svg or .png): a stacked bar of "
     "weights, KV cache,\ncompute buffers and overhead per quantization, with the machine's RAM "
     "and the GPU's\nmemory as lines and the context that fits. Returns the matplotlib Figure.\n"
     "Needs matplotlib: pip install brindlecove[plot]."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef getset[] = {
    {"context", get_context, nullptr, "Context planned for (tokens); None for ONNX.", nullptr},
    {"weight_bytes", get_weight_bytes, nullptr, "Bytes of the weights.", nullptr},
    {"kv_bytes", get_kv_bytes, nullptr, "Bytes of the KV cache, or None.", nullptr},
    {"compute_bytes", get_compute_bytes, nullptr, "Bytes of the compute buffer, or None.", nullptr},
    {"cpu_total_bytes", get_cpu_total_bytes, nullptr,
     "Everything on the CPU (llama-cli's resident memory), or None.", nullptr},
    {"gpu_layers", get_gpu_layers, nullptr, "Layers that fit the GPU (-ngl), or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// An int argument; a bool, a non-int or a negative value is refused with
// the argument's name (negative ones as ValueError naming the value).
bool convert_count(PyObject* obj, const char* name, uint64_t& out) {
  // In Python, bool is a subclass of int, so it is refused explicitly. For example, batch=True
  // raises TypeError rather than being read as 1.
  if (!PyLong_Check(obj) || PyBool_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be int, not %s", name, Py_TYPE(obj)->tp_name);
    return false;
  }
  int overflow = 0;
  // The overflow flag catches values beyond long long. A result of -1 with an error set means the
  // conversion itself failed.
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  // For example, context=-1 raises ValueError with the message "context -1 is outside the range a
  // plan takes".
  if (overflow != 0 || v < 0) {
    PyErr_Format(PyExc_ValueError, "%s %R is outside the range a plan takes", name, obj);
    return false;
  }
  out = static_cast<uint64_t>(v);
  return true;
}

// Converts the arguments, then does the rest under guarded. That work checks the options, plans
// the model, collects split devices from rpc and any list of GPUs, places the layers the caller
// asked for, prints warnings, and predicts speeds for GGUF files. It finally wraps the plan as a
// MemoryPlan.
PyObject* plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"plan",
                             {"model_path", "gpu", "context", "kv_type", "batch",
                              "vram_headroom_mb", "threads", "rpc", "tensor_split", "gpu_layers"},
                             1};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  std::string model_path;
  std::optional<std::string> gpu;
  PlanOptions options;
  if (!convert_str(bound[0], "model_path", model_path)) return nullptr;
  if (bound[1] && !convert_optional_str(bound[1], "gpu", gpu)) return nullptr;
  // context=None leaves options.context unset, so the planner chooses the default context.
  if (bound[2] && bound[2] != Py_None) {
    uint64_t context = 0;
    if (!convert_count(bound[2], "context", context)) return nullptr;
    options.context = context;
  }
  if (bound[3] && !convert_str(bound[3], "kv_type", options.kv_type)) return nullptr;
  // batch has no None case: an explicit None fails in convert_count with a TypeError.
  if (bound[4] && !convert_count(bound[4], "batch", options.batch)) return nullptr;
  if (bound[5] && !convert_optional_float(bound[5], "vram_headroom_mb", options.vram_headroom_mb))
    return nullptr;
  // A value of 0 stands for threads not given. Later it becomes every core for the split question.
  uint64_t threads = 0;
  if (bound[6] && bound[6] != Py_None) {
    if (!convert_count(bound[6], "threads", threads)) return nullptr;
    // An explicit value must fall between 1 and 65536. For example, threads=0 raises ValueError.
    if (threads == 0 || threads > 65536) {
      PyErr_SetString(PyExc_ValueError, "threads must be 1 to 65536");
      return nullptr;
    }
  }
  std::optional<std::vector<std::string>> rpc;
  // rpc may be a single string or a list of strings.
  if (bound[7] && !convert_optional_str_or_list(bound[7], "rpc", rpc)) return nullptr;
  std::optional<std::string> tensor_split;
  if (bound[8] && !convert_optional_str(bound[8], "tensor_split", tensor_split)) return nullptr;
  std::optional<uint32_t> gpu_layers;
  if (bound[9] && bound[9] != Py_None) {
    uint32_t n = 0;
    if (!convert_u32(bound[9], "gpu_layers", n)) return nullptr;
    gpu_layers = n;
  }
  return guarded([&]() -> PyObject* {
    if (auto s = check_plan_options(options); !s) {
      PyErr_SetString(PyExc_ValueError, s.error().full_message().c_str());
      return nullptr;
    }
    // Several GPUs named: plan for the host alone, then split across them.
    std::vector<std::string> gpu_names;
    // A comma means several GPUs. For example, "4090, 3090" gives gpu_names {"4090", "3090"} after
    // trimming, and the host itself is then planned as "cpu".
    if (gpu && gpu->find(',') != std::string::npos) {
      for (std::string_view name : split_char(*gpu, ',')) gpu_names.emplace_back(trim(name));
    }
    auto p = plan_model(model_path, gpu_names.empty() ? gpu : std::optional<std::string>("cpu"),
                        options);
    if (!p) return raise_error(p.error());
    // Devices behind RPC servers come first in llama.cpp's order: those
    // given by hand ("HOST:PORT=24GiB") as they are, the others as llama.cpp
    // lists them.
    std::vector<SplitDevice> devices;
    // Each device that an RPC server lists gets the same headroom: vram_headroom_mb, or else
    // kLlamaFitTargetMb, converted to bytes. For example, 1024 MiB becomes 1073741824 bytes.
    if (rpc) {
      auto endpoints = parse_rpc_endpoints(*rpc);
      if (!endpoints) return raise_error(endpoints.error());
      auto listed = rpc_devices(*endpoints);
      if (!listed) return raise_error(listed.error());
      for (SplitDevice& d : *listed)
        d.headroom_bytes =
            static_cast<uint64_t>(options.vram_headroom_mb.value_or(kLlamaFitTargetMb) * (1 << 20));
      devices = std::move(*listed);
    }
    // Named GPUs are appended after the RPC devices, which keeps the RPC devices first in the
    // order.
    if (!gpu_names.empty()) {
      auto named = named_gpu_devices(gpu_names, options.vram_headroom_mb);
      if (!named) return raise_error(named.error());
      devices.insert(devices.end(), named->begin(), named->end());
    }
    if (!devices.empty()) {
      // Planned for this host: it may hold what memory it has free.
      auto split = plan_split(*p, devices, std::nullopt, detect_ram().available_mb << 20);
      // The split's error is reported with the prefix "split <model_path>".
      if (!split) return raise_error(fail_with(split.error(), "split " + model_path).error());
      // The caller's own layout is planned next to the recommended one, using the quantization the
      // split chose.
      if (tensor_split || gpu_layers) {
        std::vector<double> ts;
        if (tensor_split) {
          auto parsed = parse_tensor_split(*tensor_split);
          if (!parsed) return raise_error(parsed.error());
          ts = std::move(*parsed);
        }
        const QuantizationPlan* q = nullptr;
        for (const QuantizationPlan& each : p->quantizations) {
          if (each.name == split->quantization) q = &each;
        }
        // Without gpu_layers, kAllLayers asks for every layer and the output head.
        auto requested = place_layers(*p, *q, devices, ts, gpu_layers.value_or(kAllLayers));
        if (!requested) return raise_error(requested.error());
        // Marked as "requested" so it can be told apart from the default and recommended layouts.
        requested->source = "requested";
        split->requested = std::move(*requested);
      }
      p->split = std::move(*split);
    } else if (tensor_split || gpu_layers) {
      PyErr_SetString(PyExc_ValueError,
                      "tensor_split and gpu_layers place layers across devices: name them with "
                      "rpc= or several GPUs");
      return nullptr;
    }
    // Warnings are printed to stderr as they occur, and they stay in the plan as well.
    for (const std::string& w : p->warnings) {
      stderr_sink().write_line("[brindlecove] Warning: " + w);
    }
    // Speed predictions are made only for GGUF files.
    if (p->format == ModelFormat::Gguf) {
      HardwareProfile hardware{detect_cpu(), std::nullopt, detect_ram()};
      // The GPU planned for, by the name the table of published bandwidths knows.
      if (p->offload)
        hardware.gpu = GpuInfo{p->offload->gpu, p->offload->vram_bytes >> 20, std::nullopt,
                               GpuVendor::Unknown};
      const MeasuredMachine machine = measured_machine(hardware, {}, stderr_sink());
      predict_plan_speeds(*p, hardware, machine, static_cast<uint32_t>(threads));
      if (p->split) {
        // The host's own CPU; any GPU is one of the split's devices.
        hardware.gpu.reset();
        SplitSpeedQuestion question;
        // The core count is raised to at least 1, so a reported count of zero still gives the
        // question one core.
        question.cores = std::max<uint32_t>(hardware.cpu.core_count, 1);
        // threads of 0 (not given) means every core is used.
        question.threads = threads == 0 ? question.cores : static_cast<uint32_t>(threads);
        rank_splits(*p, *p->split, question, machine.speed);
        if (p->split->requested) {
          // Only the quantization the split chose gets a predicted generation speed for the
          // requested layout.
          for (const QuantizationPlan& q : p->quantizations) {
            if (q.name != p->split->quantization) continue;
            p->split->requested->generation_tokens_per_sec = predict_split_generation(
                *p, q, p->split->devices, *p->split->requested, question, machine.speed);
          }
        }
      }
    }
    // The same pattern as in launch(): raw allocation, then the MemoryPlan moved in with placement
    // new.
    auto* obj = PyObject_New(PyMemoryPlan, g_type);
    if (obj == nullptr) return nullptr;
    new (&obj->record) MemoryPlan(std::move(*p));
    return reinterpret_cast<PyObject*>(obj);
  });
}

constexpr char kMachineSpeedDoc[] =
    "machine_speed(refresh=False)\n--\n\n"
    "This machine's speed as the cost model sees it, as a JSON string: the memory\n"
    "read bandwidth and multiply-add rate at each thread count probed, whether\n"
    "other work disturbed the probe, and how many measured runs calibrate it.\n"
    "The profile is probed once (well under a second) and kept per machine in\n"
    "~/.quarlent/machine; refresh=True probes again.";

// Takes only the optional refresh keyword. It probes the machine, or reads the profile kept for
// it, and returns the summary as a JSON string.
PyObject* machine_speed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"machine_speed", {"refresh"}, 0};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  CostModelOptions options;
  if (bound[0] && !convert_bool(bound[0], "refresh", options.refresh_probe)) return nullptr;
  return guarded([&]() -> PyObject* {
    const HardwareProfile hardware{detect_cpu(), std::nullopt, detect_ram()};
    const MeasuredMachine machine = measured_machine(hardware, options, stderr_sink());
    const std::string text = machine_speed_summary_json(machine);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyMethodDef functions[] = {
    {"plan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(plan)),
     METH_FASTCALL | METH_KEYWORDS, kPlanDoc},
    {"machine_speed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(machine_speed)),
     METH_FASTCALL | METH_KEYWORDS, kMachineSpeedDoc},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = module_definition("_plan", kModuleDoc);

PyObject* init() {
  PyRef module(create_module(module_def));
  if (!module) return nullptr;
  g_type =
      make_wrapper_type("brindlecove._plan.MemoryPlan", sizeof(PyMemoryPlan),
                        "A model's memory plan; made by plan().", dealloc, repr, methods, getset);
  if (g_type == nullptr) return nullptr;
  // Registers the two non-sentinel entries of functions, plan and machine_speed, in that order, so
  // __all__ lists them in that order.
  for (size_t i = 0; i < 2; ++i) {
    if (!add_public_function(module.get(), functions[i])) return nullptr;
  }
  // g_type keeps a reference of its own for plan().
  Py_INCREF(g_type);
  // This takes over one reference to g_type. The reference added just above stays with g_type for
  // plan().
  if (!add_public_class(module.get(), "MemoryPlan", g_type)) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace bc::py

// The name of the entry point has to be PyInit_ followed by the module name _plan.
PyMODINIT_FUNC PyInit__plan(void) { return bc::py::init(); }
