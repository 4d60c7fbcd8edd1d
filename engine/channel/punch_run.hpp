#pragma once
// One punch job: every packet a job fires at a peer, in order, over an abstract wire. The engine
// runs it over the channel context (Punch); tests run it over a recording wire, since most
// targets are public addresses that no test may reach.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "channel/punch_peer.hpp"
#include "channel/punch_ports.hpp"
#include "nat/address_class.hpp"
#include "nat/nat_info.hpp"
#include "nat/nat_types.hpp"
#include "util/ipv4_addr.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace lyr::channel {

// What a job needs of the transport. Socket indexes are main socket indexes: IPv4 sockets first
// (0 … ipv4_socket_count − 1), then their IPv6 twins.
template <class W>
concept PunchWire = requires(W& w, const W& cw, std::span<const std::uint8_t> packet,
                             const SocketAddr& addr, Ipv4Addr ip, std::size_t index) {
  { cw.no_need_punch(ip) } -> std::same_as<bool>;
  { cw.ipv4_socket_count() } -> std::same_as<std::size_t>;
  { cw.main_socket_count() } -> std::same_as<std::size_t>;
  // False while the sub sockets of the symmetric layout are open.
  { cw.is_cone() } -> std::same_as<bool>;
  // One of our own endpoints (never a punch target).
  { cw.is_local_address(true, addr) } -> std::same_as<bool>;
  { w.send_main_udp(index, packet, addr) } -> std::same_as<Status>;
  // From every IPv4 main socket, then every sub socket; failures are the wire's to log.
  w.try_send_all(packet, addr);
  // Queues a TCP connect from a free port that sends `packet` first.
  w.connect_tcp_punch(packet, addr);
  // Waits between datagrams; false when the job must end now (the engine is stopping).
  { w.pause(std::chrono::milliseconds(1)) } -> std::same_as<bool>;
};

// The part of a Punch that one thread owns.
struct PunchState {
  // Shared by every copy: the order never changes after construction.
  std::shared_ptr<const std::vector<std::uint16_t>> port_list;
  // Per peer: where the next whole-space walk continues.
  std::unordered_map<Ipv4Addr, std::size_t> port_index;
  nat::PunchModel punch_model = nat::PunchModel::All;
};

namespace punch_detail {

inline const log::Logger kLog("lyr::channel::punch");
inline constexpr std::chrono::milliseconds kPublicPause{3};
inline constexpr std::chrono::milliseconds kConePause{2};

inline std::string status_text(const Status& s) {
  return s.ok() ? std::string("Ok(())") : "Err(" + s.error().to_string() + ")";
}

inline SocketAddr ipv6_socket_addr(const nat::Ipv6Octets& ip, std::uint16_t port) {
  return SocketAddr::v6(nat::to_in6(ip), port);
}

// A wire that refuses datagrams past the job's budget and ends the job's pauses once the budget
// is spent or the inner wire says stop, so every loop of a job ends there.
template <PunchWire W>
class CappedWire {
 public:
  CappedWire(W& inner, std::size_t budget) : inner_(inner), left_(budget) {}

  bool spent() const { return left_ == 0; }
  bool stopped() const { return stopped_; }

  bool no_need_punch(Ipv4Addr ip) const { return inner_.no_need_punch(ip); }
  std::size_t ipv4_socket_count() const { return inner_.ipv4_socket_count(); }
  std::size_t main_socket_count() const { return inner_.main_socket_count(); }
  bool is_cone() const { return inner_.is_cone(); }
  bool is_local_address(bool tcp, const SocketAddr& addr) const {
    return inner_.is_local_address(tcp, addr);
  }
  Status send_main_udp(std::size_t index, std::span<const std::uint8_t> packet,
                       const SocketAddr& addr) {
    if (left_ == 0 || stopped_) return Error("punch job ended", ErrorKind::Interrupted);
    --left_;
    return inner_.send_main_udp(index, packet, addr);
  }
  void try_send_all(std::span<const std::uint8_t> packet, const SocketAddr& addr) {
    if (left_ == 0 || stopped_) return;
    --left_;
    inner_.try_send_all(packet, addr);
  }
  void connect_tcp_punch(std::span<const std::uint8_t> packet, const SocketAddr& addr) {
    inner_.connect_tcp_punch(packet, addr);
  }
  bool pause(std::chrono::milliseconds ms) {
    if (left_ == 0 || stopped_) return false;
    if (!inner_.pause(ms)) stopped_ = true;
    return !stopped_;
  }

 private:
  W& inner_;
  std::size_t left_;
  bool stopped_ = false;
};

// One TCP punch attempt; our own endpoint, an unspecified address and port 0 are skipped.
template <PunchWire W>
void connect_tcp(W& wire, std::span<const std::uint8_t> packet, const SocketAddr& addr) {
  if (wire.is_local_address(true, addr) || addr.is_unspecified_ip() || addr.port() == 0) return;
  wire.connect_tcp_punch(packet, addr);
}

}  // namespace punch_detail

// Sends the packet from main socket 0 to every (port, ip) pair in order, 3 ms apart, but at most
// max − 1 datagrams. Returns the position in `ports` where it stopped (the length when every
// pair was done, the first port not tried at every address when a pause says stop); a send
// error ends it at once.
template <PunchWire W>
Result<std::size_t> punch_symmetric(W& wire, std::span<const std::uint16_t> ports,
                                    std::span<const std::uint8_t> packet,
                                    std::span<const Ipv4Addr> ips, std::uint32_t max) {
  // max 0 would wrap to "no limit": it means no datagram.
  const std::uint64_t limit = max == 0 ? 0 : std::uint64_t{max} - 1;
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    for (std::size_t j = 0; j < ips.size(); ++j) {
      if (sent == limit) return i;
      LYR_TRY(wire.send_main_udp(0, packet, SocketAddr(ips[j], ports[i])));
      ++sent;
      // Stopped: a port not yet tried at every address is where the next walk goes on.
      if (!wire.pause(punch_detail::kPublicPause)) return j + 1 == ips.size() ? i + 1 : i;
    }
  }
  return ports.size();
}

// Datagrams one job may send. A sound job sends fewer: a few per socket to the LAN and public
// addresses, at most 59 window guesses and 798 walk guesses against a symmetric NAT. At 3 ms
// apart the cap also bounds a job to about three seconds.
inline constexpr std::size_t kMaxJobDatagrams = 1000;

namespace punch_detail {

template <PunchWire W, class Rng>
Status run_capped(CappedWire<W>& wire, PunchState& state, Rng& rng, Ipv4Addr own_network,
                  Ipv4Addr own_netmask, std::span<const std::uint8_t> packet, Ipv4Addr peer,
                  nat::NatInfo info, bool tcp, std::uint64_t count);

}  // namespace punch_detail

// One job against `peer`: TCP connects, then datagrams to its IPv6 address, its LAN address, its
// public addresses and, depending on its NAT, guessed or known public ports; at most
// kMaxJobDatagrams of them, and none once a pause of the wire says stop. `count` is the number
// of jobs already run for the peer and only shrinks the guessing.
template <PunchWire W, class Rng>
Status run_punch(W& inner, PunchState& state, Rng& rng, Ipv4Addr own_network, Ipv4Addr own_netmask,
                 std::span<const std::uint8_t> packet, Ipv4Addr peer, nat::NatInfo info, bool tcp,
                 std::uint64_t count) {
  punch_detail::CappedWire<W> wire(inner, kMaxJobDatagrams);
  const Status done = punch_detail::run_capped(wire, state, rng, own_network, own_netmask, packet,
                                               peer, std::move(info), tcp, count);
  if (wire.stopped()) {
    punch_detail::kLog.info("punch job to {} stopped", peer);
    return ok();
  }
  if (wire.spent()) {
    punch_detail::kLog.warn("punch job to {} ended at its limit of {} datagrams", peer,
                            kMaxJobDatagrams);
    return ok();
  }
  return done;
}

namespace punch_detail {

template <PunchWire W, class Rng>
Status run_capped(CappedWire<W>& wire, PunchState& state, Rng& rng, Ipv4Addr own_network,
                  Ipv4Addr own_netmask, std::span<const std::uint8_t> packet, Ipv4Addr peer,
                  nat::NatInfo info, bool tcp, std::uint64_t count) {
  if (wire.no_need_punch(peer)) {
    kLog.info("已打洞成功,无需打洞:{}", peer);
    return ok();
  }
  clean_peer_info(info, own_network, own_netmask);
  const nat::PunchModel own = state.punch_model;
  const nat::PunchModel theirs = info.punch_model;
  const bool both_ipv4 = nat::allows_ipv4(own) && nat::allows_ipv4(theirs);
  const bool both_ipv6 = nat::allows_ipv6(own) && nat::allows_ipv6(theirs);

  if (tcp && nat::allows_tcp(own) && nat::allows_tcp(theirs)) {
    if (both_ipv6 && info.ipv6 && info.tcp_port != 0) {
      connect_tcp(wire, packet, ipv6_socket_addr(*info.ipv6, info.tcp_port));
    }
    if (both_ipv4) {
      if (info.local_ipv4 && info.tcp_port != 0) {
        connect_tcp(wire, packet, SocketAddr(*info.local_ipv4, info.tcp_port));
      }
      for (const Ipv4Addr ip : info.public_ips) {
        connect_tcp(wire, packet, SocketAddr(ip, info.tcp_port));
      }
      if (info.nat_type == nat::NatType::Cone && info.public_tcp_port != 0) {
        for (const Ipv4Addr ip : info.public_ips) {
          connect_tcp(wire, packet, SocketAddr(ip, info.public_tcp_port));
        }
      }
    }
  }
  if (!nat::allows_udp(own) || !nat::allows_udp(theirs)) return ok();

  const std::size_t v4_count = wire.ipv4_socket_count();
  const std::vector<std::uint16_t>& udp_ports = info.udp_ports;
  if (both_ipv6 && info.ipv6 && !udp_ports.empty()) {
    for (std::size_t j = v4_count; j < wire.main_socket_count(); ++j) {
      const SocketAddr target = ipv6_socket_addr(*info.ipv6, udp_ports[j % udp_ports.size()]);
      if (wire.is_local_address(false, target)) continue;
      const Status rs = wire.send_main_udp(j, packet, target);
      kLog.info("发送到ipv6地址:{},rs={} {}", target, status_text(rs), peer);
    }
  }
  if (!both_ipv4) return ok();

  // The LAN address first: peers behind one NAT meet there.
  if (info.local_ipv4 && !info.local_ipv4->is_unspecified() && !udp_ports.empty()) {
    for (std::size_t k = 0; k < v4_count; ++k) {
      const SocketAddr target(*info.local_ipv4, udp_ports[k % udp_ports.size()]);
      if (wire.is_local_address(false, target)) continue;
      (void)wire.send_main_udp(k, packet, target);
    }
  }
  // A NAT that keeps the local port shows the peer's sockets at their own port numbers.
  for (std::size_t k = 0; k < v4_count; ++k) {
    for (const std::uint16_t port : udp_ports) {
      for (const Ipv4Addr ip : info.public_ips) {
        (void)wire.send_main_udp(k, packet, SocketAddr(ip, port));
        if (!wire.pause(kPublicPause)) return ok();
      }
    }
  }

  if (info.nat_type == nat::NatType::Symmetric) {
    const std::uint32_t budget = draw_symmetric_guess_budget(rng, count);
    const std::uint16_t first_port = info.public_ports.empty() ? 0 : info.public_ports.front();
    if (const auto window = symmetric_window(first_port, info.public_port_range)) {
      const std::vector<std::uint16_t> ports = window_ports(*window, rng);
      LYR_TRY(punch_symmetric(wire, ports, packet, info.public_ips,
                              static_cast<std::uint32_t>(kWindowGuesses)));
      if (wire.stopped() || wire.spent()) return ok();
    }
    const std::vector<std::uint16_t>& list = *state.port_list;
    const std::size_t start = state.port_index.try_emplace(peer, 0).first->second;
    const WalkSlice slice = global_walk_slice(start, budget);
    LYR_TRY_ASSIGN(const std::size_t reached,
                   punch_symmetric(wire,
                                   std::span<const std::uint16_t>(list).subspan(
                                       slice.begin, slice.end - slice.begin),
                                   packet, info.public_ips, budget));
    state.port_index[peer] = next_walk_position(slice.begin, reached);
    return ok();
  }

  const std::size_t n = std::min(v4_count, info.public_ports.size());
  if (n == 0) return ok();
  if (!wire.is_cone()) {
    // Our own NAT maps every socket anew: fire from all of them at the peer's first port.
    const std::uint16_t first_port = info.public_ports.front();
    for (const Ipv4Addr ip : info.public_ips) {
      wire.try_send_all(packet, SocketAddr(ip, first_port));
      if (!wire.pause(kConePause)) return ok();
    }
    return ok();
  }
  for (std::size_t k = 0; k < n; ++k) {
    for (const Ipv4Addr ip : info.public_ips) {
      const std::uint16_t port = info.public_ports[k];
      if (port == 0) continue;
      LYR_TRY(wire.send_main_udp(k, packet, SocketAddr(ip, port)));
      if (!wire.pause(kConePause)) return ok();
    }
  }
  return ok();
}

}  // namespace punch_detail

}  // namespace lyr::channel
