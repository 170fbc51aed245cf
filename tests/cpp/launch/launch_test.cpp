#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launch/launch_json.hpp"
#include "launch/launch_model.hpp"
#include "launch/llama_rpc_launch.hpp"
#include "launch/network_address.hpp"
#include "launch/shell_line.hpp"
#include "launch/vllm_launch.hpp"
#include "plan/memory_plan.hpp"
#include "support/llama_shape.hpp"

namespace bc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint64_t kGiB = uint64_t{1} << 30;
// A 4090's 24576 MiB.
constexpr uint64_t k4090 = 25'769'803'776;

using test::tensor;

struct Shape {
  uint64_t layers, hidden, heads, kv_heads, ff, vocab;
};
// Llama 3.1's 70B and 8B shapes, trained on 131072 tokens.
constexpr Shape k70B{80, 8192, 64, 8, 28672, 128256};
constexpr Shape k8B{32, 4096, 32, 8, 14336, 128256};

// A llama of this shape in F16 (F32 norms), as its GGUF header describes it;
// a tied one has no output.weight and reuses its token embedding.
MemoryPlan f16_plan(const Shape& s, bool tied = false) {
  GgufMetadata m;
  m.architecture = "llama";
  m.block_count = s.layers;
  m.embedding_length = s.hidden;
  m.feed_forward_length = s.ff;
  m.head_count = s.heads;
  m.head_count_kv = s.kv_heads;
  m.context_length = 131072;
  m.file_type = 1;
  const uint64_t kv_width = s.hidden / s.heads * s.kv_heads;
  std::vector<GgufTensorInfo> t = {tensor("token_embd.weight", {s.hidden, s.vocab}, 1)};
  for (uint64_t i = 0; i < s.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    t.push_back(tensor(p + "attn_norm.weight", {s.hidden}, 0));
    t.push_back(tensor(p + "attn_q.weight", {s.hidden, s.hidden}, 1));
    t.push_back(tensor(p + "attn_k.weight", {s.hidden, kv_width}, 1));
    t.push_back(tensor(p + "attn_v.weight", {s.hidden, kv_width}, 1));
    t.push_back(tensor(p + "attn_output.weight", {s.hidden, s.hidden}, 1));
    t.push_back(tensor(p + "ffn_norm.weight", {s.hidden}, 0));
    t.push_back(tensor(p + "ffn_gate.weight", {s.hidden, s.ff}, 1));
    t.push_back(tensor(p + "ffn_up.weight", {s.hidden, s.ff}, 1));
    t.push_back(tensor(p + "ffn_down.weight", {s.ff, s.hidden}, 1));
  }
  t.push_back(tensor("output_norm.weight", {s.hidden}, 0));
  if (!tied) t.push_back(tensor("output.weight", {s.hidden, s.vocab}, 1));
  m.tensors = t;
  m.tensor_infos_end = 4000;
  m.data_offset = 4032;
  auto p = plan_gguf(m, uint64_t{1} << 40, std::nullopt, SimdLevel::AVX2, {});
  EXPECT_TRUE(p) << p.error().full_message();
  return *p;
}

VllmLaunchRequest on_4090s(uint32_t nodes, uint32_t gpus, std::optional<uint64_t> context) {
  VllmLaunchRequest r;
  r.model = "/models/llama.gguf";
  r.cluster = {nodes, gpus, "NVIDIA GeForce RTX 4090", k4090};
  r.context = context;
  return r;
}

std::vector<std::string> lines(const LaunchPlan& p) {
  std::vector<std::string> out;
  for (const LaunchCommand& c : p.commands) out.push_back(c.host + " | " + shell_line(c.argv));
  return out;
}

// The figures below, worked by hand from the shapes:
//
// 70B layer: q, o 8192x8192 = 67,108,864 weights each; k, v 8192x1024 =
// 8,388,608 each; gate, up, down 8192x28672 = 234,881,024 each: 855,638,016
// weights x 2 bytes = 1,711,276,032, plus two F32 norms of 8192 (65,536):
// 1,711,341,568 bytes. Token embedding 8192 x 128256 x 2 = 2,101,346,304;
// output head the same plus its norm (32,768): 2,101,379,072.
// KV per layer and token: K and V of 8 heads of 128 at 2 bytes = 4,096;
// at tensor parallel 4 each GPU keeps 2 heads: 1,024.
//
// On 2 nodes x 4 4090s the stages take 40 layers each:
//   stage 0: (40 x 1,711,341,568 + 2,101,346,304) / 4 = 17,638,752,256
//   stage 1: (40 x 1,711,341,568 + 2,101,379,072) / 4 = 17,638,760,448
// Each GPU may hold 0.9 x 25,769,803,776 = 23,192,823,398 bytes; less the
// 2 GiB allowance (2,147,483,648) and stage 1's weights that leaves
// 3,406,579,302 for a KV cache of 40 x 1,024 = 40,960 bytes a token:
// 83,168 tokens (a whole number of 16-token blocks), so 8192 fits and the
// trained 131072 does not.
TEST(VllmLaunch, A70BOnTwoNodesOfFour4090s) {
  const MemoryPlan p = f16_plan(k70B);
  auto l = vllm_launch(p, on_4090s(2, 4, 8192));
  ASSERT_TRUE(l) << l.error().full_message();
  EXPECT_EQ(l->quantization, "F16");
  EXPECT_EQ(l->max_context, 83168u);
  ASSERT_EQ(l->per_device.size(), 2u);
  const DeviceMemory& first = l->per_device[0];
  const DeviceMemory& last = l->per_device[1];
  EXPECT_EQ(first.host, "HEAD_IP");
  EXPECT_EQ(last.host, "node 1");
  EXPECT_EQ(first.count, 4u);
  EXPECT_EQ((std::pair{first.first_layer, first.layer_count}), (std::pair{0u, 40u}));
  EXPECT_EQ((std::pair{last.first_layer, last.layer_count}), (std::pair{40u, 40u}));
  EXPECT_TRUE(first.token_embedding && !first.output_head);
  EXPECT_TRUE(last.output_head && !last.token_embedding);
  EXPECT_EQ(first.weight_bytes, 17'638'752'256u);
  EXPECT_EQ(last.weight_bytes, 17'638'760'448u);
  EXPECT_EQ(last.kv_bytes, 8192u * 40960);
  EXPECT_EQ(last.runtime_bytes, 2 * kGiB);
  EXPECT_EQ(last.total_bytes, 17'638'760'448u + 8192u * 40960 + 2 * kGiB);
  EXPECT_EQ(last.limit_bytes, 23'192'823'398u);
  EXPECT_THAT(lines(*l), ElementsAre("HEAD_IP | ray start --head --port=6379",
                                     "node 1 | ray start --address=HEAD_IP:6379",
                                     "HEAD_IP | vllm serve /models/llama.gguf "
                                     "--tensor-parallel-size 4 --pipeline-parallel-size 2 "
                                     "--max-model-len 8192 --gpu-memory-utilization 0.9"));
  EXPECT_THAT(l->warnings, ::testing::Contains(HasSubstr("same vLLM and Ray versions")));

  // The longest context still fits; one block more does not, and the
  // refusal names the stage, its needs and the room.
  EXPECT_TRUE(vllm_launch(p, on_4090s(2, 4, 83168)));
  auto longer = vllm_launch(p, on_4090s(2, 4, 83169));
  ASSERT_FALSE(longer);
  EXPECT_THAT(longer.error().full_message(),
              HasSubstr("stage 1: node 1, GPUs 0-3 (each) needs 21.6 GiB"));
  EXPECT_THAT(longer.error().full_message(), HasSubstr("21.6 GiB available on each NVIDIA"));
  EXPECT_THAT(longer.error().full_message(),
              HasSubstr("the longest context that fits is 83168 tokens"));

  // Without a context asked for, the trained 131072 does not fit: the
  // longest that does is taken, and said.
  auto fitted = vllm_launch(p, on_4090s(2, 4, std::nullopt));
  ASSERT_TRUE(fitted) << fitted.error().full_message();
  EXPECT_EQ(fitted->context, 83168u);
  EXPECT_THAT(fitted->warnings[0],
              HasSubstr("--max-model-len 83168 is the longest context every "
                        "GPU holds; the model's trained 131072 would not fit"));

  // A named head and a utilization of 0.95 reach every command.
  VllmLaunchRequest named = on_4090s(2, 4, 8192);
  named.head_address = "10.0.0.1";
  named.gpu_memory_utilization = 0.95;
  auto n = vllm_launch(p, named);
  ASSERT_TRUE(n);
  EXPECT_THAT(lines(*n)[1], HasSubstr("--address=10.0.0.1:6379"));
  EXPECT_THAT(lines(*n)[2], HasSubstr("10.0.0.1 | vllm serve"));
  EXPECT_THAT(lines(*n)[2], HasSubstr("--gpu-memory-utilization 0.95"));
}

// 8B on one node of two 4090s, at the trained 131072 tokens:
// layer q, o 4096x4096 = 16,777,216; k, v 4096x1024 = 4,194,304; gate, up,
// down 4096x14336 = 58,720,256: 218,103,808 weights x 2 = 436,207,616 plus
// norms 32,768 = 436,240,384. Embedding 4096 x 128256 x 2 = 1,050,673,152,
// output 1,050,689,536. Per GPU: (32 x 436,240,384 + 1,050,673,152 +
// 1,050,689,536) / 2 = 8,030,527,488. KV: 1 stage, 4 of 8 KV heads a GPU,
// 32 x 2,048 = 65,536 bytes a token, 8 GiB at 131072. Total 18,767,945,728
// of 23,192,823,398: it fits, and would up to 198,592 tokens, past the
// trained length, which caps the longest context.
TEST(VllmLaunch, An8BOnOneNodeOfTwoGpusNeedsNoRay) {
  auto l = vllm_launch(f16_plan(k8B), on_4090s(1, 2, std::nullopt));
  ASSERT_TRUE(l) << l.error().full_message();
  EXPECT_EQ(l->context, 131072u);
  EXPECT_EQ(l->max_context, 131072u);
  ASSERT_EQ(l->per_device.size(), 1u);
  const DeviceMemory& d = l->per_device[0];
  EXPECT_EQ(d.count, 2u);
  EXPECT_TRUE(d.token_embedding && d.output_head);
  EXPECT_EQ(d.weight_bytes, 8'030'527'488u);
  EXPECT_EQ(d.kv_bytes, 8 * kGiB);
  EXPECT_EQ(d.total_bytes, 18'767'945'728u);
  EXPECT_THAT(lines(*l), ElementsAre(" | vllm serve /models/llama.gguf --tensor-parallel-size 2 "
                                     "--max-model-len 131072 --gpu-memory-utilization 0.9"));
}

TEST(VllmLaunch, RefusedSplitsSayWhy) {
  const MemoryPlan big = f16_plan(k70B);
  const MemoryPlan small = f16_plan(k8B);
  // 40 attention heads over 8 KV heads, as some 14B models have.
  const MemoryPlan odd_kv = f16_plan({4, 5120, 40, 8, 13824, 1024});
  struct Case {
    const char* what;
    const MemoryPlan* plan;
    VllmLaunchRequest request;
    const char* reason;
  } cases[] = {
      {"heads", &big, on_4090s(1, 3, 8192),
       "64 attention heads do not divide among 3 GPUs of tensor parallelism"},
      {"KV heads", &odd_kv, on_4090s(1, 5, 4096),
       "8 KV heads do not divide among 5 GPUs of tensor parallelism, nor 5 GPUs among them"},
      {"stages", &small, on_4090s(33, 1, 4096), "33 pipeline stages (nodes) for 32 layers"},
      // 141,110,050,816 bytes of weights over 4 GPUs: 35,277,512,704 each
      // (32.9 GiB); KV 80 x 1,024 x 4096 = 335,544,320 (0.3 GiB); with the
      // 2 GiB allowance 37,760,540,672 (35.2 GiB).
      {"weights", &big, on_4090s(1, 4, 4096),
       "stage 0: node 0, GPUs 0-3 (each) needs 35.2 GiB (weights 32.9 GiB, KV cache 0.3 GiB, "
       "activations and CUDA graphs 2.0 GiB); 21.6 GiB available on each NVIDIA GeForce RTX "
       "4090 (0.9 of 24.0 GiB); the weights alone do not fit"},
      {"context", &small, on_4090s(1, 2, 131073), "longer than the model's trained 131072"},
  };
  for (const Case& c : cases) {
    auto l = vllm_launch(*c.plan, c.request);
    ASSERT_FALSE(l) << c.what;
    EXPECT_THAT(l.error().full_message(), HasSubstr(c.reason)) << c.what;
  }
  // Fewer KV heads than GPUs: each GPU keeps a whole copy of one, as vLLM
  // does, so 16 GPUs for 8 KV heads is no refusal.
  auto copied = vllm_launch(big, on_4090s(1, 16, 4096));
  ASSERT_TRUE(copied) << copied.error().full_message();
  EXPECT_EQ(copied->per_device[0].kv_bytes, 4096u * 80 * 512);
}

TEST(VllmLaunch, ATiedOutputHeadIsCopiedToALaterLastStage) {
  // 2 layers of width 256 (KV width 128): q, o 65,536 weights each, k, v
  // 32,768, gate, up, down 131,072: 589,824 x 2 bytes + 2,048 of norms =
  // 1,181,696; embedding 256 x 1000 x 2 = 512,000; output norm 1,024.
  const Shape tiny{2, 256, 4, 2, 512, 1000};
  auto one = vllm_launch(f16_plan(tiny, true), on_4090s(1, 1, 4096));
  auto two = vllm_launch(f16_plan(tiny, true), on_4090s(2, 1, 4096));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->per_device[0].weight_bytes, 2 * 1'181'696u + 512'000 + 1024);
  EXPECT_EQ(two->per_device[0].weight_bytes, 1'181'696u + 512'000);
  EXPECT_EQ(two->per_device[1].weight_bytes, 1'181'696u + 1024 + 512'000);
}

TEST(VllmLaunch, StagesTakeTheRestBeforeTheLast) {
  struct Case {
    uint32_t layers, stages;
    std::vector<uint32_t> split;
  } cases[] = {
      {80, 2, {40, 40}}, {7, 1, {7}}, {3, 3, {1, 1, 1}}, {5, 3, {2, 2, 1}}, {10, 4, {2, 3, 3, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pipeline_stage_layers(c.layers, c.stages), c.split) << c.layers << "/" << c.stages;
  }
}

SplitDevice rpc_device(std::string name, std::string endpoint) {
  SplitDevice d;
  d.name = std::move(name);
  d.endpoint = std::move(endpoint);
  return d;
}

DeviceShare share(std::string device, std::string endpoint, uint32_t first, uint32_t count,
                  bool fits = true) {
  DeviceShare s;
  s.device = std::move(device);
  s.endpoint = std::move(endpoint);
  s.first_layer = first;
  s.layer_count = count;
  s.weight_bytes = count * 100;
  s.total_bytes = count * 120;
  s.fits = fits;
  if (!s.endpoint.empty()) s.limit_bytes = 4000;
  return s;
}

// Two servers on one host, one on another, and a local GPU, as a split plan
// would lay them out.
SplitPlan hand_split() {
  SplitPlan s;
  s.quantization = "Q4_K_M";
  s.context = 8192;
  s.devices = {rpc_device("RPC0[10.0.0.2:50052]", "10.0.0.2:50052"),
               rpc_device("RPC1[10.0.0.2:50053]", "10.0.0.2:50053"),
               rpc_device("RPC2[192.168.1.9:50052]", "192.168.1.9:50052"), rpc_device("CUDA0", "")};
  s.llama_default.source = "llama.cpp default (free memory)";
  s.llama_default.gpu_layers = 33;
  s.llama_default.shares = {
      share("CPU", "", 0, 0), share("RPC0[10.0.0.2:50052]", "10.0.0.2:50052", 0, 8),
      share("RPC1[10.0.0.2:50053]", "10.0.0.2:50053", 8, 8),
      share("RPC2[192.168.1.9:50052]", "192.168.1.9:50052", 16, 8), share("CUDA0", "", 24, 8)};
  SplitLayout recommended = s.llama_default;
  recommended.source = "recommended";
  recommended.tensor_split = {3, 3, 1.5, 1};
  s.recommended = recommended;
  return s;
}

TEST(LlamaRpcLaunch, ServersThenTheMainProcessFromTheChosenLayout) {
  auto l = llama_rpc_launch(hand_split(), "/models/m 1.gguf");
  ASSERT_TRUE(l) << l.error().full_message();
  EXPECT_THAT(lines(*l),
              ElementsAre("10.0.0.2 | ggml-rpc-server -H 10.0.0.2 -p 50052",
                          "10.0.0.2 | ggml-rpc-server -H 10.0.0.2 -p 50053",
                          "192.168.1.9 | ggml-rpc-server -H 192.168.1.9 -p 50052",
                          " | llama-server -m '/models/m 1.gguf' --rpc "
                          "10.0.0.2:50052,10.0.0.2:50053,192.168.1.9:50052 -ngl 33 -ts 3,3,1.5,1 "
                          "-c 8192"));
  EXPECT_EQ(l->commands.back().argv[2], "/models/m 1.gguf");
  ASSERT_EQ(l->warnings.size(), 1u);
  EXPECT_THAT(l->warnings[0], HasSubstr("no authentication"));
  ASSERT_EQ(l->per_device.size(), 5u);
  EXPECT_TRUE(l->per_device[0].token_embedding);
  EXPECT_EQ(l->per_device[3].host, "192.168.1.9:50052");
  EXPECT_EQ(l->per_device[3].first_layer, 16u);

  // The caller's own -ts and -ngl come before the recommendation.
  SplitPlan asked = hand_split();
  asked.requested = asked.llama_default;
  asked.requested->tensor_split = {1, 1, 1, 1};
  asked.requested->gpu_layers = 20;
  auto a = llama_rpc_launch(asked, "m.gguf");
  ASSERT_TRUE(a);
  EXPECT_THAT(lines(*a).back(), HasSubstr("-ngl 20 -ts 1,1,1,1 -c 8192"));

  // Without a recommendation llama.cpp's default runs, without -ts; a
  // device it overfills is said.
  SplitPlan plain = hand_split();
  plain.recommended.reset();
  plain.llama_default.shares[2].fits = false;
  auto d = llama_rpc_launch(plain, "m.gguf");
  ASSERT_TRUE(d);
  EXPECT_THAT(lines(*d).back(), HasSubstr("-ngl 33 -c 8192"));
  EXPECT_THAT(
      d->warnings,
      ::testing::Contains(HasSubstr("layout does not fit RPC1[10.0.0.2:50053]: it needs 0.0 GiB")));
}

TEST(LlamaRpcLaunch, ExposedServersGetALouderWarning) {
  struct Case {
    const char* endpoint;
    const char* warning;  // nullptr: the general warning alone
  } cases[] = {
      {"127.0.0.1:50052", nullptr},
      {"[fd00::2]:50052", nullptr},
      {"172.20.0.3:50052", nullptr},
      {"203.0.113.7:50052", "DANGER: 203.0.113.7:50052 is a public address"},
      {"172.32.0.1:50052", "DANGER: 172.32.0.1:50052 is a public address"},
      {"gpu-box:50052", "make sure gpu-box resolves to a private network address"},
  };
  for (const Case& c : cases) {
    SplitPlan s = hand_split();
    s.devices[2].endpoint = c.endpoint;
    auto l = llama_rpc_launch(s, "m.gguf");
    ASSERT_TRUE(l) << c.endpoint;
    ASSERT_EQ(l->warnings.size(), c.warning ? 2u : 1u) << c.endpoint;
    if (c.warning) {
      EXPECT_THAT(l->warnings[1], HasSubstr(c.warning)) << c.endpoint;
    }
  }
  SplitPlan bad = hand_split();
  bad.devices[0].endpoint = "0.0.0.0:50052";
  auto l = llama_rpc_launch(bad, "m.gguf");
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().full_message(), HasSubstr("not one a client can connect to"));
}

TEST(LaunchInput, EndpointsSizesAndGpus) {
  struct EndpointCase {
    const char* text;
    const char* host;  // nullptr: refused, with `error` in the message
    uint16_t port;
    const char* error;
  } endpoints[] = {
      {"10.0.0.2:50052", "10.0.0.2", 50052, nullptr},
      {"[::1]:1", "::1", 1, nullptr},
      {"node-3.lan:65535", "node-3.lan", 65535, nullptr},
      {"10.0.0.2", nullptr, 0, "is not HOST:PORT"},
      {"::1:50052", nullptr, 0, "IPv6 address goes in brackets"},
      {"[nothost]:5", nullptr, 0, "is not an IPv6 address"},
      {"h:0", nullptr, 0, "from 1 to 65535"},
      {"h:65536", nullptr, 0, "from 1 to 65535"},
      {"h;rm:5", nullptr, 0, "is not a host name or address"},
  };
  for (const auto& c : endpoints) {
    auto e = parse_endpoint(c.text);
    if (c.host) {
      ASSERT_TRUE(e) << c.text << ": " << e.error().full_message();
      EXPECT_EQ(e->host, c.host);
      EXPECT_EQ(e->port, c.port);
    } else {
      ASSERT_FALSE(e) << c.text;
      EXPECT_THAT(e.error().full_message(), HasSubstr(c.error)) << c.text;
    }
  }
  struct SizeCase {
    const char* text;
    uint64_t bytes;  // 0: refused
  } sizes[] = {
      {"24GiB", 24 * kGiB},
      {"80GB", 80'000'000'000},
      {"1.5 gib", 3 * kGiB / 2},
      {"512MiB", 512u << 20},
      {"24", 0},
      {"0GiB", 0},
      {"GiB", 0},
      {"24 parsecs", 0},
  };
  for (const auto& c : sizes) {
    auto b = parse_memory_size(c.text);
    EXPECT_EQ(b ? *b : 0, c.bytes) << c.text;
  }
  auto gpu = named_gpu("4090");
  ASSERT_TRUE(gpu && *gpu);
  EXPECT_EQ((*gpu)->memory_bytes, k4090);
  auto sized = named_gpu("48GiB");
  ASSERT_TRUE(sized && *sized);
  EXPECT_EQ((*sized)->memory_bytes, 48 * kGiB);
  auto none = named_gpu("cpu");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto unknown = named_gpu("9090");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().full_message(), HasSubstr("or a memory size such as 24GiB"));

  // The host's own GPUs: by model, several, by size, or none.
  for (auto [text, count] :
       {std::pair{"4090", 1u}, {"4090, 3090", 2u}, {"20GiB", 1u}, {"cpu", 0u}}) {
    auto local = local_devices(text);
    ASSERT_TRUE(local) << text << ": " << local.error().full_message();
    EXPECT_EQ(local->size(), count) << text;
  }
  EXPECT_EQ(local_devices("20GiB")->front().memory_bytes, 20 * kGiB);
  auto devices =
      split_devices({"10.0.0.2:50052=24GiB", "10.0.0.3:50052=16GB"}, *local_devices("4090"));
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[0].name, "RPC0[10.0.0.2:50052]");
  EXPECT_EQ((*devices)[1].free_bytes, 16'000'000'000u);
  EXPECT_EQ((*devices)[2].endpoint, "");
  EXPECT_EQ((*devices)[2].name, "CUDA0");
  // Sizes read as plan and tune read them: the unit in any case, nothing
  // between the number and its unit.
  auto any_case = split_devices({"h:1=24gib", "h:2=16gb"}, {});
  ASSERT_TRUE(any_case) << any_case.error().full_message();
  EXPECT_EQ((*any_case)[0].memory_bytes, 24 * kGiB);
  EXPECT_EQ((*any_case)[1].memory_bytes, 16'000'000'000u);
  for (auto [list, error] : {std::pair{std::vector<std::string>{"10.0.0.2:50052"},
                                       "gives no memory; write HOST:PORT=24GiB"},
                             {{"h:1=1GiB", "h:1=2GiB"}, "'h:1' is named twice"},
                             {{"h:1=lots"}, "RPC server 'h:1': 'lots' is not a memory size"},
                             {{"h:1=24 GiB"}, "RPC server 'h:1': '24 GiB' is not a memory size"},
                             {{"h:1= 24GiB"}, "RPC server 'h:1': ' 24GiB' is not a memory size"}}) {
    auto d = split_devices(list, {});
    ASSERT_FALSE(d) << error;
    EXPECT_THAT(d.error().full_message(), HasSubstr(error));
  }
}

TEST(LaunchInput, OptionsOfTheOtherEngineAreRefused) {
  struct Case {
    void (*set)(LaunchRequest&);
    const char* error;
  } cases[] = {
      {[](LaunchRequest& r) { r.engine = "sglang"; },
       "engine 'sglang' is not one of vllm, llama.cpp"},
      {[](LaunchRequest& r) { r.rpc = {"h:1=1GiB"}; }, "rpc servers are for the llama.cpp engine"},
      {[](LaunchRequest& r) {
         r.engine = "llama.cpp";
         r.rpc = {"h:1=1GiB"};
         r.nodes = 2;
       },
       "nodes is for the vllm engine"},
      {[](LaunchRequest& r) { r.engine = "llama.cpp"; }, "needs the RPC servers"},
      {[](LaunchRequest& r) { r.nodes = 0; }, "at least one node"},
      {[](LaunchRequest& r) { r.gpu_memory_utilization = 1.5; }, "gpu_memory_utilization 1.5"},
      {[](LaunchRequest& r) { r.head_address = "10.0.0.1; reboot"; }, "not a host name or address"},
      {[](LaunchRequest& r) { r.context = 0; }, "a context of 0 tokens"},
  };
  for (const Case& c : cases) {
    LaunchRequest r;
    c.set(r);
    auto s = check_launch_request(r);
    ASSERT_FALSE(s) << c.error;
    EXPECT_THAT(s.error().full_message(), HasSubstr(c.error));
  }
}

TEST(ShellLine, AShellReadsBackTheSameWords) {
  EXPECT_EQ(shell_line({"vllm", "serve", "/m/my model's.gguf", "--port=6379", "", "$HOME"}),
            "vllm serve '/m/my model'\\''s.gguf' --port=6379 '' '$HOME'");
}

TEST(LaunchJson, EveryCommandCarriesItsLine) {
  auto l = llama_rpc_launch(hand_split(), "m.gguf");
  ASSERT_TRUE(l);
  auto j = parse_json_strict(launch_plan_to_json(*l));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["engine"], "llama.cpp");
  EXPECT_EQ((*j)["commands"][0]["line"], "ggml-rpc-server -H 10.0.0.2 -p 50052");
  EXPECT_TRUE((*j)["commands"][3]["host"].is_null());
  EXPECT_EQ((*j)["per_device"].size(), 5u);
  EXPECT_EQ((*j)["per_device"][1]["limit_bytes"], 4000);
}

}  // namespace
}  // namespace bc
