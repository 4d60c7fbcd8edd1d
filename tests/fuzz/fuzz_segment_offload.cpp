// Cutting and joining TCP/UDP segments, on bytes the kernel (cutting) or a peer (joining)
// controls. Input: byte 0 picks the mode and the protocol, bytes 1-2 a segment size (for a list:
// the joiner's room, 0 for the full one), the rest either one large packet to cut or a list of
// packets (2-byte big-endian length before each).
//   - Every segment cut from a packet is a whole IPv4 packet with valid checksums, no longer
//     than the headers and one segment; joining the TCP segments again and cutting what was
//     joined gives the segments back, in order, byte for byte.
//   - Any list of packets put through the joiner comes out as the same packets (a joined one
//     cut back into its segments), each flow's packets in their order. A packet the system
//     drops on sight (not IPv4, a header length under 20 bytes, no room for ports behind it)
//     belongs to no flow: it may come out anywhere.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "packet/checksum.hpp"
#include "packet/coalesce.hpp"
#include "packet/segment_offload.hpp"

namespace {

using lyr::packet::Coalescer;
using lyr::packet::Segmentation;
using lyr::packet::SegmentKind;
using lyr::packet::SegmentPlan;
using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 65536>& room() {
  static std::array<std::uint8_t, 65536> r;
  return r;
}

std::vector<Bytes> cut(std::span<const std::uint8_t> packet, Segmentation segmentation) {
  std::vector<Bytes> out;
  auto plan = SegmentPlan::new_(packet, segmentation);
  if (!plan) return out;
  for (std::size_t i = 0; i < plan->count(); ++i) {
    auto n = plan->write(i, room());
    if (!n || *n != plan->length(i)) __builtin_trap();
    out.emplace_back(room().begin(), room().begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

bool checksums_valid(const Bytes& s, std::uint8_t protocol) {
  const std::size_t ihl = std::size_t{s[0] & 0x0Fu} * 4;
  if (lyr::packet::ones_sum(std::span(s).first(ihl)) != 0xFFFF) return false;
  const auto len = static_cast<std::uint16_t>(s.size() - ihl);
  return lyr::packet::ones_sum(std::span(s).subspan(ihl),
                               lyr::packet::pseudo_header_sum(&s[12], &s[16], protocol, len)) ==
         0xFFFF;
}

// Everything the joiner gives back, joined packets cut into their segments again. A small room
// puts packets at its very end, where a read past a packet's end leaves the room.
std::vector<Bytes> through_joiner(const std::vector<Bytes>& packets,
                                  std::size_t room_bytes = 96 * 1024) {
  Coalescer joiner({.arena_bytes = room_bytes, .packets = 16});
  std::vector<Bytes> out;
  const auto take = [&](std::span<const std::span<const std::uint8_t>> pieces, Segmentation s) {
    Bytes whole;
    for (const auto& p : pieces) whole.insert(whole.end(), p.begin(), p.end());
    if (s.kind == SegmentKind::None) {
      out.push_back(std::move(whole));
      return;
    }
    if (s.kind != SegmentKind::TcpV4) __builtin_trap();
    const auto segments = cut(whole, s);
    if (segments.size() < 2) __builtin_trap();  // only what cuts back into several is joined
    out.insert(out.end(), segments.begin(), segments.end());
  };
  for (const Bytes& p : packets) {
    if (joiner.add(p)) continue;
    joiner.drain(take);
    if (!joiner.add(p)) out.push_back(p);  // larger than the whole room: written alone
  }
  joiner.drain(take);
  return out;
}

// Addresses, then the ports behind the packet's own IPv4 header; none for what the system drops.
std::optional<Bytes> flow_of(const Bytes& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || p.size() < ihl + 4) return std::nullopt;
  Bytes key(p.begin() + 12, p.begin() + 20);
  key.insert(key.end(), p.begin() + static_cast<std::ptrdiff_t>(ihl),
             p.begin() + static_cast<std::ptrdiff_t>(ihl + 4));
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool udp = (data[0] & 1) != 0;
  const bool list_mode = (data[0] & 2) != 0;
  const auto segment_size = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
  const std::span<const std::uint8_t> rest(data + 3, size - 3);

  if (!list_mode) {
    const Segmentation s{udp ? SegmentKind::UdpV4 : SegmentKind::TcpV4, segment_size};
    const auto segments = cut(rest, s);
    for (const Bytes& seg : segments) {
      if (seg.size() > 60 + 60 + std::size_t{segment_size}) __builtin_trap();
      if (((seg[2] << 8) | seg[3]) != static_cast<int>(seg.size())) __builtin_trap();
      if (!checksums_valid(seg, udp ? 17 : 6)) __builtin_trap();
    }
    if (!udp && through_joiner(segments) != segments) __builtin_trap();
    return 0;
  }

  std::vector<Bytes> packets;
  for (std::size_t at = 0; at + 2 <= rest.size();) {
    const std::size_t n = std::size_t{rest[at]} << 8 | rest[at + 1];
    at += 2;
    const std::size_t take = std::min(n, rest.size() - at);
    packets.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(at),
                         rest.begin() + static_cast<std::ptrdiff_t>(at + take));
    at += take;
  }
  const auto out =
      segment_size == 0 ? through_joiner(packets) : through_joiner(packets, segment_size);
  if (out.size() != packets.size()) __builtin_trap();
  std::map<std::optional<Bytes>, std::vector<Bytes>> in_flows, out_flows;
  for (const Bytes& p : packets) in_flows[flow_of(p)].push_back(p);
  for (const Bytes& p : out) out_flows[flow_of(p)].push_back(p);
  std::sort(in_flows[std::nullopt].begin(), in_flows[std::nullopt].end());
  std::sort(out_flows[std::nullopt].begin(), out_flows[std::nullopt].end());
  if (in_flows != out_flows) __builtin_trap();
  return 0;
}
