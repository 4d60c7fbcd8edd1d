/*
 * Builds packets with valid checksums, runs them through the cutter under test and fetches the
 * same cuts from the Python script, in one common form, a vector of byte vectors, so that tests
 * can compare the two with ==. The packet builders fill in all other fields first and compute the
 * checksums last, because the sums cover those fields. The sums here use a simple loop of their
 * own instead of the packet library, which keeps the expected values independent of the code they
 * judge.
 */
#pragma once
// Hand-built IPv4 TCP and UDP packets for the segmentation tests, a plain reference sum, and the
// Python segmentation oracle (segment_oracle.py).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packet/segment_offload.hpp"
#include "tests/support/python_oracle.hpp"

namespace lyr::packet::test {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}
inline std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}

// RFC 1071 one word at a time, folded but not complemented.
inline std::uint32_t reference_sum(const Bytes& bytes, std::size_t from, std::size_t to,
                                   std::uint32_t sum = 0) {
  // Words are paired from `from`, not from the start of the buffer, and a leftover last byte
  // counts as the high half of a word padded with 0. sum carries in an earlier partial sum; 32
  // bits are ample for 64 KiB, about 32768 words of at most 0xFFFF.
  for (std::size_t i = from; i < to; i += 2) {
    sum += std::uint32_t{bytes[i]} << 8;
    if (i + 1 < to) sum += bytes[i + 1];
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

inline std::uint32_t reference_pseudo_sum(const Bytes& ip, std::uint8_t protocol,
                                          std::size_t length) {
  // Bytes 12 to 19 are the two addresses, which sit before any IPv4 options. For the default
  // TcpSpec, AC17 + 0002 + AC17 + 0003 folds to 5834, and adding protocol 6 and length 1020 (3FC)
  // gives 5C36.
  std::uint32_t sum = reference_sum(ip, 12, 20) + protocol + static_cast<std::uint32_t>(length);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

inline void set_ip_checksum(Bytes& p) {
  // The old value must not enter its own sum.
  put16(p, 10, 0);
  const std::size_t ihl = (p[0] & 0x0Fu) * 4u;
  put16(p, 10, static_cast<std::uint16_t>(~reference_sum(p, 0, ihl)));
}

// The transport checksum in full (as a segment carries it), by the reference sum.
inline void set_transport_checksum(Bytes& p) {
  const std::size_t ihl = (p[0] & 0x0Fu) * 4u;
  // The checksum field is at offset 16 in a TCP header and 6 in a UDP one; a protocol other than 6
  // is taken as UDP.
  const std::size_t at = ihl + (p[9] == 6 ? 16 : 6);
  put16(p, at, 0);
  const std::uint32_t sum =
      reference_sum(p, ihl, p.size(), reference_pseudo_sum(p, p[9], p.size() - ihl));
  put16(p, at, static_cast<std::uint16_t>(~sum));
}

struct TcpSpec {
  std::size_t payload = 1000;
  Bytes options = {};  // a multiple of 4 bytes
  std::uint8_t flags = 0x10;
  std::uint16_t id = 0x1234;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint16_t window = 502;
  std::uint8_t ttl = 64;
  std::uint8_t tos = 0;
  std::uint16_t frag = 0x4000;  // DF
  std::uint8_t fill = 0;        // payload byte i is fill + 7 i
  std::size_t ip_options = 0;   // bytes of IPv4 options (a multiple of 4)
  std::array<std::uint8_t, 4> source = {172, 23, 0, 2};
  std::array<std::uint8_t, 4> destination = {172, 23, 0, 3};
  std::uint16_t source_port = 40000;
  std::uint16_t destination_port = 5201;
  Bytes data = {};  // the payload itself, when not empty (then `payload` is ignored)
};

// Valid checksums.
inline Bytes tcp_packet(TcpSpec s) {
  if (!s.data.empty()) s.payload = s.data.size();
  const std::size_t ihl = 20 + s.ip_options;
  const std::size_t thl = 20 + s.options.size();
  Bytes p(ihl + thl + s.payload, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
  p[1] = s.tos;
  // Only 16 bits are kept, so headers and payload together must not exceed 65535 bytes.
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  put16(p, 4, s.id);
  put16(p, 6, s.frag);
  p[8] = s.ttl;
  p[9] = 6;
  std::copy(s.source.begin(), s.source.end(), p.begin() + 12);
  std::copy(s.destination.begin(), s.destination.end(), p.begin() + 16);
  for (std::size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOP options
  put16(p, ihl, s.source_port);
  put16(p, ihl + 2, s.destination_port);
  put32(p, ihl + 4, s.seq);
  put32(p, ihl + 8, s.ack);
  // The header length in 4-byte words goes in the high nibble: 12 option bytes make 32 / 4 = 8,
  // stored as 0x80.
  p[ihl + 12] = static_cast<std::uint8_t>((thl / 4) << 4);
  p[ihl + 13] = s.flags;
  put16(p, ihl + 14, s.window);
  std::copy(s.options.begin(), s.options.end(), p.begin() + static_cast<std::ptrdiff_t>(ihl + 20));
  for (std::size_t i = 0; i < s.payload; ++i) {
    // The pattern wraps modulo 256 and repeats only after 256 bytes, so payload shifted by a few
    // bytes shows up.
    p[ihl + thl + i] = s.data.empty() ? static_cast<std::uint8_t>(s.fill + i * 7) : s.data[i];
  }
  set_ip_checksum(p);
  set_transport_checksum(p);
  return p;
}

// 172.23.0.2:5353 -> 172.23.0.3:5354, valid checksums.
inline Bytes udp_packet(std::size_t payload, std::uint16_t id = 0x4321, std::uint8_t fill = 3) {
  Bytes p(28 + payload, 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  put16(p, 4, id);
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t addrs[8] = {172, 23, 0, 2, 172, 23, 0, 3};
  std::copy(addrs, addrs + 8, p.begin() + 12);
  put16(p, 20, 5353);
  put16(p, 22, 5354);
  // Counts the 8-byte UDP header too, unlike `payload`.
  put16(p, 24, static_cast<std::uint16_t>(8 + payload));
  for (std::size_t i = 0; i < payload; ++i) p[28 + i] = static_cast<std::uint8_t>(fill + i * 13);
  set_ip_checksum(p);
  set_transport_checksum(p);
  return p;
}

// Every segment our cutter makes of `large`, each checked against its announced length.
inline std::vector<Bytes> cut_all(const Bytes& large, Segmentation segmentation) {
  auto plan = SegmentPlan::new_(large, segmentation);
  EXPECT_TRUE(plan) << plan.error().to_string();
  std::vector<Bytes> out;
  Bytes room(65536);
  // EXPECT_TRUE does not stop the function, so the loop tests plan itself; a refused plan yields
  // an empty vector.
  for (std::size_t i = 0; plan && i < plan->count(); ++i) {
    auto n = plan->write(i, room);
    EXPECT_TRUE(n) << n.error().to_string();
    if (!n) break;
    EXPECT_EQ(*n, plan->length(i));
    // room is reused and may still hold the tail of a longer segment, so only the first *n bytes
    // are taken.
    out.emplace_back(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

inline std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (const std::uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

inline Bytes unhex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return b;
}

inline nlohmann::json ask_segment_oracle(const std::string& op, const nlohmann::json& cases) {
  return lyr::test::ask_python_oracle(LYR_SOURCE_DIR "/tests/engine/packet/segment_oracle.py", op,
                                      cases);
}

// The oracle's segments of each (kind, mss, packet).
struct OracleCut {
  std::string kind;
  // Payload bytes per segment, for UDP as well.
  std::size_t mss;
  Bytes packet;
};
inline std::vector<std::vector<Bytes>> oracle_segments(const std::vector<OracleCut>& cuts) {
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& c : cuts)
    cases.push_back({{"kind", c.kind}, {"mss", c.mss}, {"packet", hex(c.packet)}});
  // Callers index the result by position, so the script has to answer in the order of cuts.
  const auto answers = ask_segment_oracle("segment", cases);
  std::vector<std::vector<Bytes>> out;
  for (const auto& a : answers) {
    std::vector<Bytes> segments;
    for (const auto& s : a["segments"]) segments.push_back(unhex(s.get<std::string>()));
    out.push_back(std::move(segments));
  }
  return out;
}

}  // namespace lyr::packet::test
