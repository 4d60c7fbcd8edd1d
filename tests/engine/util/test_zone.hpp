#pragma once
// dnsmasq serving the names the lookup tests ask for.

#include <gtest/gtest.h>

#include "dnsmasq.hpp"

namespace lyr::test {

class TestZone : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dns_.ok()) << dns_.failure(); }

  Dnsmasq dns_{{
      "--host-record=both.test.example,198.18.0.10,2001:db8::10",
      "--host-record=v4.test.example,198.18.0.11",
      // Strings are split at commas; dnsmasq would keep the quotes of a lone quoted string.
      "--txt-record=txt.test.example,198.18.0.20:29872,[2001:db8::20]:29873",
      "--txt-record=txt.test.example,198.18.0.21:29874",
      "--txt-record=badtxt.test.example,198.18.0.22:1,not-an-address",
  }};
};

}  // namespace lyr::test
