#pragma once
// DNS messages built and read byte by byte (RFC 1035), so the fake name servers of the tests
// share no code with the engine's codec.

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lyr::test::dns_wire {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint8_t kNoError = 0;
inline constexpr std::uint8_t kServFail = 2;
inline constexpr std::uint8_t kNxDomain = 3;
inline constexpr std::uint8_t kRefused = 5;

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

// "a.b" -> 1 'a' 1 'b' 0; no escapes.
inline Bytes encode_name(std::string_view name) {
  Bytes out;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

// One question as the fake servers see it, with the header around it.
struct Question {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  std::string name;  // dotted, as sent
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

// The header and first question of a query (uncompressed name); none for anything shorter.
inline std::optional<Question> parse_query(std::span<const std::uint8_t> in) {
  if (in.size() < 12) return std::nullopt;
  Question q;
  q.id = get16(in, 0);
  q.flags = get16(in, 2);
  q.qdcount = get16(in, 4);
  q.ancount = get16(in, 6);
  q.nscount = get16(in, 8);
  q.arcount = get16(in, 10);
  std::size_t at = 12;
  for (;;) {
    if (at >= in.size()) return std::nullopt;
    const std::size_t len = in[at++];
    if (len == 0) break;
    if (len > 63 || at + len > in.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name.append(reinterpret_cast<const char*>(in.data() + at), len);
    at += len;
  }
  if (at + 4 > in.size()) return std::nullopt;
  q.type = get16(in, at);
  q.klass = get16(in, at + 2);
  return q;
}

inline Bytes build_query(std::string_view name, std::uint16_t type, std::uint16_t id) {
  Bytes out;
  put16(out, id);
  put16(out, 0x0100);  // recursion desired
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  const Bytes encoded = encode_name(name);
  out.insert(out.end(), encoded.begin(), encoded.end());
  put16(out, type);
  put16(out, kClassIn);
  return out;
}

struct Record {
  std::uint16_t type = 0;
  Bytes rdata;
};

inline Record a(const char* ip) {
  Record r{kTypeA, Bytes(4)};
  inet_pton(AF_INET, ip, r.rdata.data());
  return r;
}
inline Record aaaa(const char* ip) {
  Record r{kTypeAaaa, Bytes(16)};
  inet_pton(AF_INET6, ip, r.rdata.data());
  return r;
}
inline Record txt(const std::vector<std::string>& strings) {
  Record r{kTypeTxt, {}};
  for (const auto& s : strings) {
    r.rdata.push_back(static_cast<std::uint8_t>(s.size()));
    r.rdata.insert(r.rdata.end(), s.begin(), s.end());
  }
  return r;
}
inline Record cname(std::string_view target) {
  return Record{kTypeCname, encode_name(target)};
}

// What a reply echoes of the query; tests change fields to forge a wrong one.
struct Echo {
  std::uint16_t id = 0;
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
};

inline Echo echo_of(const Question& q) {
  return Echo{q.id, q.name, q.type, q.klass};
}

// A response with the echoed question and `answers` owned by the echoed name.
inline Bytes build_reply(const Echo& echo, std::uint8_t rcode, const std::vector<Record>& answers) {
  Bytes out;
  put16(out, echo.id);
  put16(out, static_cast<std::uint16_t>(0x8180 | rcode));  // response, RD, RA
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(answers.size()));
  put16(out, 0);
  put16(out, 0);
  const Bytes name = encode_name(echo.name);
  out.insert(out.end(), name.begin(), name.end());
  put16(out, echo.type);
  put16(out, echo.klass);
  for (const Record& r : answers) {
    out.insert(out.end(), name.begin(), name.end());
    put16(out, r.type);
    put16(out, kClassIn);
    put16(out, 0);
    put16(out, 60);  // TTL
    put16(out, static_cast<std::uint16_t>(r.rdata.size()));
    out.insert(out.end(), r.rdata.begin(), r.rdata.end());
  }
  return out;
}

inline Bytes build_reply(const Question& q, std::uint8_t rcode,
                         const std::vector<Record>& answers) {
  return build_reply(echo_of(q), rcode, answers);
}

}  // namespace lyr::test::dns_wire
