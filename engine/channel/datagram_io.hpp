#pragma once
// Datagrams in batches: several per system call, and datagrams the system joins on receipt and
// cuts on sending (UDP segmentation offload) where it has that. The body for each system is in
// platform/<os>/engine_os/; without the joining and cutting every datagram is received and sent
// on its own, and nothing else changes.
//
//   DatagramReceiver receiver(8);
//   LYR_TRY(enable_receive_joining(fd));              // best effort: false where unsupported
//   LYR_TRY_ASSIGN(std::size_t n, receiver.receive(fd));
//   for (std::size_t i = 0; i < n; ++i) {
//     receiver.for_each_datagram(i, [&](std::span<std::uint8_t> datagram) { ... });
//   }

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace lyr::channel {

// Receive buffers and message headers for batches of up to `batch` messages of 64 KiB each
// (a message is one datagram, or several the system joined). One per receiving thread.
class DatagramReceiver {
 public:
  static constexpr std::size_t kBufferLen = 65536;

  explicit DatagramReceiver(std::size_t batch);
  ~DatagramReceiver();
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  std::size_t batch() const { return batch_; }

  // Takes what is waiting on the non-blocking `fd`, up to `most` messages (at most the batch
  // size), without waiting: the number of messages; errors come with their errno (would-block
  // when nothing is waiting).
  Result<std::size_t> receive(int fd, std::size_t most);

  // Message i of the last receive: the sender (none for an address family we do not know) and
  // its bytes.
  std::optional<SocketAddr> sender(std::size_t i) const;
  std::span<std::uint8_t> bytes(std::size_t i);
  // The size of the datagrams the system joined into message i (the last may be shorter), or 0
  // when it holds one datagram.
  std::size_t segment_size(std::size_t i) const;

  // Hands every datagram of message i to `each`, in order, each in its own part of the buffer.
  template <class Each>
  void for_each_datagram(std::size_t i, Each&& each) {
    const std::span<std::uint8_t> all = bytes(i);
    const std::size_t size = segment_size(i);
    if (size == 0 || size >= all.size()) return each(all);
    for (std::size_t at = 0; at < all.size(); at += size) {
      each(all.subspan(at, std::min(size, all.size() - at)));
    }
  }

 private:
  struct Os;
  std::size_t batch_;
  std::vector<std::uint8_t> buffers_;
  std::unique_ptr<Os> os_;
};

// Asks the system to join the datagrams of one sender that arrive together into one message
// (UDP GRO). False where it does not; a socket error comes back as one.
Result<bool> enable_receive_joining(int fd);

// Sends `bytes` to `to` as datagrams of `segment_size` bytes (the last may be shorter), in one
// call (UDP GSO); with `segment_size` 0 or at least the bytes, as one datagram. The bytes sent.
// Where the system cannot cut (or refused to before), fails with kind Unsupported before
// sending anything; other failures as the send of a datagram.
Result<std::size_t> send_segmented(int fd, std::span<const std::uint8_t> bytes,
                                   std::size_t segment_size, const SocketAddr& to);
// What one segmented send may carry at most: datagrams, and bytes together.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxSegmentedBytes = 65487;

}  // namespace lyr::channel
