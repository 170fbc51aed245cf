// The device list llama-cli prints for RPC servers, and the devices of
// servers given by hand.

#include "runtime/rpc_devices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/llama_captures.hpp"

namespace bc {
namespace {

using ::testing::HasSubstr;

// Output of the real llama-cli (two ggml-rpc-server processes on 127.0.0.1:
// 50911 and 50912; nothing on 50999).
using test::captured;

TEST(DeviceList, ReadsEachDeviceAndTheServerBehindIt) {
  // Both forms of names builds print, a local GPU, and lines of no device.
  const std::string text =
      "load_backend: loaded RPC backend\n"
      "Available devices:\n"
      "  RPC0: 127.0.0.1:50052 (15948 MiB, 7421 MiB free)\n"
      "  RPC1[10.0.0.2:50053]: CPU (x86): fast (2048 MiB, 1024 MiB free)\n"
      "  CUDA0: NVIDIA GeForce RTX 4090 (24080 MiB, 23500 MiB free)\n"
      "  broken: no figures\n";
  auto devices = parse_device_list(text);
  ASSERT_TRUE(devices) << devices.error().full_message();
  ASSERT_EQ(devices->size(), 3u);
  const SplitDevice& a = (*devices)[0];
  EXPECT_EQ(a.name, "RPC0[127.0.0.1:50052]");
  EXPECT_EQ(a.endpoint, "127.0.0.1:50052");
  EXPECT_EQ(a.memory_bytes, uint64_t{15948} << 20);
  EXPECT_EQ(a.free_bytes, uint64_t{7421} << 20);
  const SplitDevice& b = (*devices)[1];
  EXPECT_EQ(b.name, "RPC1[10.0.0.2:50053]");
  EXPECT_EQ(b.endpoint, "10.0.0.2:50053");
  EXPECT_EQ(b.description, "CPU (x86): fast");
  EXPECT_EQ((*devices)[2].endpoint, "");

  auto none = parse_device_list("Available devices:\n  (none)\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(parse_device_list("error: failed to connect\n"));
}

TEST(DeviceList, AServerGivenByHandIsADeviceOfThatSize) {
  // Nothing is asked of llama.cpp for a list given wholly by hand.
  auto devices = rpc_devices({{"a:1", uint64_t{1} << 30}, {"b:2", uint64_t{2} << 30}});
  ASSERT_TRUE(devices) << devices.error().full_message();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[1].name, "RPC1[b:2]");
  EXPECT_EQ((*devices)[1].memory_bytes, uint64_t{2} << 30);
  EXPECT_EQ(rpc_argument({"a:1", "b:2"}), "a:1,b:2");
}

TEST(DeviceListing, EveryServersDevicesFromTheRealList) {
  const std::string out = captured("rpc-list-devices.stdout");
  ASSERT_FALSE(out.empty());
  auto devices = read_device_listing(out, "", std::nullopt, {"127.0.0.1:50911", "127.0.0.1:50912"});
  ASSERT_TRUE(devices) << devices.error().full_message();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[1].name, "RPC1[127.0.0.1:50912]");
  EXPECT_EQ((*devices)[1].free_bytes, uint64_t{24105} << 20);
  // A server the list leaves out is not one llama.cpp can use.
  auto short_of_one =
      read_device_listing(out, "", std::nullopt, {"127.0.0.1:50911", "127.0.0.1:50913"});
  ASSERT_FALSE(short_of_one);
  EXPECT_EQ(short_of_one.error().full_message(),
            "RPC server 127.0.0.1:50913 is not reachable: llama-cli listed no device of it");
}

TEST(DeviceListing, TheServerThatDoesNotAnswerIsTheOneNamed) {
  const std::string out = captured("rpc-list-devices-unreachable.stdout");
  const std::string err = captured("rpc-list-devices-unreachable.stderr");
  ASSERT_FALSE(err.empty());
  // llama-cli aborts naming 50999; 5099 answered, though its name begins
  // the other's.
  for (const std::vector<std::string>& endpoints :
       {std::vector<std::string>{"127.0.0.1:50911", "127.0.0.1:50999"},
        {"127.0.0.1:5099", "127.0.0.1:50999"}}) {
    auto devices = read_device_listing(out, err, "was ended by signal 6", endpoints);
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().full_message(),
              "RPC server 127.0.0.1:50999 is not reachable: Failed to connect to 127.0.0.1:50999");
  }
  // A failure that names no server says what llama-cli did.
  auto other =
      read_device_listing("", "error: invalid argument: --rpc\n", "exited with status 1", {"h:1"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().full_message(),
            "llama-cli exited with status 1 while listing the devices of RPC servers h:1: "
            "error: invalid argument: --rpc");
}

}  // namespace
}  // namespace bc
