// Any datagram a name server (or anyone else) sends to a query socket goes through decoding and
// record extraction.

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = lyr::dns::DnsMessage::decode(std::span(data, size));
  if (!decoded) return 0;
  static const auto query =
      lyr::dns::DnsMessage::new_query("host.test.example", lyr::dns::RecordType::A, 0x1234);
  if (query) (void)decoded->answers(*query);
  (void)decoded->is_no_error();
  (void)decoded->response_code_name();
  (void)decoded->answer_count();
  (void)decoded->a_records();
  (void)decoded->aaaa_records();
  (void)decoded->txt_strings();
  return 0;
}
