// The catalog's words for each kind of transport failure, tests in their fixed order.

#include <gtest/gtest.h>

#include "service_catalog/catalog_client.hpp"

namespace vek::service_catalog {
namespace {

// Each row falls to the first rule that fits. Refusal is found by its words even without a kind,
// while a ConnectionRefused kind without those words gives the plain connect message. The timeout
// text drops the transport's words; the others append them, with any context joined by colons.
TEST(MapRequestError, Table) {
  const struct {
    lyr::Error transport;
    const char* expected;
  } cases[] = {
      {lyr::Error("Timeout was reached", lyr::ErrorKind::TimedOut),
       "service catalog request timed out"},
      // Refusal words win over the connection-failure kind, in any case.
      {lyr::Error("Connection REFUSED", lyr::ErrorKind::ConnectionRefused),
       "Brantix refused the service catalog connection: Connection REFUSED"},
      {lyr::Error("target machine actively refused it"),
       "Brantix refused the service catalog connection: target machine actively refused it"},
      {lyr::Error("No route to host", lyr::ErrorKind::ConnectionRefused)
           .context("Couldn't connect"),
       "failed to connect to Brantix service catalog: Couldn't connect: No route to host"},
      {lyr::Error("Could not resolve host: x", lyr::ErrorKind::NotFound),
       "failed to resolve Brantix service catalog address: Could not resolve host: x"},
      {lyr::Error("Name or service not known"),
       "failed to resolve Brantix service catalog address: Name or service not known"},
      {lyr::Error("weird"), "service catalog request failed: weird"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_request_error(c.transport).message(), c.expected);
  }
}

// The bounds also catch a wrong unit: the present time is about 1.7e9 in seconds and 1.7e15 in
// microseconds, and both fall outside.
TEST(CurrentTimestamp, IsMillisecondsSinceTheEpoch) {
  const auto now = current_timestamp_ms();
  EXPECT_GT(now, 1'600'000'000'000);  // after 2020
  EXPECT_LT(now, 4'000'000'000'000);
}

}  // namespace
}  // namespace vek::service_catalog
