#pragma once
// The receiving side of segmentation offload: TCP segments of one flow that arrive one after the
// other are joined into one large packet, which the system takes whole and treats exactly as
// those segments (its own receive offload joins them the same way). One write then carries what
// took one write per segment.
//
// Only what cutting the large packet again gives back byte for byte is joined, and only what the
// kernel's own receive coalescing would join:
//   - IPv4 without options, not a fragment; TCP with ACK and at most PSH besides, with payload;
//   - valid IPv4 and TCP checksums: the joined packet's checksum is left for the system to
//     finish, so a damaged segment must not hide in it;
//   - the same addresses, ports, TOS, TTL, flags, acknowledgement number, window, urgent
//     pointer and options;
//   - sequence numbers following on, the identification counting up by one;
//   - every segment as long as the first but the last, which may be shorter; PSH only on the last;
//   - at most 65,535 bytes in all.
// Every other packet passes through as it is. Packets keep their order within a flow; between
// flows a joined packet goes out where its first segment was.
//
//   Coalescer c;
//   if (!c.add(packet)) { c.drain(write); c.add(packet) || write_alone(packet); }
//   ...
//   c.drain([](std::span<const std::span<const std::uint8_t>> pieces, Segmentation s) { ... });

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "packet/segment_offload.hpp"

namespace lyr::packet {

class Coalescer {
 public:
  // A joined packet comes in at most this many pieces (adjacent ones are one piece).
  static constexpr std::size_t kMaxPieces = 64;

  struct Limits {
    // Packets are copied here until drained: one joined packet of the largest size (64 KiB)
    // and a few more.
    std::size_t arena_bytes = 68 * 1024;
    std::size_t packets = 64;
  };

  Coalescer() : Coalescer(Limits{}) {}
  explicit Coalescer(Limits limits);

  // Copies the packet in, joined to its flow's last packet when it may be. False when there is
  // no room: drain, then add again (a packet larger than the whole room never fits).
  bool add(std::span<const std::uint8_t> packet);
  bool empty() const { return groups_.empty(); }

  // Hands every packet held to `write(pieces, segmentation)` in order and holds nothing after.
  // A joined packet comes in pieces (its first segment whole, then the others' payloads) with
  // its TCP segmentation; its IPv4 total length and checksum are those of the whole, PSH is set
  // when the last segment had it, and its TCP checksum field holds only the pseudo header's sum
  // (to be finished by whoever cuts it). Any other packet comes as one piece, SegmentKind::None.
  template <class Write>
  void drain(Write&& write) {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const Segmentation segmentation = finish(groups_[g]);
      scratch_.clear();
      for (auto p = groups_[g].first_piece; p != kNoPiece; p = pieces_[p].next) {
        scratch_.emplace_back(arena_.data() + pieces_[p].offset, pieces_[p].len);
      }
      write(std::span<const std::span<const std::uint8_t>>(scratch_), segmentation);
    }
    clear();
  }

 private:
  static constexpr std::uint32_t kNoPiece = 0xFFFFFFFF;

  struct Piece {
    std::uint32_t offset;
    std::uint32_t len;
    std::uint32_t next;
  };
  struct Group {
    std::uint32_t head;          // arena offset of the first segment, whole
    std::uint32_t total;         // bytes of the joined packet so far
    std::uint16_t segment_size;  // payload of the first segment; 0: passes alone
    std::uint16_t count;
    std::uint16_t piece_count;
    std::uint32_t next_seq;
    bool psh;   // the last segment had PSH: nothing may follow
    bool tail;  // the last segment was shorter: nothing may follow
    std::uint32_t first_piece;
    std::uint32_t last_piece;
  };

  bool join(Group& group, std::span<const std::uint8_t> packet);
  bool start_group(std::span<const std::uint8_t> packet, bool candidate);
  std::uint32_t copy_in(std::span<const std::uint8_t> bytes);
  Segmentation finish(const Group& group);
  void clear();

  Limits limits_;
  std::vector<std::uint8_t> arena_;  // made on the first add
  std::size_t used_ = 0;
  std::vector<Group> groups_;
  std::vector<Piece> pieces_;
  std::vector<std::span<const std::uint8_t>> scratch_;
};

// Whether the packet is a TCP segment the coalescer may join (see above), checksums included.
bool is_joinable_tcp(std::span<const std::uint8_t> packet);

}  // namespace lyr::packet
