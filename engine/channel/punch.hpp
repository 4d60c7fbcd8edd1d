#pragma once
// Punch: opens direct paths to a peer through both sides' NATs by firing a ready PunchRequest at
// every address where the peer might be reachable. Each punch thread owns one copy; copies share
// the shuffled port order and the transport, each keeps its own walk positions.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "channel/connect_util.hpp"
#include "channel/context.hpp"
#include "channel/punch_run.hpp"
#include "nat/nat_info.hpp"
#include "nat/nat_test.hpp"
#include "nat/nat_types.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace lyr::channel {

// The pauses of punch jobs, ended at once for good by cancel(): a stopping engine must not wait
// for a job's remaining datagrams.
class PunchCancel {
 public:
  // False when cancelled before or during the pause.
  bool sleep_for(std::chrono::milliseconds ms);
  void cancel();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
};

// The device's virtual network as a punch job needs it: peers inside it are reached by their
// LAN address only when they share our LAN.
struct OwnNetwork {
  Ipv4Addr network;
  Ipv4Addr netmask;
};
// Read at the start of each job: the network changes when the device registers again.
using OwnNetworkSource = std::function<OwnNetwork()>;

class Punch {
 public:
  static Punch new_(ChannelContext context, nat::PunchModel punch_model, ConnectUtil connect,
                    nat::NatTest nat_test, OwnNetworkSource own_network);

  // One job against `peer` (see run_punch). `count` is the number of jobs already run for it.
  Status punch(std::span<const std::uint8_t> packet, Ipv4Addr peer, nat::NatInfo info, bool tcp,
               std::uint64_t count);
  // One TCP punch attempt from a free local port; own endpoints and empty addresses are skipped.
  void connect_tcp(std::span<const std::uint8_t> packet, const SocketAddr& addr);
  // Ends the running jobs of this Punch and of all its copies at their next pause, and every
  // later job at its first. From any thread.
  void cancel() const { wire_.cancel(); }
  // Guesses from main socket 0, at most max − 1 datagrams; the position reached.
  Result<std::size_t> punch_symmetric(std::span<const std::uint16_t> ports,
                                      std::span<const std::uint8_t> packet,
                                      std::span<const Ipv4Addr> ips, std::uint32_t max);

  const std::vector<std::uint16_t>& port_list() const { return *state_.port_list; }

 private:
  // The transport as a punch job sees it.
  class Wire {
   public:
    Wire(ChannelContext context, ConnectUtil connect, nat::NatTest nat_test)
        : context_(std::move(context)),
          connect_(std::move(connect)),
          nat_test_(std::move(nat_test)),
          cancel_(std::make_shared<PunchCancel>()) {}

    bool no_need_punch(Ipv4Addr ip) const { return context_->route_table().no_need_punch(ip); }
    std::size_t ipv4_socket_count() const { return context_->ipv4_socket_count(); }
    std::size_t main_socket_count() const { return context_->main_socket_count(); }
    bool is_cone() const { return context_->is_cone(); }
    bool is_local_address(bool tcp, const SocketAddr& addr) const {
      return nat_test_.is_local_address(tcp, addr);
    }
    Status send_main_udp(std::size_t index, std::span<const std::uint8_t> packet,
                         const SocketAddr& addr);
    void try_send_all(std::span<const std::uint8_t> packet, const SocketAddr& addr);
    void connect_tcp_punch(std::span<const std::uint8_t> packet, const SocketAddr& addr);
    bool pause(std::chrono::milliseconds ms) { return cancel_->sleep_for(ms); }
    void cancel() const { cancel_->cancel(); }

   private:
    ChannelContext context_;
    ConnectUtil connect_;
    nat::NatTest nat_test_;
    std::shared_ptr<PunchCancel> cancel_;  // shared by every copy
  };
  static_assert(PunchWire<Wire>);

  Punch(Wire wire, PunchState state, OwnNetworkSource own_network)
      : wire_(std::move(wire)), state_(std::move(state)), own_network_(std::move(own_network)) {}

  Wire wire_;
  PunchState state_;
  OwnNetworkSource own_network_;
};

}  // namespace lyr::channel
