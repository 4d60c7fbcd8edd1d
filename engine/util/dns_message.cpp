/*
 * Builds queries with ldns and reads every message, queries included, through read_wire_message,
 * so both sides of an exchange are held in the same parsed form. A DnsMessage keeps the raw bytes
 * next to that form: encode hands out the bytes, the other accessors work on the parsed fields.
 * The record getters share one filter over the answer section and turn raw rdata into addresses or
 * strings.
 */
#include "util/dns_message.hpp"

#include <fmt/format.h>
#include <ldns/ldns.h>

#include <cstdlib>
#include <cstring>

namespace lyr::dns {
namespace {

// The deep free releases the name's data along with the structure; ldns_rdf_free would leave the
// data behind.
struct RdfFree {
  void operator()(ldns_rdf* rdf) const { ldns_rdf_deep_free(rdf); }
};
struct PktFree {
  void operator()(ldns_pkt* pkt) const { ldns_pkt_free(pkt); }
};

Error ldns_error(ldns_status status, std::string_view what) {
  return Error::invalid_data(fmt::format("{}: {}", what, ldns_get_errorstr_by_id(status)));
}

// Answers of another type, such as a CNAME ahead of the A records, are passed over without an
// error.
template <class F>
void for_each_answer(const WireMessage& message, RecordType type, F&& f) {
  for (const WireRecord& record : message.answers) {
    if (record.type == static_cast<std::uint16_t>(type)) f(record.rdata);
  }
}

}  // namespace

Result<DnsMessage> DnsMessage::new_query(std::string_view domain, RecordType type,
                                         std::uint16_t id) {
  const std::string name(domain);
  // ldns reads a C string: an embedded NUL would silently cut the name short.
  if (name.find('\0') != std::string::npos) {
    return Error(fmt::format("domain {:?} is no DNS name", domain), ErrorKind::InvalidInput);
  }
  std::unique_ptr<ldns_rdf, RdfFree> owner(ldns_dname_new_frm_str(name.c_str()));
  if (!owner) {
    return Error(fmt::format("domain {:?} is no DNS name", domain), ErrorKind::InvalidInput);
  }
  std::unique_ptr<ldns_pkt, PktFree> pkt(
      ldns_pkt_query_new(owner.get(), static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return Error("DNS query could not be built");
  owner.release();  // the packet owns the name now
  ldns_pkt_set_id(pkt.get(), id);

  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  const ldns_status status = ldns_pkt2wire(&wire, pkt.get(), &size);
  // Takes ownership before the status check, so the error return releases the buffer too; freeing
  // a null pointer does nothing.
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(wire, &std::free);
  if (status != LDNS_STATUS_OK) return ldns_error(status, "DNS query could not be encoded");
  std::vector<std::uint8_t> bytes(wire, wire + size);
  // Read back, so that a query and an answer are compared in one form.
  LYR_TRY_ASSIGN(WireMessage message, read_wire_message(bytes));
  return DnsMessage(std::move(bytes), std::move(message));
}

// The bytes are copied because the span belongs to the caller, whose buffer may be overwritten by
// the next datagram.
Result<DnsMessage> DnsMessage::decode(std::span<const std::uint8_t> bytes) {
  LYR_TRY_ASSIGN(WireMessage message, read_wire_message(bytes));
  return DnsMessage(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(message));
}

// The limit is tested here and not in decode, so a received message may be longer. 512 bytes still
// pass, 513 fail.
Result<std::vector<std::uint8_t>> DnsMessage::encode() const {
  if (wire_.size() > kMaxQuerySize) {
    return Error(
        fmt::format("DNS query of {} bytes is longer than {}", wire_.size(), kMaxQuerySize),
        ErrorKind::InvalidInput);
  }
  return wire_;
}

std::uint16_t DnsMessage::id() const {
  return message_.id;
}

// Both names were produced by read_wire_message, so a plain == compares them in the same form. A
// message with no question or with two answers nothing, whatever its id.
bool DnsMessage::answers(const DnsMessage& query) const {
  if (id() != query.id()) return false;
  const auto& mine = message_.questions;
  const auto& asked = query.message_.questions;
  if (mine.size() != 1 || asked.size() != 1) return false;
  return mine[0].type == asked[0].type && mine[0].klass == asked[0].klass &&
         mine[0].name == asked[0].name;
}

bool DnsMessage::is_no_error() const {
  return message_.rcode() == LDNS_RCODE_NOERROR;
}

std::string DnsMessage::response_code_name() const {
  const int code = message_.rcode();
  // Code 3 is found in the ldns table as NXDOMAIN; a code with no entry falls through to its
  // number, as in "RCODE12".
  const ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, code);
  if (entry != nullptr && entry->name != nullptr) return entry->name;
  return fmt::format("RCODE{}", code);
}

std::size_t DnsMessage::answer_count() const {
  return message_.answers.size();
}

std::vector<Ipv4Addr> DnsMessage::a_records() const {
  std::vector<Ipv4Addr> out;
  for_each_answer(message_, RecordType::A, [&out](const std::vector<std::uint8_t>& rdata) {
    // A record whose length is not that of an address is skipped, and the others are still
    // returned.
    if (rdata.size() == 4) out.push_back(Ipv4Addr::from_octets(rdata.data()));
  });
  return out;
}

std::vector<in6_addr> DnsMessage::aaaa_records() const {
  std::vector<in6_addr> out;
  for_each_answer(message_, RecordType::AAAA, [&out](const std::vector<std::uint8_t>& rdata) {
    if (rdata.size() != sizeof(in6_addr)) return;
    in6_addr addr{};
    std::memcpy(&addr, rdata.data(), sizeof addr);
    out.push_back(addr);
  });
  return out;
}

std::vector<std::string> DnsMessage::txt_strings() const {
  std::vector<std::string> out;
  for_each_answer(message_, RecordType::TXT, [&out](const std::vector<std::uint8_t>& rdata) {
    // Character strings: one length byte, then that many bytes. A string that runs past the
    // record ends the record.
    std::size_t at = 0;
    // The bytes 3 'a' 'b' 'c' 0 give "abc" (at 0, length 3, end 4 of 5) and then an empty string
    // (at 4, length 0, end 5 of 5). The bound is tested before the bytes are read.
    while (at < rdata.size()) {
      const std::size_t len = rdata[at];
      if (at + 1 + len > rdata.size()) break;
      out.emplace_back(reinterpret_cast<const char*>(rdata.data() + at + 1), len);
      at += 1 + len;
    }
  });
  return out;
}

}  // namespace lyr::dns
