/*
 * Each send method locks the mutex and, unless it refuses, appends a SentPacket to one vector;
 * take_sent hands that vector over and leaves it empty, so a test sees just what was sent since
 * its last look. Refusals and answers come from plain fields that the test sets before it runs the
 * code. Copies of a FakeContext share this state, so the code under test and the test see the same
 * record, routes and clock.
 */
#pragma once
// A stand-in for the channel context: records every send instead of putting it on a socket, and
// holds a real route table with a clock the test moves.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "channel/route_table.hpp"
#include "channel/traffic_meter.hpp"
#include "util/result.hpp"
#include "util/socket.hpp"
#include "util/socket_addr.hpp"

namespace lyr::test {

struct SentPacket {
  enum class Via { Default, ByKey, MainUdp } via;
  std::vector<std::uint8_t> bytes;
  SocketAddr addr;                       // server, STUN server or the route's address
  std::optional<channel::RouteKey> key;  // ByKey
  std::size_t index = 0;                 // MainUdp
};

struct FakeContextInner {
  // The table's clock is a lambda that reads now through this, so the table must not be used once
  // this object is gone.
  explicit FakeContextInner(bool first_latency = false, std::size_t socket_count = 1)
      : ipv4_sockets(socket_count),
        table(std::make_shared<channel::RouteTable>(channel::UseChannelType::All, first_latency,
                                                    socket_count, [this] { return now; })) {}

  Status send_default(std::span<const std::uint8_t> packet, const SocketAddr& server) const {
    std::lock_guard lock(mutex);
    // The refusal comes before the push, so a failed send leaves no record.
    if (fail_default) return Error("no tcp connection", ErrorKind::NotFound);
    sent.push_back({SentPacket::Via::Default, {packet.begin(), packet.end()}, server, {}, 0});
    return ok();
  }
  Status send_by_key(std::span<const std::uint8_t> packet, const channel::RouteKey& key) const {
    std::lock_guard lock(mutex);
    sent.push_back({SentPacket::Via::ByKey, {packet.begin(), packet.end()}, key.addr, key, 0});
    return ok();
  }
  Result<std::size_t> send_main_udp(std::size_t index, std::span<const std::uint8_t> packet,
                                    const SocketAddr& addr) const {
    std::lock_guard lock(mutex);
    // Valid indices run from 0 to ipv4_sockets - 1: with two sockets, index 2 is refused and not
    // recorded.
    if (index >= ipv4_sockets) return Error("overflow");
    sent.push_back({SentPacket::Via::MainUdp, {packet.begin(), packet.end()}, addr, {}, index});
    return packet.size();
  }
  void remove_route(Ipv4Addr ip, const channel::RouteKey& key) const {
    table->remove_route(ip, key);
  }
  Status switch_(bool cone_layout, int /*sender*/) {
    switches.push_back(cone_layout);
    return ok();
  }

  channel::RouteTable& route_table() const { return *table; }
  const std::shared_ptr<channel::RouteTable>& route_table_ptr() const { return table; }
  std::size_t ipv4_socket_count() const { return ipv4_sockets; }
  channel::ConnectProtocol server_protocol() const { return protocol; }
  bool is_cone() const { return cone; }
  LocalInterface default_interface() const { return {}; }
  const std::optional<channel::TrafficMeterMultiAddress>& up_meter() const { return up; }
  const std::optional<channel::TrafficMeterMultiAddress>& down_meter() const { return down; }

  std::vector<SentPacket> take_sent() {
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }

  std::size_t ipv4_sockets;
  // Declared before table so that it is set when the table gets the clock that reads it.
  channel::Instant now = channel::Instant(std::chrono::hours(1));
  std::shared_ptr<channel::RouteTable> table;
  channel::ConnectProtocol protocol = channel::ConnectProtocol::TCP;
  bool cone = true;
  bool fail_default = false;
  std::optional<channel::TrafficMeterMultiAddress> up;
  std::optional<channel::TrafficMeterMultiAddress> down;
  std::vector<bool> switches;
  // Mutable, like sent, because the send methods are const yet record. switch_ appends to switches
  // without taking it.
  mutable std::mutex mutex;
  mutable std::vector<SentPacket> sent;
};

// Handle with the channel context's shape: copies share one inner.
struct FakeContext {
  std::shared_ptr<FakeContextInner> inner;
  FakeContextInner* operator->() const { return inner.get(); }
};

}  // namespace lyr::test
