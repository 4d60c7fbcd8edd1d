#pragma once
// The catalog request to the connected server: plain HTTP GET "/api/services" on its API port
// with X-VEK-Server-Token and X-VEK-Server-Password, 10-second request and 5-second connect
// time-outs. The reply is read up to 4 MiB; redirects are followed only within the server's own
// scheme, host and port, so the token and password never reach another origin.
// fetch_services fails with (outermost message):
//   "failed to request service catalog from Brantix"   no reply, a reply past 4 MiB, or a
//                                                       redirect elsewhere (cause:
//                                                       map_request_error)
//   "failed to read Brantix service catalog response"   the body broke off after the head
//   "Brantix service catalog returned HTTP {status}"     any status outside 200-299
//   "Brantix returned invalid service catalog JSON: {body}"   the body's first 1,024 bytes

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "service_catalog/session_store.hpp"
#include "types/service_catalog_records.hpp"
#include "util/result.hpp"

namespace vek {

namespace service_catalog {

inline constexpr std::string_view kUserAgent = "vek-desk-client/0.3.1-beta";
// How much of an unreadable body an error text quotes.
inline constexpr std::size_t kQuotedBodyBytes = 1024;

// A transport error told in the catalog's words (timed out, refused, no connection, name not
// found, anything else), the transport's own text appended.
lyr::Error map_request_error(const lyr::Error& transport);

// Milliseconds since the Unix epoch; 0 for a clock set before 1970.
std::int64_t current_timestamp_ms();

}  // namespace service_catalog

class ServiceCatalogClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{10000};
    std::chrono::milliseconds connect_timeout{5000};
    std::uint64_t max_reply_bytes = 4 * 1024 * 1024;
  };

  ServiceCatalogClient() = default;
  explicit ServiceCatalogClient(Options options) : options_(options) {}

  lyr::Result<std::vector<PublishedServiceCatalogItem>> fetch_services(
      const ConnectedServerSession& session) const;

 private:
  Options options_;
};

}  // namespace vek
