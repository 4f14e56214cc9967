// This machine's addresses and name resolution, in the text form peers are reported in.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "base/HierarchicalException.h"
#include "net/NetAddresses.h"

namespace {

TEST(NetAddressesTest, TheMachineListsItsLoopbackOnceInPeerForm) {
  const std::vector<std::string> addresses = KsMachineIPAddresses();
  EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "127.0.0.1"), 1);
  for (const std::string& address : addresses) {
    EXPECT_EQ(address.find('%'), std::string::npos) << address << " carries a zone";
  }
}

TEST(NetAddressesTest, NumericNamesResolveToTheirNormalForm) {
  const std::pair<const char*, const char*> rows[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"0:0:0:0:0:0:0:1", "::1"},
  };
  for (const auto& [name, expected] : rows) {
    EXPECT_EQ(KsResolveHostToAddress(name), expected) << name;
  }
  const std::string local = KsResolveHostToAddress("localhost");
  EXPECT_TRUE(local == "127.0.0.1" || local == "::1") << local;
}

TEST(NetAddressesTest, ANameThatDoesNotResolveIsTheUnresolvedFailure) {
  try {
    KsResolveHostToAddress("");
    FAIL() << "an empty name resolved";
  } catch (const HierarchicalException& failure) {
    EXPECT_TRUE(failure.FirstIs(KsClassCode("NetC"), 1));
  }
}

}  // namespace
