/*
 * Puts finished packets on the wire and owns the sockets and TCP senders they leave by. A peer
 * packet enters at send_ipv4_by_id, passes the loss and delay knobs, runs through try_routes and
 * ends in after_tries, which may fall back to send_default. A first try held by a SendBatch comes
 * back through finish_held or after_failed_try. Main sockets are fixed at construction and read
 * without a lock; sub sockets, TCP senders and the default route key each have their own mutex.
 */
#include "channel/context.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "channel/datagram_io.hpp"
#include "channel/send_batch.hpp"
#include "util/log.hpp"
#include "util/sockopt.hpp"

namespace lyr::channel {
namespace {

const log::Logger kLog("lyr::channel::context");

Result<std::size_t> send_datagram(int fd, std::span<const std::uint8_t> packet,
                                  const SocketAddr& addr) {
  // Datagrams a batch of this thread holds go first: no datagram overtakes a held one.
  if (SendBatch* batch = SendBatch::current()) batch->flush();
  // Only EINTR repeats the call; any other error, a full socket buffer included, goes straight
  // back to the caller.
  for (;;) {
    const ssize_t n =
        ::sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL, addr.as_sockaddr(), addr.len());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::from_errno(errno, "send_to");
  }
}

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// h carries the running state, so chained calls over several fields equal one call over their
// joined bytes. The product wraps modulo 2^64.
std::uint64_t fnv1a(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

}  // namespace

std::size_t RouteKeyFnv1aHash::operator()(const RouteKey& key) const noexcept {
  std::uint64_t h = kFnvOffset;
  const auto protocol = static_cast<std::uint8_t>(key.protocol);
  h = fnv1a(h, &protocol, 1);
  const std::uint64_t index = key.index;
  std::uint8_t index_bytes[8];
  // Shifting fixes the byte order at lowest first on any host: index 258 gives 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) index_bytes[i] = static_cast<std::uint8_t>(index >> (8 * i));
  h = fnv1a(h, index_bytes, sizeof index_bytes);
  const std::uint16_t port = key.addr.port();
  const std::uint8_t port_bytes[2] = {static_cast<std::uint8_t>(port >> 8),
                                      static_cast<std::uint8_t>(port)};
  if (const auto v4 = key.addr.ipv4()) {
    const auto octets = v4->octets();
    h = fnv1a(h, octets.data(), octets.size());
  } else if (const in6_addr* v6 = key.addr.ipv6()) {
    h = fnv1a(h, v6->s6_addr, sizeof v6->s6_addr);
  }
  return static_cast<std::size_t>(fnv1a(h, port_bytes, sizeof port_bytes));
}

// 0.25 gives 250000, 1.5 is capped at 1000000, and 0.0000005 truncates to 0, which means off. The
// range checks must precede the cast, because converting an out-of-range double to an integer is
// undefined.
std::uint32_t packet_loss_rate_ppm(std::optional<double> fraction) {
  if (!fraction) return 0;
  const double scaled = *fraction * ContextInner::kLossScale;
  if (!(scaled > 0)) return 0;  // negative and NaN
  if (scaled >= ContextInner::kLossScale) return ContextInner::kLossScale;
  return static_cast<std::uint32_t>(scaled);
}

Status AcceptSocketSender::try_add_socket(SocketHandOver sockets) const {
  switch (queue_->try_send(std::move(sockets))) {
    case HandOverQueue::SendResult::Sent:
      break;
    case HandOverQueue::SendResult::Full:
      return Error("socket hand-over queue full", ErrorKind::WouldBlock);
    case HandOverQueue::SendResult::Closed:
      return Error("sub udp listener gone", ErrorKind::Io);
  }
  // The message is already queued here, so a listener that reacts to the wake can find it. A
  // refused one has returned above without waking anybody.
  notify_->set_pending();
  return notify_->wake();
}

// Checks nothing itself; ChannelContext::new_ validates the count. The first ipv4_socket_count
// sockets are taken as IPv4, and send_default expects the IPv6 one right after them.
ContextInner::ContextInner(std::vector<UniqueFd> main_sockets, std::size_t ipv4_socket_count,
                           ContextConfig config)
    : main_sockets_(std::move(main_sockets)),
      ipv4_socket_count_(ipv4_socket_count),
      route_table_(std::make_shared<RouteTable>(config.use_channel_type, config.first_latency,
                                                ipv4_socket_count)),
      up_meter_(std::move(config.up_meter)),
      down_meter_(std::move(config.down_meter)),
      packet_loss_rate_(packet_loss_rate_ppm(config.packet_loss)),
      packet_delay_(config.packet_delay),
      default_interface_(config.default_interface),
      server_protocol_(config.server_protocol) {}

Result<ChannelContext> ChannelContext::new_(std::vector<UniqueFd> main_sockets,
                                            std::size_t ipv4_socket_count, ContextConfig config) {
  // try_send_all_main and main_local_udp_port index sockets up to ipv4_socket_count without a
  // bounds check and rely on this test.
  if (ipv4_socket_count == 0 || ipv4_socket_count > main_sockets.size()) {
    return Error("not channel", ErrorKind::InvalidInput);
  }
  return ChannelContext(std::make_shared<ContextInner>(std::move(main_sockets), ipv4_socket_count,
                                                       std::move(config)));
}

// The meter is keyed by the IPv4 address at bytes 8 to 11 of the packet; a packet shorter than the
// header is left uncounted instead of being read.
void ContextInner::count_up(std::span<const std::uint8_t> packet) const {
  if (!up_meter_ || packet.size() < protocol::kHeaderLen) return;
  up_meter_->add_traffic(Ipv4Addr::from_octets(packet.data() + 8), packet.size());
}

// Main and sub sockets share one index range: with 3 main sockets, index 2 is the last main socket
// and index 3 is sub socket 0. For a sub socket the shared lock is held while send runs, so
// switch_ cannot close the descriptor under it.
template <class Send>
auto ContextInner::with_udp_socket(const RouteKey& key, Send&& send) const {
  using Out = decltype(send(0));
  if (key.index < main_sockets_.size()) return send(main_sockets_[key.index].get());
  std::shared_lock lock(sub_mutex_);
  const std::size_t sub = key.index - main_sockets_.size();
  // A route may still name a sub socket that switch_ has closed. NotFound lets after_tries pass
  // over this without a warning.
  if (sub >= sub_sockets_.size()) return Out(Error(std::string(), ErrorKind::NotFound));
  return send(sub_sockets_[sub].get());
}

Status ContextInner::send_by_key(std::span<const std::uint8_t> packet, const RouteKey& key) const {
  if (key.protocol != ConnectProtocol::UDP) return send_tcp(packet, key);
  LYR_TRY(with_udp_socket(key, [&](int fd) { return send_datagram(fd, packet, key.addr); }));
  count_up(packet);
  return {};
}

// Adds nothing to the up meter; count_sent exists for counting packets sent this way.
Result<std::size_t> ContextInner::send_segmented_by_key(std::span<const std::uint8_t> bytes,
                                                        std::size_t segment_size,
                                                        const RouteKey& key) const {
  if (key.protocol != ConnectProtocol::UDP) {
    return Error("segmented send over a stream", ErrorKind::Unsupported);
  }
  return with_udp_socket(key,
                         [&](int fd) { return send_segmented(fd, bytes, segment_size, key.addr); });
}

Status ContextInner::send_default(std::span<const std::uint8_t> packet,
                                  const SocketAddr& server) const {
  if (server_protocol_ != ConnectProtocol::UDP) {
    // On a stream link the packet follows the stored key; server serves only for the error text.
    const std::optional<RouteKey> key = default_route_key();
    if (!key) return Error(fmt::format("dest={}", server), ErrorKind::NotFound);
    LYR_TRY(send_tcp(packet, *key));
  } else {
    // With 2 IPv4 sockets an IPv6 server gets index 2. If no such socket exists, send_main_udp
    // answers "overflow".
    const std::size_t index = server.is_ipv6() ? ipv4_socket_count_ : 0;
    LYR_TRY(send_main_udp(index, packet, server));
  }
  count_up(packet);
  return {};
}

Result<std::size_t> ContextInner::send_main_udp(std::size_t index,
                                                std::span<const std::uint8_t> packet,
                                                const SocketAddr& addr) const {
  if (index >= main_sockets_.size()) return Error("overflow");
  return send_datagram(main_sockets_[index].get(), packet, addr);
}

Status ContextInner::send_tcp(std::span<const std::uint8_t> packet, const RouteKey& key) const {
  // Shared, so senders do not block each other; inserting or removing a connection waits for them.
  std::shared_lock lock(tcp_mutex_);
  const auto it = tcp_senders_.find(key);
  if (it == tcp_senders_.end()) return Error(fmt::format("dest={}", key), ErrorKind::NotFound);
  return it->second.try_send(packet);
}

bool ContextInner::lose_packet() const {
  if (packet_loss_rate_ == 0) return false;
  thread_local std::minstd_rand generator(std::random_device{}());
  // Draws 0 to 999999, so a rate of 250000 loses a quarter of the packets and 1000000 loses all.
  // The generator is per thread and needs no lock.
  std::uniform_int_distribution<std::uint32_t> draw(0, kLossScale - 1);
  return draw(generator) < packet_loss_rate_;
}

Status ContextInner::send_ipv4_by_id(std::span<const std::uint8_t> packet, Ipv4Addr peer,
                                     const SocketAddr& server, bool relay) const {
  // A packet lost on purpose reports success. Both knobs sit ahead of try_routes, so retries and
  // held packets do not go through them twice.
  if (lose_packet()) return {};
  if (packet_delay_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(packet_delay_));
  return try_routes(packet, peer, server, relay, 0);
}

Status ContextInner::try_routes(std::span<const std::uint8_t> packet, Ipv4Addr peer,
                                const SocketAddr& server, bool relay, int first) const {
  // No route is the common case of a relayed engine: it stays a flag, not an error value.
  std::optional<Error> failure;
  // Would-block moves on to the next try after 200 µs, at most 9 pauses from try 0; on the last
  // try it is kept as the failure. Running out of routes leaves failure empty.
  for (int t = first; t < kRouteTries; ++t) {
    const std::optional<Route> route =
        route_table_->try_route_by_id(static_cast<std::size_t>(t), peer);
    if (!route) break;
    const RouteKey key = route->route_key();
    // Only try 0 may be held, because after_failed_try resumes at try 1. Success here means the
    // batch took the packet, not that it was sent.
    if (t == 0 && key.protocol == ConnectProtocol::UDP) {
      SendBatch* batch = SendBatch::current();
      if (batch != nullptr && batch->hold(*this, key, packet, peer, server, relay)) return {};
    }
    auto sent = send_by_key(packet, key);
    if (sent) return {};
    if (sent.error().kind() == ErrorKind::WouldBlock && t < kRouteTries - 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    failure = std::move(sent).error();
    break;
  }
  return after_tries(packet, peer, server, relay, failure);
}

// Where the relay is not allowed the result is success even if no route took the packet; the
// failure shows at most in the log.
Status ContextInner::after_tries(std::span<const std::uint8_t> packet, Ipv4Addr peer,
                                 const SocketAddr& server, bool relay,
                                 const std::optional<Error>& failure) const {
  if (failure && failure->kind() != ErrorKind::NotFound) {
    kLog.warn("{}:{}", peer, failure->to_string());
  }
  if (relay && route_table_->use_channel_type() != UseChannelType::P2p) {
    return send_default(packet, server);
  }
  return {};
}

Status ContextInner::finish_held(std::span<const std::uint8_t> packet, const RouteKey& key,
                                 Ipv4Addr peer, const SocketAddr& server, bool relay) const {
  // Uses the key chosen when the packet was held, without asking the route table again.
  auto sent = send_by_key(packet, key);
  if (sent) return {};
  return after_failed_try(packet, peer, server, relay, sent.error());
}

Status ContextInner::after_failed_try(std::span<const std::uint8_t> packet, Ipv4Addr peer,
                                      const SocketAddr& server, bool relay,
                                      const Error& failure) const {
  if (failure.kind() == ErrorKind::WouldBlock) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Try 0 is used up, so the loop starts at 1, which also keeps the packet from being held
    // again.
    return try_routes(packet, peer, server, relay, 1);
  }
  return after_tries(packet, peer, server, relay, failure);
}

void ContextInner::try_send_all_main(std::span<const std::uint8_t> packet,
                                     const SocketAddr& addr) const {
  for (std::size_t i = 0; i < ipv4_socket_count_; ++i) {
    auto sent = send_datagram(main_sockets_[i].get(), packet, addr);
    if (!sent) kLog.warn("{},add={}", sent.error().to_string(), addr);
  }
}

void ContextInner::try_send_all(std::span<const std::uint8_t> packet,
                                const SocketAddr& addr) const {
  try_send_all_main(packet, addr);
  // Held across the pauses: with 84 sub sockets that is at least 252 ms, during which switch_
  // waits.
  std::shared_lock lock(sub_mutex_);
  for (const UniqueFd& sock : sub_sockets_) {
    auto sent = send_datagram(sock.get(), packet, addr);
    if (!sent) kLog.warn("{},add={}", sent.error().to_string(), addr);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

Result<std::vector<std::uint16_t>> ContextInner::main_local_udp_port() const {
  std::vector<std::uint16_t> ports;
  ports.reserve(ipv4_socket_count_);
  for (std::size_t i = 0; i < ipv4_socket_count_; ++i) {
    // One failure ends the call, since a skipped socket would shift the ports after it.
    LYR_TRY_ASSIGN(const SocketAddr local, local_addr(main_sockets_[i].get()));
    ports.push_back(local.port());
  }
  return ports;
}

void ContextInner::set_default_route_key(const RouteKey& key) {
  std::lock_guard lock(default_key_mutex_);
  default_route_key_ = key;
}

std::optional<RouteKey> ContextInner::default_route_key() const {
  std::lock_guard lock(default_key_mutex_);
  return default_route_key_;
}

// No separate mode flag exists: an empty sub socket set is what cone means.
bool ContextInner::is_cone() const {
  std::shared_lock lock(sub_mutex_);
  return sub_sockets_.empty();
}

std::size_t ContextInner::sub_socket_count() const {
  std::shared_lock lock(sub_mutex_);
  return sub_sockets_.size();
}

// The exclusive lock covers check and change, so concurrent switches run one after the other.
// Asking for the current mode does nothing.
Status ContextInner::switch_(bool cone, const AcceptSocketSender& sender) {
  std::unique_lock lock(sub_mutex_);
  if (cone) {
    if (sub_sockets_.empty()) return {};
    // The listener is told first; if the queue refuses, the sub sockets stay open and the mode is
    // unchanged.
    LYR_TRY(sender.try_add_socket(std::nullopt));
    sub_sockets_.clear();
    return {};
  }
  if (!sub_sockets_.empty()) return {};
  std::vector<UniqueFd> sockets;
  std::vector<UniqueFd> duplicates;
  sockets.reserve(kSymmetricSocketCount);
  duplicates.reserve(kSymmetricSocketCount);
  // Port 0 lets the system pick a port for each socket.
  const SocketAddr any(Ipv4Addr::unspecified(), 0);
  for (std::size_t i = 0; i < kSymmetricSocketCount; ++i) {
    LYR_TRY_ASSIGN(UniqueFd sock, bind_udp(any, default_interface_));
    sockets.push_back(std::move(sock));
  }
  for (const UniqueFd& sock : sockets) {
    // A duplicate refers to the same socket, so the listener receives on the ports used for
    // sending, and each side closes its own descriptor.
    LYR_TRY_ASSIGN(UniqueFd dup, duplicate_fd(sock.get()));
    duplicates.push_back(std::move(dup));
  }
  LYR_TRY(sender.try_add_socket(std::move(duplicates)));
  // Reached only after the hand-over succeeded. On an earlier error the local vectors close what
  // was opened and the context stays cone.
  sub_sockets_ = std::move(sockets);
  return {};
}

void ContextInner::insert_tcp_sender(const RouteKey& key, PacketSender sender) {
  std::unique_lock lock(tcp_mutex_);
  // A new connection under an existing key replaces the old sender.
  tcp_senders_.insert_or_assign(key, std::move(sender));
}

void ContextInner::remove_tcp_sender(const RouteKey& key) {
  std::unique_lock lock(tcp_mutex_);
  tcp_senders_.erase(key);
}

bool ContextInner::has_tcp_sender(const RouteKey& key) const {
  std::shared_lock lock(tcp_mutex_);
  return tcp_senders_.count(key) != 0;
}

// A snapshot in no particular order; connections may come and go once the lock is released.
std::vector<RouteKey> ContextInner::tcp_sender_keys() const {
  std::shared_lock lock(tcp_mutex_);
  std::vector<RouteKey> keys;
  keys.reserve(tcp_senders_.size());
  for (const auto& entry : tcp_senders_) keys.push_back(entry.first);
  return keys;
}

}  // namespace lyr::channel
