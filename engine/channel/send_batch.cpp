#include "channel/send_batch.hpp"

#include <cstring>
#include <utility>

#include "channel/context.hpp"
#include "channel/datagram_io.hpp"

namespace lyr::channel {

namespace {
thread_local SendBatch* t_open = nullptr;
}  // namespace

// A batch lasts one read of the TUN device, often a read of one packet: its room and lists stay
// with the thread between batches instead of being made again for every read.
struct SendBatch::Storage {
  std::vector<std::uint8_t> room;
  std::vector<Datagram> datagrams;
  std::vector<Group> groups;
};

namespace {
thread_local SendBatch::Storage t_storage;
}  // namespace

SendBatch::SendBatch(std::function<void(const Error&)> on_failure)
    : outermost_(t_open == nullptr), on_failure_(std::move(on_failure)) {
  if (!outermost_) return;
  t_open = this;
  room_ = std::move(t_storage.room);
  datagrams_ = std::move(t_storage.datagrams);
  groups_ = std::move(t_storage.groups);
}

SendBatch::~SendBatch() {
  if (!outermost_) return;
  flush();
  t_open = nullptr;
  t_storage.room = std::move(room_);
  t_storage.datagrams = std::move(datagrams_);
  t_storage.groups = std::move(groups_);
}

SendBatch* SendBatch::current() {
  return t_open;
}

bool SendBatch::hold(const ContextInner& context, const RouteKey& key,
                     std::span<const std::uint8_t> packet, Ipv4Addr peer, const SocketAddr& server,
                     bool relay) {
  if (room_.empty()) {
    room_.resize(kRoom);
    datagrams_.reserve(kMaxDatagrams);
    groups_.reserve(kMaxDatagrams);
  }
  if (packet.empty() || packet.size() > kMaxSegmentedBytes) return false;
  if (packet.size() > room_.size() - used_ || datagrams_.size() == kMaxDatagrams) flush();
  if (packet.size() > room_.size() - used_) return false;

  const auto offset = static_cast<std::uint32_t>(used_);
  std::memcpy(room_.data() + used_, packet.data(), packet.size());
  used_ += packet.size();
  datagrams_.push_back({offset, static_cast<std::uint32_t>(packet.size()), peer, relay, server});

  // Only the last group may grow: its datagrams then lie one after the other in the room.
  Group* last = groups_.empty() ? nullptr : &groups_.back();
  if (last != nullptr && last->context == &context && last->key == key && !last->closed &&
      packet.size() <= last->segment_size && last->count < kMaxSegments &&
      last->bytes + packet.size() <= kMaxSegmentedBytes) {
    last->count++;
    last->bytes += packet.size();
    last->closed = packet.size() < last->segment_size;
    return true;
  }
  groups_.push_back({&context, key, datagrams_.size() - 1, 1, packet.size(), packet.size(), false});
  return true;
}

void SendBatch::flush() {
  if (groups_.empty()) return;
  // What the sends below do (a relay, a retry) goes out at once, not into this batch again.
  SendBatch* open = std::exchange(t_open, nullptr);
  for (const Group& group : groups_) send_group(group);
  groups_.clear();
  datagrams_.clear();
  used_ = 0;
  t_open = open;
}

void SendBatch::send_group(const Group& group) {
  const ContextInner& context = *group.context;
  const auto packet_of = [&](const Datagram& d) {
    return std::span<const std::uint8_t>(room_.data() + d.offset, d.len);
  };
  const auto each = [&](auto&& f) {
    for (std::size_t i = group.first; i < group.first + group.count; ++i) f(datagrams_[i]);
  };
  if (group.count == 1) {
    const Datagram& d = datagrams_[group.first];
    return report(context.finish_held(packet_of(d), group.key, d.peer, d.server, d.relay));
  }
  const std::span<const std::uint8_t> all(room_.data() + datagrams_[group.first].offset,
                                          group.bytes);
  auto sent = context.send_segmented_by_key(all, group.segment_size, group.key);
  if (sent) return each([&](const Datagram& d) { context.count_sent(packet_of(d)); });
  if (sent.error().kind() == ErrorKind::Unsupported) {
    // Not cut here: each on its own, as its first try.
    return each([&](const Datagram& d) {
      report(context.finish_held(packet_of(d), group.key, d.peer, d.server, d.relay));
    });
  }
  each([&](const Datagram& d) {
    report(context.after_failed_try(packet_of(d), d.peer, d.server, d.relay, sent.error()));
  });
}

void SendBatch::report(const Status& status) const {
  if (!status && on_failure_) on_failure_(status.error());
}

}  // namespace lyr::channel
