/*
 * Cuts one large IPv4 TCP or UDP packet into sendable segments, and finishes checksums left
 * partial. SegmentPlan::new_ checks the headers once and records their lengths and the segment
 * count; write then rebuilds a segment from the plan alone, so segments can be written in any
 * order or more than once. The plan keeps a view of the packet, not a copy, so those bytes must
 * stay alive and unchanged while it is used.
 */
#include "packet/segment_offload.hpp"

#include <algorithm>
#include <cstring>

#include "packet/checksum.hpp"
#include "packet/ip_protocol.hpp"
#include "protocol/big_endian.hpp"

namespace lyr::packet {

namespace {

constexpr auto kTcp = static_cast<std::uint8_t>(ipv4::protocol::Protocol::Tcp);
constexpr auto kUdp = static_cast<std::uint8_t>(ipv4::protocol::Protocol::Udp);
constexpr std::size_t kUdpHeaderLen = 8;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;

Error refused(const char* why) {
  return Error::invalid_data(std::string("segmentation: ") + why);
}

}  // namespace

Result<SegmentPlan> SegmentPlan::new_(std::span<const std::uint8_t> packet,
                                      Segmentation segmentation) {
  const std::size_t n = packet.size();
  if (n < 20 || (packet[0] >> 4) != 4) return refused("not an IPv4 packet");
  const std::size_t ip_header_len = std::size_t{packet[0] & 0x0Fu} * 4;
  if (ip_header_len < 20 || ip_header_len > n) return refused("IPv4 header length");
  if (load_be16(packet.data() + 2) != n) return refused("total length is not the bytes read");
  // The mask covers the more-fragments bit and the 13-bit offset, so a packet with don't-fragment
  // (0x4000) set still passes.
  if ((load_be16(packet.data() + 6) & 0x3FFF) != 0) return refused("a fragment");
  if (segmentation.segment_size == 0) return refused("segment size 0");

  std::size_t transport_len = 0;
  switch (segmentation.kind) {
    case SegmentKind::TcpV4:
      if (packet[9] != kTcp) return refused("not TCP");
      if (n < ip_header_len + 20) return refused("TCP header");
      // The upper four bits count 32-bit words: 0x50 gives 5 * 4 = 20 bytes.
      transport_len = std::size_t{packet[ip_header_len + 12]} / 16 * 4;
      if (transport_len < 20 || ip_header_len + transport_len > n) return refused("TCP header");
      break;
    case SegmentKind::UdpV4:
      if (packet[9] != kUdp) return refused("not UDP");
      transport_len = kUdpHeaderLen;
      if (ip_header_len + transport_len > n) return refused("UDP header");
      break;
    case SegmentKind::None:
      return refused("no segmentation");
  }
  const std::size_t payload = n - ip_header_len - transport_len;
  if (payload == 0) return refused("no payload");

  SegmentPlan plan;
  plan.packet_ = packet;
  plan.kind_ = segmentation.kind;
  plan.ip_header_len_ = ip_header_len;
  plan.header_len_ = ip_header_len + transport_len;
  plan.segment_size_ = segmentation.segment_size;
  // Rounds up so a short remainder gets its own segment: 3000 payload bytes at 1460 give 4459 /
  // 1460 = 3, carrying 1460, 1460 and 80 bytes.
  plan.count_ = (payload + plan.segment_size_ - 1) / plan.segment_size_;
  return plan;
}

// Needs i < count(): past the last segment the unsigned subtraction would wrap. write checks this
// before calling.
std::size_t SegmentPlan::length(std::size_t i) const {
  const std::size_t payload = packet_.size() - header_len_;
  return header_len_ + std::min(segment_size_, payload - i * segment_size_);
}

Result<std::size_t> SegmentPlan::write(std::size_t i, std::span<std::uint8_t> out) const {
  if (i >= count_) return Error("segment past the last", ErrorKind::InvalidInput);
  const std::size_t len = length(i);
  if (out.size() < len) return Error("segment does not fit", ErrorKind::InvalidInput);
  std::uint8_t* o = out.data();
  std::memcpy(o, packet_.data(), header_len_);
  std::memcpy(o + header_len_, packet_.data() + header_len_ + i * segment_size_, len - header_len_);

  // IPv4: this segment's length, the identification counting up, the header checksum.
  store_be16(o + 2, static_cast<std::uint16_t>(len));
  // The copied header holds the first identification, so adding i is enough; the cast lets it wrap
  // from 65535 to 0.
  store_be16(o + 4, static_cast<std::uint16_t>(load_be16(o + 4) + i));
  store_be16(o + 10, 0);
  store_be16(o + 10, static_cast<std::uint16_t>(~ones_sum({o, ip_header_len_})));

  std::uint8_t* t = o + ip_header_len_;
  const auto transport_len = static_cast<std::uint16_t>(len - ip_header_len_);
  if (kind_ == SegmentKind::TcpV4) {
    store_be32(t + 4, load_be32(t + 4) + static_cast<std::uint32_t>(i * segment_size_));
    // The flags were copied from the large packet, so each segment drops those that belong to
    // another: of three segments, 0 and 1 lose FIN and PSH, 1 and 2 lose CWR.
    if (i + 1 < count_) t[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    if (i > 0) t[13] &= static_cast<std::uint8_t>(~kTcpCwr);
    // The copied checksum must be zeroed first, or it would be counted in the new sum.
    store_be16(t + 16, 0);
    const std::uint16_t sum =
        ones_sum({t, transport_len}, pseudo_header_sum(o + 12, o + 16, kTcp, transport_len));
    store_be16(t + 16, static_cast<std::uint16_t>(~sum));
  } else {
    store_be16(t + 4, transport_len);
    store_be16(t + 6, 0);
    const std::uint16_t sum =
        ones_sum({t, transport_len}, pseudo_header_sum(o + 12, o + 16, kUdp, transport_len));
    // In UDP over IPv4 a checksum field of 0 means none was computed, hence the different ending
    // from TCP.
    store_be16(t + 6, finish_checksum(sum));
  }
  return len;
}

Status complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
  // Each comparison makes the next subtraction valid, so large values of start or offset cannot
  // wrap around.
  if (start > packet.size() || offset > packet.size() - start ||
      packet.size() - start - offset < 2) {
    return refused("checksum outside the packet");
  }
  // The field is not zeroed here: the pseudo header's sum it holds has to enter the total.
  const std::uint16_t sum = ones_sum(packet.subspan(start));
  store_be16(packet.data() + start + offset, finish_checksum(sum));
  return {};
}

}  // namespace lyr::packet
