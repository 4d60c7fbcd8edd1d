#include "util/dns_message.hpp"

#include <fmt/format.h>
#include <ldns/ldns.h>

#include <cstdlib>
#include <cstring>

namespace lyr::dns {
namespace {

struct RdfFree {
  void operator()(ldns_rdf* rdf) const { ldns_rdf_deep_free(rdf); }
};

Error ldns_error(ldns_status status, std::string_view what) {
  return Error::invalid_data(fmt::format("{}: {}", what, ldns_get_errorstr_by_id(status)));
}

// The data of the first rdata field of `rr` when it has the given type and size.
const std::uint8_t* fixed_rdata(const ldns_rr* rr, ldns_rdf_type type, std::size_t size) {
  if (ldns_rr_rd_count(rr) < 1) return nullptr;
  const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
  if (rdf == nullptr || ldns_rdf_get_type(rdf) != type || ldns_rdf_size(rdf) != size) {
    return nullptr;
  }
  return ldns_rdf_data(rdf);
}

template <class F>
void for_each_answer(const ldns_pkt* pkt, ldns_rr_type type, F&& f) {
  const ldns_rr_list* answers = ldns_pkt_answer(pkt);
  const std::size_t count = answers == nullptr ? 0 : ldns_rr_list_rr_count(answers);
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (rr != nullptr && ldns_rr_get_type(rr) == type) f(rr);
  }
}

}  // namespace

void DnsMessage::Free::operator()(ldns_struct_pkt* pkt) const {
  ldns_pkt_free(pkt);
}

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
  ldns_pkt* pkt =
      ldns_pkt_query_new(owner.get(), static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD);
  if (pkt == nullptr) return Error("DNS query could not be built");
  owner.release();  // the packet owns the name now
  ldns_pkt_set_id(pkt, id);
  return DnsMessage(pkt);
}

Result<DnsMessage> DnsMessage::decode(std::span<const std::uint8_t> bytes) {
  ldns_pkt* pkt = nullptr;
  const ldns_status status = ldns_wire2pkt(&pkt, bytes.data(), bytes.size());
  if (status != LDNS_STATUS_OK) {
    if (pkt != nullptr) ldns_pkt_free(pkt);
    return ldns_error(status, "invalid DNS message");
  }
  return DnsMessage(pkt);
}

Result<std::vector<std::uint8_t>> DnsMessage::encode() const {
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  const ldns_status status = ldns_pkt2wire(&wire, pkt_.get(), &size);
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(wire, &std::free);
  if (status != LDNS_STATUS_OK) return ldns_error(status, "DNS query could not be encoded");
  if (size > kMaxQuerySize) {
    return Error(fmt::format("DNS query of {} bytes is longer than {}", size, kMaxQuerySize),
                 ErrorKind::InvalidInput);
  }
  return std::vector<std::uint8_t>(wire, wire + size);
}

std::uint16_t DnsMessage::id() const {
  return ldns_pkt_id(pkt_.get());
}

bool DnsMessage::answers(const DnsMessage& query) const {
  if (id() != query.id()) return false;
  const ldns_rr_list* mine = ldns_pkt_question(pkt_.get());
  const ldns_rr_list* asked = ldns_pkt_question(query.pkt_.get());
  if (mine == nullptr || asked == nullptr) return false;
  if (ldns_rr_list_rr_count(mine) != 1 || ldns_rr_list_rr_count(asked) != 1) return false;
  const ldns_rr* a = ldns_rr_list_rr(mine, 0);
  const ldns_rr* b = ldns_rr_list_rr(asked, 0);
  return ldns_rr_get_type(a) == ldns_rr_get_type(b) &&
         ldns_rr_get_class(a) == ldns_rr_get_class(b) &&
         ldns_dname_compare(ldns_rr_owner(a), ldns_rr_owner(b)) == 0;
}

bool DnsMessage::is_no_error() const {
  return ldns_pkt_get_rcode(pkt_.get()) == LDNS_RCODE_NOERROR;
}

std::string DnsMessage::response_code_name() const {
  const int code = ldns_pkt_get_rcode(pkt_.get());
  const ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, code);
  if (entry != nullptr && entry->name != nullptr) return entry->name;
  return fmt::format("RCODE{}", code);
}

std::size_t DnsMessage::answer_count() const {
  const ldns_rr_list* answers = ldns_pkt_answer(pkt_.get());
  return answers == nullptr ? 0 : ldns_rr_list_rr_count(answers);
}

std::vector<Ipv4Addr> DnsMessage::a_records() const {
  std::vector<Ipv4Addr> out;
  for_each_answer(pkt_.get(), LDNS_RR_TYPE_A, [&out](const ldns_rr* rr) {
    if (const std::uint8_t* data = fixed_rdata(rr, LDNS_RDF_TYPE_A, 4)) {
      out.push_back(Ipv4Addr::from_octets(data));
    }
  });
  return out;
}

std::vector<in6_addr> DnsMessage::aaaa_records() const {
  std::vector<in6_addr> out;
  for_each_answer(pkt_.get(), LDNS_RR_TYPE_AAAA, [&out](const ldns_rr* rr) {
    if (const std::uint8_t* data = fixed_rdata(rr, LDNS_RDF_TYPE_AAAA, sizeof(in6_addr))) {
      in6_addr addr{};
      std::memcpy(&addr, data, sizeof addr);
      out.push_back(addr);
    }
  });
  return out;
}

std::vector<std::string> DnsMessage::txt_strings() const {
  std::vector<std::string> out;
  for_each_answer(pkt_.get(), LDNS_RR_TYPE_TXT, [&out](const ldns_rr* rr) {
    for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
      const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
      // A character string: one length byte, then that many bytes.
      if (rdf == nullptr || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_STR) continue;
      const std::uint8_t* data = ldns_rdf_data(rdf);
      const std::size_t size = ldns_rdf_size(rdf);
      if (size < 1 || std::size_t{data[0]} + 1 > size) continue;
      out.emplace_back(reinterpret_cast<const char*>(data + 1), data[0]);
    }
  });
  return out;
}

}  // namespace lyr::dns
