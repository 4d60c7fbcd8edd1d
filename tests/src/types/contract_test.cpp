// The shared contract file is readable and names each command once: 24 asynchronous (open_external
// among them: it waits for the desktop's handler off the window's thread), 10 synchronous.

#include "tests/support/contract.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(ContractTest, EveryCommandNamedOnce) {
  const auto asynchronous = lyr::test::contract_commands("asynchronous");
  const auto synchronous = lyr::test::contract_commands("synchronous");
  EXPECT_EQ(asynchronous.size(), 24U);
  EXPECT_EQ(synchronous.size(), 10U);
  std::set<std::string> names(asynchronous.begin(), asynchronous.end());
  names.insert(synchronous.begin(), synchronous.end());
  EXPECT_EQ(names.size(), 34U);
  // The commands whose argument is one of the request records.
  for (const char* command : {"start_lyr", "connect_to_server", "speed_test_servers", "send_tap",
                              "send_private_message"}) {
    EXPECT_TRUE(names.contains(command)) << command;
  }
  EXPECT_FALSE(lyr::test::contract_events().empty());
  EXPECT_TRUE(lyr::test::contract_settings().is_object());
}

}  // namespace
