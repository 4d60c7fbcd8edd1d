#pragma once
// Requests for outgoing TCP connections, queued for the TCP channel's connect loop. Cheap to
// copy; the calls never wait: a full queue, or one nobody serves any more, drops the request with
// a warn line.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "channel/async_queue.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace lyr::channel {

struct TcpConnectRequest {
  std::vector<std::uint8_t> first_packet;
  // None: leave from the listener's port. 0: any free port.
  std::optional<std::uint16_t> local_port;
  SocketAddr addr;
};

using ConnectQueue = AsyncQueueState<TcpConnectRequest>;

class ConnectUtil {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The util and the queue the connect loop serves.
  static Result<std::pair<ConnectUtil, std::shared_ptr<ConnectQueue>>> new_();

  // From the listener's own port (the server link).
  void try_connect_tcp(std::span<const std::uint8_t> first_packet, const SocketAddr& addr) const;
  // From any free port (punching).
  void try_connect_tcp_punch(std::span<const std::uint8_t> first_packet,
                             const SocketAddr& addr) const;

 private:
  explicit ConnectUtil(std::shared_ptr<ConnectQueue> queue) : tcp_(std::move(queue)) {}
  void try_connect(std::span<const std::uint8_t> first_packet, std::optional<std::uint16_t> port,
                   const SocketAddr& addr) const;

  QueueSender<TcpConnectRequest> tcp_;
};

}  // namespace lyr::channel
