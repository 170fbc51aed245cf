/*
 * Holds one runtime adapter per kind, filled at construction and open to replacement, and drives a
 * benchmark through the adapter chosen by the config's runtime. The benchmark returns the first
 * failing step's error, or else the measured run's result.
 */
#include "runtime/adapter_registry.hpp"

#include "runtime/llamacpp_adapter.hpp"
#include "runtime/ollama_adapter.hpp"
#include "runtime/onnx_adapter.hpp"
#include "runtime/tensorrt_adapter.hpp"
#include "runtime/vllm_adapter.hpp"

namespace bc {

AdapterRegistry::AdapterRegistry(std::optional<std::filesystem::path> package_directory) {
  adapters_[RuntimeKind::LlamaCpp] = std::make_unique<LlamaCppAdapter>();
  // Only the ONNX adapter receives the package directory, moved in because the constructor takes
  // it by value.
  adapters_[RuntimeKind::OnnxRuntime] = std::make_unique<OnnxAdapter>(std::move(package_directory));
  adapters_[RuntimeKind::TensorRT] = std::make_unique<TensorRtAdapter>();
  adapters_[RuntimeKind::Ollama] = std::make_unique<OllamaAdapter>();
  adapters_[RuntimeKind::Vllm] = std::make_unique<VllmAdapter>();
}

RuntimeAdapter* AdapterRegistry::adapter(RuntimeKind kind) const {
  auto it = adapters_.find(kind);
  // A kind erased through set_adapter is no longer found, so the lookup yields nullptr.
  return it == adapters_.end() ? nullptr : it->second.get();
}

void AdapterRegistry::set_adapter(RuntimeKind kind, std::unique_ptr<RuntimeAdapter> adapter) {
  if (adapter) {
    adapters_[kind] = std::move(adapter);
  } else {
    // Erasing, rather than storing a null pointer, makes adapter() report a removed kind through
    // its not-found path.
    adapters_.erase(kind);
  }
}

Expected<BenchmarkResult> AdapterRegistry::benchmark(const RuntimeConfig& config,
                                                     const ModelProfile& model,
                                                     const std::string& prompt) {
  RuntimeAdapter* runner = adapter(config.runtime);
  if (runner == nullptr)
    return fail("no adapter registered for " + std::string(name(config.runtime)));
  if (auto s = runner->initialize(config); !s) return std::unexpected(s.error());
  if (auto s = runner->load_model(model); !s) return std::unexpected(s.error());
  // The first run pays for cold caches and lazy loading; only the second one
  // is reported.
  if (auto warm_up = runner->run_inference(prompt); !warm_up)
    return std::unexpected(warm_up.error());
  auto measured = runner->run_inference(prompt);
  if (!measured) return measured;
  // An unload failure replaces the measured result with its own error, although the measurement
  // itself succeeded.
  if (auto s = runner->unload(); !s) return std::unexpected(s.error());
  return measured;
}

}  // namespace bc
