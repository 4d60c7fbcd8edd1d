#pragma once
// Segmentation offload: the system hands over a large TCP or UDP packet whole instead of the
// MTU-sized packets it would otherwise have sent one by one (and takes such a packet back, cutting
// it itself). The engine still handles every packet on its own, so it cuts a large packet into
// exactly the packets the kernel's own segmentation makes: IPv4 total length, identification
// counting up from the first, header checksum; TCP sequence numbers stepping by the segment size,
// FIN and PSH only on the last segment and CWR only on the first; UDP length; the TCP or UDP
// checksum in full (a UDP checksum of 0 goes out as 0xFFFF, a TCP one as it is).
//
//   LYR_TRY_ASSIGN(const SegmentPlan plan, SegmentPlan::new_(packet, segmentation));
//   for (std::size_t i = 0; i < plan.count(); ++i) {
//     LYR_TRY_ASSIGN(const std::size_t len, plan.write(i, out));   // out[0, len) is segment i
//   }

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/result.hpp"

namespace lyr::packet {

enum class SegmentKind : std::uint8_t { None, TcpV4, UdpV4 };

// How a large packet is to be cut.
struct Segmentation {
  SegmentKind kind = SegmentKind::None;
  // Payload bytes of every segment but the last, which may be shorter.
  std::uint16_t segment_size = 0;
};

// The segments of one large IPv4 TCP or UDP packet. Refuses what the system never hands over:
// a fragment, a header that does not fit, a total length other than the bytes, another protocol,
// no payload or a segment size of 0.
class SegmentPlan {
 public:
  static Result<SegmentPlan> new_(std::span<const std::uint8_t> packet, Segmentation segmentation);

  std::size_t count() const { return count_; }
  // The length of segment i, headers included.
  std::size_t length(std::size_t i) const;
  // Writes segment i (i < count()) to the front of `out`; its length. Fails when it does not fit.
  Result<std::size_t> write(std::size_t i, std::span<std::uint8_t> out) const;

 private:
  SegmentPlan() = default;

  std::span<const std::uint8_t> packet_;
  SegmentKind kind_ = SegmentKind::None;
  std::size_t ip_header_len_ = 0;
  std::size_t header_len_ = 0;  // IP and transport header
  std::size_t segment_size_ = 0;
  std::size_t count_ = 0;
};

// Completes a transport checksum the system left partial: the field at start + offset holds the
// pseudo header's sum, the bytes from `start` to the end are still to be added. As the kernel
// does it in software: the one's complement of the sum, 0 sent as 0xFFFF.
Status complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset);

}  // namespace lyr::packet
