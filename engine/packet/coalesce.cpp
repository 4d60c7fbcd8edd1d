/*
 * Joins consecutive TCP segments of one flow into larger IPv4 packets that can be cut apart again.
 * add offers a joinable packet to its flow's newest group through join; a refused packet, or one
 * of another kind, opens a group through start_group. All bytes live in one arena: a group holds
 * its first packet whole and only the payloads of later ones, as pieces linked by index. finish
 * patches the first header for the joined length. clear then empties the arena for the next batch,
 * which voids all earlier offsets.
 */
#include "packet/coalesce.hpp"

#include <cstring>

#include "packet/checksum.hpp"
#include "packet/ip_protocol.hpp"
#include "protocol/big_endian.hpp"

namespace lyr::packet {

namespace {

constexpr std::size_t kIpHeaderLen = 20;
constexpr auto kTcp = static_cast<std::uint8_t>(ipv4::protocol::Protocol::Tcp);
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::size_t kMaxTotal = 0xFFFF;

std::size_t tcp_header_len(const std::uint8_t* ip) {
  // The high four bits count 32-bit words: 0x50 gives 20 bytes, 0x80 gives 32.
  return std::size_t{ip[kIpHeaderLen + 12]} / 16 * 4;
}

std::size_t tcp_payload_len(std::span<const std::uint8_t> packet) {
  return packet.size() - kIpHeaderLen - tcp_header_len(packet.data());
}

// Addresses and ports: the joinable `packet` belongs to the flow of `held`, any packet held. The
// ports of `held` are found behind its own IPv4 options; a packet too short to carry them (or not
// IPv4) belongs to no flow.
bool same_flow(std::span<const std::uint8_t> held, const std::uint8_t* packet) {
  if (held.size() < kIpHeaderLen || (held[0] >> 4) != 4) return false;
  const std::size_t ip_header_len = std::size_t{held[0] & 0x0Fu} * 4;
  if (ip_header_len < kIpHeaderLen || held.size() < ip_header_len + 4) return false;
  // The protocol isn't compared, so a held UDP packet with equal addresses and ports matches too.
  // That only ends the search in add, since its group has segment_size 0.
  return std::memcmp(held.data() + 12, packet + 12, 8) == 0 &&
         std::memcmp(held.data() + ip_header_len, packet + kIpHeaderLen, 4) == 0;
}

// Everything but length, identification, checksums, sequence number and PSH is the same: the
// headers of the segments cut from a joined packet are all the first one's.
bool same_headers(const std::uint8_t* a, const std::uint8_t* b) {
  const std::size_t tcp_len = tcp_header_len(a);
  if (tcp_len != tcp_header_len(b)) return false;
  // Type of service, fragment bits and offset, and time to live.
  if (a[1] != b[1] || a[6] != b[6] || a[7] != b[7] || a[8] != b[8]) return false;
  const std::uint8_t* ta = a + kIpHeaderLen;
  const std::uint8_t* tb = b + kIpHeaderLen;
  return std::memcmp(ta + 8, tb + 8, 5) == 0 &&             // acknowledgement, offset, reserved
         (ta[13] & ~kPsh) == (tb[13] & ~kPsh) &&            // flags but PSH
         std::memcmp(ta + 14, tb + 14, 2) == 0 &&           // window
         std::memcmp(ta + 18, tb + 18, 2) == 0 &&           // urgent pointer
         std::memcmp(ta + 20, tb + 20, tcp_len - 20) == 0;  // options
}

}  // namespace

bool is_joinable_tcp(std::span<const std::uint8_t> packet) {
  const std::size_t n = packet.size();
  const std::uint8_t* p = packet.data();
  // 0x45 means IPv4 without options; the fixed offsets used for joinable packets depend on it.
  if (n < kIpHeaderLen + 20 || p[0] != 0x45 || p[9] != kTcp) return false;
  // The mask covers the more-fragments bit and the fragment offset; a set don't-fragment bit
  // passes.
  if (load_be16(p + 2) != n || (load_be16(p + 6) & 0x3FFF) != 0) return false;
  const std::size_t tcp_len = tcp_header_len(p);
  if (tcp_len < 20 || kIpHeaderLen + tcp_len >= n) return false;  // no payload: nothing to join
  const std::uint8_t flags = p[kIpHeaderLen + 13];
  // Segments with SYN, FIN, RST or another flag keep their own headers and are not joined.
  if (flags != kAck && flags != (kAck | kPsh)) return false;
  // Bytes that include a correct checksum sum to 0xFFFF. Joining replaces the checksums, so a
  // damaged packet must be kept out here or its damage would no longer show.
  if (ones_sum(packet.first(kIpHeaderLen)) != 0xFFFF) return false;
  const auto tcp_bytes = static_cast<std::uint16_t>(n - kIpHeaderLen);
  return ones_sum(packet.subspan(kIpHeaderLen),
                  pseudo_header_sum(p + 12, p + 16, kTcp, tcp_bytes)) == 0xFFFF;
}

Coalescer::Coalescer(Limits limits) : limits_(limits) {
  // The capacity of pieces_ also serves as a limit: join and start_group refuse a new piece once
  // it is reached, so the vector doesn't grow while packets are added.
  groups_.reserve(limits_.packets);
  pieces_.reserve(limits_.packets * 4);
  scratch_.reserve(limits_.packets * 4);
}

bool Coalescer::add(std::span<const std::uint8_t> packet) {
  if (arena_.empty()) arena_.resize(limits_.arena_bytes);
  const bool candidate = is_joinable_tcp(packet);
  if (candidate) {
    // Only the flow's last packet may be joined: that keeps the flow's order.
    for (std::size_t g = groups_.size(); g-- > 0;) {
      Group& group = groups_[g];
      const std::span<const std::uint8_t> head(arena_.data() + group.head,
                                               pieces_[group.first_piece].len);
      if (!same_flow(head, packet.data())) continue;
      // A segment_size of 0 marks a group whose packet isn't joinable, such as a FIN. It still
      // ends the search, so data behind it can't slip into an older group. All checks in join come
      // before its first change, so after a refusal the packet can still start a group.
      if (group.segment_size != 0 && join(group, packet)) return true;
      break;
    }
  }
  return start_group(packet, candidate);
}

bool Coalescer::join(Group& group, std::span<const std::uint8_t> packet) {
  const std::uint8_t* head = arena_.data() + group.head;
  const std::uint8_t* p = packet.data();
  const std::size_t payload = tcp_payload_len(packet);
  // Only the last segment may be shorter, as cutting works with one size: at 1400, payloads of
  // 1400 and 600 may follow, but the 600 sets tail and closes the group. PSH closes it too.
  if (group.psh || group.tail || payload > group.segment_size) return false;
  if (group.total + payload > kMaxTotal || group.count == 0xFFFF) return false;
  if (!same_headers(head, p)) return false;
  // Identifications must rise by one per segment, modulo 65536: after a head with 0xFFFF the
  // second packet needs 0.
  if (load_be16(p + 4) != static_cast<std::uint16_t>(load_be16(head + 4) + group.count)) {
    return false;
  }
  if (load_be32(p + kIpHeaderLen + 4) != group.next_seq) return false;
  if (used_ + payload > arena_.size()) return false;
  // If the group's last piece ends where the arena is filled, the payload lands right behind it
  // and the piece just grows. Bytes of another group in between call for a new linked piece.
  const bool extends = pieces_[group.last_piece].offset + pieces_[group.last_piece].len == used_;
  if (!extends && (pieces_.size() == pieces_.capacity() || group.piece_count == kMaxPieces)) {
    return false;
  }

  const std::uint32_t at = copy_in(packet.last(payload));
  if (extends) {
    pieces_[group.last_piece].len += static_cast<std::uint32_t>(payload);
  } else {
    pieces_.push_back({at, static_cast<std::uint32_t>(payload), kNoPiece});
    pieces_[group.last_piece].next = static_cast<std::uint32_t>(pieces_.size() - 1);
    group.last_piece = static_cast<std::uint32_t>(pieces_.size() - 1);
    group.piece_count++;
  }
  group.total += static_cast<std::uint32_t>(payload);
  group.count++;
  group.next_seq += static_cast<std::uint32_t>(payload);
  // Remembered here because the copied payload leaves its header behind; finish puts the flag on
  // the joined packet.
  group.psh = (p[kIpHeaderLen + 13] & kPsh) != 0;
  group.tail = payload < group.segment_size;
  return true;
}

bool Coalescer::start_group(std::span<const std::uint8_t> packet, bool candidate) {
  // A false result leaves everything as it was: the packet has not been taken. used_ never exceeds
  // the arena size, so the subtraction can't wrap.
  if (groups_.size() == limits_.packets || pieces_.size() == pieces_.capacity() ||
      packet.size() > arena_.size() - used_) {
    return false;
  }
  const std::uint32_t head = copy_in(packet);
  pieces_.push_back({head, static_cast<std::uint32_t>(packet.size()), kNoPiece});
  const auto piece = static_cast<std::uint32_t>(pieces_.size() - 1);
  Group group{head, static_cast<std::uint32_t>(packet.size()), 0, 1, 1, 0, false, false, piece,
              piece};
  if (candidate) {
    const std::size_t payload = tcp_payload_len(packet);
    // Fits 16 bits, because is_joinable_tcp has matched the packet size with the total length
    // field.
    group.segment_size = static_cast<std::uint16_t>(payload);
    group.next_seq =
        load_be32(packet.data() + kIpHeaderLen + 4) + static_cast<std::uint32_t>(payload);
    group.psh = (packet[kIpHeaderLen + 13] & kPsh) != 0;
  }
  groups_.push_back(group);
  return true;
}

std::uint32_t Coalescer::copy_in(std::span<const std::uint8_t> bytes) {
  const auto at = static_cast<std::uint32_t>(used_);
  if (bytes.empty()) return at;  // an empty span may have no address at all
  std::memcpy(arena_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return at;
}

Segmentation Coalescer::finish(const Group& group) {
  // A lone packet goes out byte for byte as it came, with no segmentation.
  if (group.count < 2) return {};
  std::uint8_t* head = arena_.data() + group.head;
  store_be16(head + 2, static_cast<std::uint16_t>(group.total));
  // The old checksum must not be part of the new sum.
  store_be16(head + 10, 0);
  store_be16(head + 10, static_cast<std::uint16_t>(~ones_sum({head, kIpHeaderLen})));
  std::uint8_t* tcp = head + kIpHeaderLen;
  if (group.psh) tcp[13] |= kPsh;
  // The field gets only the pseudo header's sum, not complemented and without the TCP bytes, so
  // completing the checksum is left to whoever cuts the packet. The length is that of the joined
  // segment: a total of 2852 gives 2832.
  store_be16(tcp + 16, pseudo_header_sum(head + 12, head + 16, kTcp,
                                         static_cast<std::uint16_t>(group.total - kIpHeaderLen)));
  return {SegmentKind::TcpV4, group.segment_size};
}

void Coalescer::clear() {
  // The arena keeps its size, so the next add doesn't allocate it again.
  used_ = 0;
  groups_.clear();
  pieces_.clear();
}

}  // namespace lyr::packet
