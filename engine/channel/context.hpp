#pragma once
// The transport state every engine thread shares, and every way of putting a finished overlay
// packet on the wire: on a named path, to the server, to a peer by the route table with relay
// fallback, and from every socket at once for hole punching.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "channel/accept_notify.hpp"
#include "channel/packet_sender.hpp"
#include "channel/route_table.hpp"
#include "channel/traffic_meter.hpp"
#include "protocol/net_packet.hpp"
#include "protocol/protocol.hpp"
#include "util/bounded_queue.hpp"
#include "util/result.hpp"
#include "util/socket.hpp"
#include "util/socket_addr.hpp"
#include "util/unique_fd.hpp"

namespace lyr::channel {

// One hand-over to the sub UDP listener: a new symmetric socket set, or none (back to cone).
using SocketHandOver = std::optional<std::vector<UniqueFd>>;
using HandOverQueue = BoundedQueue<SocketHandOver>;

// The sending side of the hand-over queue together with the sub listener's notifier.
class AcceptSocketSender {
 public:
  static constexpr std::size_t kCapacity = 64;

  AcceptSocketSender(std::shared_ptr<HandOverQueue> queue, AcceptNotify notify)
      : queue_(std::move(queue)), notify_(std::move(notify)) {}

  // Queues the message without waiting, marks a hand-over as pending and wakes the listener.
  // A refused message's sockets are closed: full queue WouldBlock, listener gone Io.
  Status try_add_socket(SocketHandOver sockets) const;

  const AcceptNotify& notify() const { return notify_; }

 private:
  std::shared_ptr<HandOverQueue> queue_;
  AcceptNotify notify_;
};

// 64-bit FNV-1a over protocol, index and address: cheap and unkeyed, the keys come from our own
// sockets.
struct RouteKeyFnv1aHash {
  std::size_t operator()(const RouteKey& key) const noexcept;
};

struct ContextConfig {
  UseChannelType use_channel_type = UseChannelType::All;
  bool first_latency = false;
  ConnectProtocol server_protocol = ConnectProtocol::UDP;
  // Share of peer-bound packets dropped on purpose (0..1); none = off.
  std::optional<double> packet_loss = std::nullopt;
  // Pause before every peer-bound send, milliseconds; 0 = none.
  std::uint32_t packet_delay = 0;
  std::optional<TrafficMeterMultiAddress> up_meter = std::nullopt;
  std::optional<TrafficMeterMultiAddress> down_meter = std::nullopt;
  LocalInterface default_interface = {};
};

// The loss knob in parts per million: fraction × 1,000,000, saturating, capped at 1,000,000.
std::uint32_t packet_loss_rate_ppm(std::optional<double> fraction);

class ContextInner {
 public:
  static constexpr std::size_t kSymmetricSocketCount = 84;
  static constexpr std::uint32_t kLossScale = 1'000'000;
  static constexpr int kRouteTries = 10;

  ContextInner(std::vector<UniqueFd> main_sockets, std::size_t ipv4_socket_count,
               ContextConfig config);
  ContextInner(const ContextInner&) = delete;
  ContextInner& operator=(const ContextInner&) = delete;

  // Sends on the path the key names (TCP keys go to send_tcp).
  Status send_by_key(std::span<const std::uint8_t> packet, const RouteKey& key) const;
  // Sends to the server over the server link.
  Status send_default(std::span<const std::uint8_t> packet, const SocketAddr& server) const;
  // One datagram from main socket `index`; the byte count.
  Result<std::size_t> send_main_udp(std::size_t index, std::span<const std::uint8_t> packet,
                                    const SocketAddr& addr) const;
  // Queues the packet on the TCP connection of the key.
  Status send_tcp(std::span<const std::uint8_t> packet, const RouteKey& key) const;
  // To a peer by the route table (10 tries, would-block rotates routes), then the relay. Inside
  // a SendBatch of this thread the first try over a UDP route is held by the batch and sent
  // when it ends (see send_batch.hpp).
  Status send_ipv4_by_id(std::span<const std::uint8_t> packet, Ipv4Addr peer,
                         const SocketAddr& server, bool relay) const;

  // The SendBatch's side. A held first try: sends on `key` and goes on as send_ipv4_by_id.
  Status finish_held(std::span<const std::uint8_t> packet, const RouteKey& key, Ipv4Addr peer,
                     const SocketAddr& server, bool relay) const;
  // What send_ipv4_by_id does after its first try failed with `failure`.
  Status after_failed_try(std::span<const std::uint8_t> packet, Ipv4Addr peer,
                          const SocketAddr& server, bool relay, const Error& failure) const;
  // Datagrams of `segment_size` bytes in one send on the UDP path of `key` (send_segmented).
  Result<std::size_t> send_segmented_by_key(std::span<const std::uint8_t> bytes,
                                            std::size_t segment_size, const RouteKey& key) const;
  // Counts a packet that went out in the up meter, as every send does.
  void count_sent(std::span<const std::uint8_t> packet) const { count_up(packet); }
  // From every IPv4 main socket; failures only warn.
  void try_send_all_main(std::span<const std::uint8_t> packet, const SocketAddr& addr) const;
  // As try_send_all_main, then from every sub socket with a 3 ms pause after each.
  void try_send_all(std::span<const std::uint8_t> packet, const SocketAddr& addr) const;
  // Local ports of the IPv4 main sockets, in socket order.
  Result<std::vector<std::uint16_t>> main_local_udp_port() const;

  void set_default_route_key(const RouteKey& key);
  std::optional<RouteKey> default_route_key() const;

  bool is_cone() const;
  // Cone: hands "none" to the sub listener and closes the sub sockets. Symmetric: opens 84 sub
  // sockets, hands duplicates to the listener and keeps the originals for sending.
  Status switch_(bool cone, const AcceptSocketSender& sender);

  void remove_route(Ipv4Addr ip, const RouteKey& key) const { route_table_->remove_route(ip, key); }

  // The TCP channel's side of the connection map.
  void insert_tcp_sender(const RouteKey& key, PacketSender sender);
  void remove_tcp_sender(const RouteKey& key);
  bool has_tcp_sender(const RouteKey& key) const;
  std::vector<RouteKey> tcp_sender_keys() const;

  RouteTable& route_table() const { return *route_table_; }
  const std::shared_ptr<RouteTable>& route_table_ptr() const { return route_table_; }
  std::size_t main_socket_count() const { return main_sockets_.size(); }
  int main_socket(std::size_t index) const { return main_sockets_[index].get(); }
  std::size_t ipv4_socket_count() const { return ipv4_socket_count_; }
  std::size_t sub_socket_count() const;
  std::uint32_t packet_loss_rate() const { return packet_loss_rate_; }
  std::uint32_t packet_delay() const { return packet_delay_; }
  LocalInterface default_interface() const { return default_interface_; }
  ConnectProtocol server_protocol() const { return server_protocol_; }
  UseChannelType use_channel_type() const { return route_table_->use_channel_type(); }
  const std::optional<TrafficMeterMultiAddress>& up_meter() const { return up_meter_; }
  const std::optional<TrafficMeterMultiAddress>& down_meter() const { return down_meter_; }

 private:
  void count_up(std::span<const std::uint8_t> packet) const;
  bool lose_packet() const;
  // The route tries of send_ipv4_by_id from try `first` on.
  Status try_routes(std::span<const std::uint8_t> packet, Ipv4Addr peer, const SocketAddr& server,
                    bool relay, int first) const;
  // The end of send_ipv4_by_id: the warning for a failure, then the relay where allowed.
  Status after_tries(std::span<const std::uint8_t> packet, Ipv4Addr peer, const SocketAddr& server,
                     bool relay, const std::optional<Error>& failure) const;
  // The UDP socket of a route key (main or sub); with its lock for a sub socket.
  template <class Send>
  auto with_udp_socket(const RouteKey& key, Send&& send) const;

  const std::vector<UniqueFd> main_sockets_;
  const std::size_t ipv4_socket_count_;
  const std::shared_ptr<RouteTable> route_table_;

  mutable std::shared_mutex sub_mutex_;
  std::vector<UniqueFd> sub_sockets_;

  mutable std::shared_mutex tcp_mutex_;
  std::unordered_map<RouteKey, PacketSender, RouteKeyFnv1aHash> tcp_senders_;

  const std::optional<TrafficMeterMultiAddress> up_meter_;
  const std::optional<TrafficMeterMultiAddress> down_meter_;

  // Read on every server-bound send of a stream link; a short critical section.
  mutable std::mutex default_key_mutex_;
  std::optional<RouteKey> default_route_key_;

  const std::uint32_t packet_loss_rate_;
  const std::uint32_t packet_delay_;
  const LocalInterface default_interface_;
  const ConnectProtocol server_protocol_;
};

// Shared handle to one ContextInner; copies go to every thread that sends or receives. The last
// copy closes every socket.
class ChannelContext {
 public:
  // Refuses a context without an IPv4 main socket with "not channel".
  static Result<ChannelContext> new_(std::vector<UniqueFd> main_sockets,
                                     std::size_t ipv4_socket_count, ContextConfig config);

  ContextInner* operator->() const { return inner_.get(); }
  ContextInner& operator*() const { return *inner_; }

 private:
  explicit ChannelContext(std::shared_ptr<ContextInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ContextInner> inner_;
};

// An IP packet for a WireGuard peer, sent through the server: transport WireGuard IPv4, gateway
// flag, encrypted in place with the server cipher.
template <class Cipher, class B>
Status send_to_wg(const ChannelContext& context, NetPacket<B>& packet, Cipher& cipher,
                  const SocketAddr& server) {
  packet.set_transport_protocol(protocol::ip_turn::WireGuardIpv4);
  packet.set_gateway_flag(true);
  LYR_TRY(cipher.encrypt_ipv4(packet));
  return context->send_default(packet.buffer(), server);
}

// A copy of a packet (its first data-length bytes) for the WireGuard peers, sent through the
// server in a fresh buffer with its own header: gateway, IpTurn, WireGuard IPv4, TTL 6.
template <class Cipher>
Status send_to_wg_broadcast(const ChannelContext& context, std::span<const std::uint8_t> packet,
                            Cipher& cipher, const SocketAddr& server) {
  constexpr std::size_t kBufferLen = 65536;
  if (packet.size() > kBufferLen) return Error::invalid_data("length overflow");
  if (packet.size() < protocol::kHeaderLen) return Error::invalid_data("data_len too short");
  std::array<std::uint8_t, kBufferLen> buffer{};
  buffer[0] = 0x42;
  buffer[1] = static_cast<std::uint8_t>(protocol::Protocol::IpTurn);
  buffer[2] = protocol::ip_turn::WireGuardIpv4;
  buffer[3] = 0x66;
  std::copy(packet.begin() + 4, packet.end(), buffer.begin() + 4);
  LYR_TRY_ASSIGN(SpanPacket copy, SpanPacket::new_(std::span<std::uint8_t>(buffer)));
  LYR_TRY(copy.set_data_len(packet.size()));
  LYR_TRY(cipher.encrypt_ipv4(copy));
  return context->send_default(copy.buffer(), server);
}

template <class Cipher, class B>
Status send_to_wg_broadcast(const ChannelContext& context, const NetPacket<B>& packet,
                            Cipher& cipher, const SocketAddr& server) {
  return send_to_wg_broadcast(context, packet.buffer(), cipher, server);
}

}  // namespace lyr::channel
