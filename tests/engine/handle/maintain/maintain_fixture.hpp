#pragma once
// The engine state the maintenance tests start from: a device registered as 172.23.0.5/24 behind
// gateway 172.23.0.1 at server 198.18.0.1:29872, and helpers to fill the peer and route tables.

#include <memory>
#include <vector>

#include "channel/route_table.hpp"
#include "handle/current_device.hpp"
#include "handle/peer_table.hpp"
#include "tests/engine/handle/maintain/fake_context.hpp"

namespace lyr::test {

inline const SocketAddr kServer(Ipv4Addr(198, 18, 0, 1), 29872);
inline constexpr Ipv4Addr kOwnIp(172, 23, 0, 5);
inline constexpr Ipv4Addr kGateway(172, 23, 0, 1);
inline constexpr Ipv4Addr kRequestAddr(0, 0, 0, 1);

inline handle::CurrentDeviceInfo registered_device() {
  auto info = handle::CurrentDeviceInfo::new0(kServer);
  info.update(kOwnIp, Ipv4Addr(255, 255, 255, 0), kGateway);
  info.status = handle::ConnectionStatus::Connected;
  return info;
}

inline handle::PeerDeviceInfo peer(Ipv4Addr ip, std::uint8_t status = 0, bool wireguard = false) {
  handle::PeerDeviceInfo p;
  p.name = "peer-" + ip.to_string();
  p.virtual_ip = ip;
  p.status = status;
  p.wireguard = wireguard;
  return p;
}

// A direct UDP route to `ip` through main socket `index`, from the peer's address port 40000+i.
inline channel::Route udp_route(std::size_t index, std::uint16_t port = 40000) {
  return channel::Route{channel::ConnectProtocol::UDP, index,
                        SocketAddr(Ipv4Addr(198, 18, 0, 50), port), 1, 10};
}

inline channel::Route server_route() {
  return channel::Route{channel::ConnectProtocol::TCP, 7, kServer, 1, 20};
}

struct MaintainFixture {
  explicit MaintainFixture(bool first_latency = false, std::size_t ipv4_sockets = 1)
      : context{std::make_shared<FakeContextInner>(first_latency, ipv4_sockets)},
        device(std::make_shared<handle::CurrentDeviceCell>(registered_device())),
        peers(std::make_shared<handle::PeerTable>()) {}

  std::vector<SentPacket> sent() { return context.inner->take_sent(); }

  FakeContext context;
  handle::SharedCurrentDevice device;
  handle::SharedPeerTable peers;
};

}  // namespace lyr::test
