// RPC endpoints as users write them, and a server given by hand as a device.

#include "plan/rpc_endpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bc {
namespace {

using ::testing::HasSubstr;

// Binary suffixes (GiB, mib, G) scale by powers of 1024 and decimal ones (GB, MB) by powers of
// 1000, so "1.5GB" gives 1500000000 while "8G" gives 8 << 30. The suffix's case does not matter,
// and a bracketed IPv6 host keeps its brackets in the endpoint.
TEST(RpcEndpoint, AcceptsHostPortAndSizesGivenByHand) {
  struct Case {
    const char* text;
    const char* endpoint;
    std::optional<uint64_t> memory;
  };
  const Case cases[] = {
      {"127.0.0.1:50052", "127.0.0.1:50052", std::nullopt},
      {"gpu-box.lan:1", "gpu-box.lan:1", std::nullopt},
      {"[::1]:65535", "[::1]:65535", std::nullopt},
      {"10.0.0.2:50052=24GiB", "10.0.0.2:50052", uint64_t{24} << 30},
      {"h:2=512mib", "h:2", uint64_t{512} << 20},
      {"h:3=1.5GB", "h:3", uint64_t{1500000000}},
      {"h:4=800MB", "h:4", uint64_t{800000000}},
      {"h:5=8G", "h:5", uint64_t{8} << 30},
  };
  for (const Case& c : cases) {
    auto arg = parse_rpc_endpoint(c.text);
    // The streamed text is built only when the assertion fails, so error() is read only from a
    // failed parse.
    ASSERT_TRUE(arg) << c.text << ": " << arg.error().full_message();
    EXPECT_EQ(arg->endpoint, c.endpoint) << c.text;
    EXPECT_EQ(arg->memory_bytes, c.memory) << c.text;
  }
}

// The refusals cover a missing port, an empty, spaced, punctuated or unbracketed-IPv6 host, and a
// port that is out of range or not plain digits (a leading '+', a space before '='). They also
// cover a size that lacks a unit, is zero, negative, nan, has no number, holds spaces or
// overflows, as 1e20GB does.
TEST(RpcEndpoint, RefusesWhatNoServerCanBeWithTheReason) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"127.0.0.1", "not HOST:PORT"},         {":50052", "is not a host name"},
      {"a b:1", "is not a host name"},        {"host;rm:1", "is not a host name"},
      {"::1:50052", "is not a host name"},    {"h:0", "from 1 to 65535"},
      {"h:65536", "from 1 to 65535"},         {"h:+5", "from 1 to 65535"},
      {"h:port", "from 1 to 65535"},          {"h:1 =1GiB", "from 1 to 65535"},
      {"h:1=24", "is not a memory size"},     {"h:1=0GiB", "is not a memory size"},
      {"h:1=-2GiB", "is not a memory size"},  {"h:1=nanGiB", "is not a memory size"},
      {"h:1=GiB", "is not a memory size"},    {"h:1=24 GiB", "is not a memory size"},
      {"h:1= 24GiB", "is not a memory size"}, {"h:1=1e20GB", "is not a memory size"},
  };
  for (const Case& c : cases) {
    auto arg = parse_rpc_endpoint(c.text);
    ASSERT_FALSE(arg) << c.text;
    const Error& e = arg.error();
    // The top message only quotes the whole argument, while the reason lives in the cause so that
    // a caller can attach it to its own wording.
    EXPECT_EQ(e.message(), std::string("RPC endpoint '") + c.text + "'");
    // The reason stands alone beneath, for a caller that names the server
    // its own way.
    ASSERT_NE(e.cause(), nullptr) << c.text;
    EXPECT_THAT(e.cause()->message(), HasSubstr(c.why)) << c.text;
  }
}

// An argument may hold several endpoints split at commas, with a space allowed after a comma.
// Entries from all arguments are joined in order, so "b:2=8GiB" lands at index 1.
TEST(RpcEndpoint, ListsAreSplitAtCommasAndEachServerNamedOnce) {
  auto list = parse_rpc_endpoints({"a:1, b:2=8GiB", "c:3"});
  ASSERT_TRUE(list) << list.error().full_message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1], (RpcEndpointArg{"b:2", uint64_t{8} << 30}));

  // Each of these is refused: an empty list, a trailing comma, an entry without a port, and one
  // endpoint given twice even when the second copy carries a size.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{}, {"a:1,"}, {"a:1", "a:1=2GiB"}, {"a:1,x"}})
    EXPECT_FALSE(parse_rpc_endpoints(bad));
  EXPECT_THAT(parse_rpc_endpoints({"a:1", "a:1"}).error().full_message(),
              HasSubstr("a:1 is named twice"));
}

TEST(RpcEndpoint, AServerGivenByHandIsADeviceOfThatSize) {
  // Given by hand, the size stands for both total and free memory, the device is named
  // RPC<index>[endpoint], and some headroom is still held back.
  const SplitDevice d = paper_device({"10.0.0.2:50052", uint64_t{24} << 30}, 1);
  EXPECT_EQ(d.name, "RPC1[10.0.0.2:50052]");
  EXPECT_EQ(d.endpoint, "10.0.0.2:50052");
  EXPECT_EQ(d.memory_bytes, uint64_t{24} << 30);
  EXPECT_EQ(d.free_bytes, d.memory_bytes);
  EXPECT_GT(d.headroom_bytes, 0u);
}

}  // namespace
}  // namespace bc
