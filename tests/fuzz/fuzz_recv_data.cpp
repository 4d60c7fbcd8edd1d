// Arbitrary bytes through the receive dispatcher, as a datagram from a peer or from the server:
// the server and peer handlers parse everything in the clear (no ciphers), and nothing may read
// or write outside the receive and scratch buffers. Answers go to a loopback address nobody
// reads. The first input byte picks the path the bytes came by.

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "handle/recv_data/recv_data_handler.hpp"
#include "util/log.hpp"

namespace {

using namespace lyr;
using namespace lyr::handle;

struct NullCallback {
  void success() {}
  void create_tun(const callback::DeviceInfo&) {}
  void connect(const callback::ConnectInfo&) {}
  bool handshake(const callback::HandshakeInfo&) { return true; }
  bool register_(const callback::RegisterInfo&) { return true; }
  void error(const callback::ErrorInfo&) {}
  void peer_client_list(const std::vector<PeerClientInfo>&) {}
  void stop() {}
};

// No TUN sessions in the fuzzer: device creation always fails before one would start.
struct NullTun {
  Status start(std::shared_ptr<tun_tap_device::Device>, bool) const { return ok(); }
  void stop() const {}
};

using Dispatcher = recv_data::RecvDataHandler<NullCallback, NullTun>;

UniqueFd loopback_udp() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const SocketAddr any(Ipv4Addr(127, 0, 0, 1), 0);
  ::bind(fd.get(), any.as_sockaddr(), any.len());
  return fd;
}

struct World {
  World() {
    log::set_level(log::Level::Off);
    std::vector<UniqueFd> sockets;
    sockets.push_back(loopback_udp());
    channel::ContextConfig config;
    config.down_meter = channel::TrafficMeterMultiAddress::new_(4);
    context.emplace(
        std::move(channel::ChannelContext::new_(std::move(sockets), 1, config)).value());

    CurrentDeviceInfo info = CurrentDeviceInfo::new0(server);
    info.update(Ipv4Addr(10, 26, 0, 2), Ipv4Addr(255, 255, 255, 0), Ipv4Addr(10, 26, 0, 1));
    current = std::make_shared<CurrentDeviceCell>(info);
    auto nat_test = nat::NatTest::new_({"127.0.0.1:3478"}, Ipv4Addr(192, 168, 50, 7), std::nullopt,
                                       {40001}, 40002, false, nat::PunchModel::All);
    tun_tap_device::DevicePlatform platform{
        [](const tun_tap_device::DeviceConfig&) -> Result<std::shared_ptr<tun_tap_device::Device>> {
          return Error("no device in the fuzzer");
        },
        [](std::string_view, Ipv4Addr, Ipv4Addr) { return ok(); }};
    BaseConfigInfo config_info;
    config_info.allow_wire_guard = true;
    recv_data::ServerPacketHandler<NullCallback, NullTun> server_handler(
        recv_data::ServerPacketParts<NullCallback, NullTun>{
            cipher::Cipher::none(), config_info, nat_test, ExternalRoute(),
            Handshake::new_(std::make_shared<ServerKeySlot>()), current, adapter, NullTun{},
            std::make_shared<PeerTable>(), std::make_shared<NullCallback>(), platform});
    recv_data::ClientPacketHandler<> client_handler(
        recv_data::NoPunchSender{},
        recv_data::ClientPacketCore(
            cipher::Cipher::none(), nat_test, adapter,
            AllowExternalRoute::new_({{Ipv4Addr(192, 168, 50, 0), Ipv4Addr(255, 255, 255, 0)}})));
    dispatcher.emplace(std::move(client_handler), std::move(server_handler), nat_test, current);
  }

  // A closed loopback port: answers are sent and dropped.
  SocketAddr server{Ipv4Addr(127, 0, 0, 1), 9};
  SocketAddr peer{Ipv4Addr(127, 0, 0, 1), 10};
  std::optional<channel::ChannelContext> context;
  SharedCurrentDevice current;
  tun_tap_device::DeviceAdapter adapter;
  std::optional<Dispatcher> dispatcher;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  const std::uint8_t path = data[0];
  // Exactly the received bytes, so any read past them is caught.
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  std::vector<std::uint8_t> extend(65536);
  const channel::RouteKey key{
      (path & 1) != 0 ? channel::ConnectProtocol::TCP : channel::ConnectProtocol::UDP, 0,
      (path & 2) != 0 ? world.server : world.peer};
  world.dispatcher->handle(bytes, extend, key, *world.context);
  return 0;
}
