#pragma once
// One DNS message (RFC 1035) as the engine's own lookups use it: a recursive query for one name,
// and the decoded answer with its A, AAAA and TXT records. Queries are written by ldns (its types
// stay in the source file); answers, which anyone who can reach the query socket may forge, are
// read by the small reader in dns_wire_reader.hpp and never reach ldns's parser, which loses
// records on some malformed messages (a second TSIG record in the additional section).

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/dns_wire_reader.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"

namespace lyr::dns {

enum class RecordType : std::uint16_t { A = 1, TXT = 16, AAAA = 28 };

class DnsMessage {
 public:
  // Largest query we send: the classic UDP limit, no EDNS.
  static constexpr std::size_t kMaxQuerySize = 512;

  // A query with only the recursion-desired flag and one question (`domain`, `type`, class IN).
  // Fails when the name cannot be written as a DNS name.
  static Result<DnsMessage> new_query(std::string_view domain, RecordType type, std::uint16_t id);
  // Fails on bytes that are no complete DNS message: a header, then every record its counts
  // announce, each with well-formed names.
  static Result<DnsMessage> decode(std::span<const std::uint8_t> bytes);

  // Wire form; fails above kMaxQuerySize.
  Result<std::vector<std::uint8_t>> encode() const;

  std::uint16_t id() const;
  // True when this message carries the query's id and exactly its question (name compared
  // without regard to letter case, type and class).
  bool answers(const DnsMessage& query) const;
  bool is_no_error() const;
  // "NXDOMAIN", "SERVFAIL", ...; "RCODE<n>" for codes without a name.
  std::string response_code_name() const;
  std::size_t answer_count() const;

  // Records of the answer section in order; other types are skipped.
  std::vector<Ipv4Addr> a_records() const;
  std::vector<in6_addr> aaaa_records() const;
  // Every character string of every TXT record, in order, as raw bytes.
  std::vector<std::string> txt_strings() const;

 private:
  explicit DnsMessage(std::vector<std::uint8_t> wire, WireMessage message)
      : wire_(std::move(wire)), message_(std::move(message)) {}

  std::vector<std::uint8_t> wire_;
  WireMessage message_;
};

}  // namespace lyr::dns
