#pragma once
// The write queue of one TCP connection: 100 packets, each copied into an owned buffer. Any
// thread may send; the connection's writer task takes them in order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "channel/async_queue.hpp"
#include "util/result.hpp"

namespace lyr::channel {

using PacketQueue = AsyncQueueState<std::vector<std::uint8_t>>;

class PacketSender {
 public:
  static constexpr std::size_t kCapacity = 100;

  // A new queue and its first sender; the state is what the writer task consumes.
  static Result<std::pair<PacketSender, std::shared_ptr<PacketQueue>>> new_();

  explicit PacketSender(std::shared_ptr<PacketQueue> queue) : sender_(std::move(queue)) {}

  // Copies the packet into the queue without waiting. Full: WouldBlock "通道已满，发生丢包";
  // writer gone: ConnectionRefused "通道关闭，发生丢包".
  Status try_send(std::span<const std::uint8_t> packet) const;

  bool same_queue(const PacketSender& other) const { return sender_.same_queue(other.sender_); }

 private:
  QueueSender<std::vector<std::uint8_t>> sender_;
};

}  // namespace lyr::channel
