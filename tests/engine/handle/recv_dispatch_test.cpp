// The receive dispatcher: what is dropped before any handler, what the NAT tester takes, and
// which handler gets the rest; handler failures end in one log line.

#include <gtest/gtest.h>

#include <thread>

#include "channel/udp_channel.hpp"
#include "handle/handshaker.hpp"
#include "handle/recv_data/recv_data_handler.hpp"
#include "recv_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "util/notify.hpp"
#include "util/thread_name.hpp"

namespace lyr::handle::recv_data::test {
namespace {

using Dispatcher = RecvDataHandler<RecordingCallback, Tun>;

// A dispatcher wired to real loopback sockets and both handlers, with each cipher switched off so
// that the tests can write packets as plain bytes. The device info, callback and device factory
// are shared pointers held here as well as in the handlers, so a test can look at them after a
// packet has gone through.
struct DispatchFixture {
  explicit DispatchFixture(std::optional<channel::TrafficMeterMultiAddress> meter = {})
      : context(channel::UseChannelType::All, meter), stop_manager(StopManager::new_([] {})) {
    // The device starts with an address already set, so packets to kOwn count as ours without a
    // registration first.
    CurrentDeviceInfo info = CurrentDeviceInfo::new0(server.addr());
    info.update(kOwn, kMask, kGateway);
    current_device = std::make_shared<CurrentDeviceCell>(info);
    auto nat_test = nat::NatTest::new_({"127.0.0.1:3478"}, std::nullopt, std::nullopt, {30001},
                                       30002, false, nat::PunchModel::All);
    Tun tun =
        Tun::new_(stop_manager, *context, current_device, ExternalRoute(), cipher::Cipher::none(),
                  cipher::Cipher::none(), peers, compression::Compressor::None, adapter);
    // The server handler gets this session too; the copy kept here gives the destructor something
    // to stop.
    tun_session.emplace(tun);
    ServerPacketHandler<RecordingCallback, Tun> server_handler(
        ServerPacketParts<RecordingCallback, Tun>{
            cipher::Cipher::none(), BaseConfigInfo{}, nat_test, ExternalRoute(),
            Handshake::new_(std::make_shared<ServerKeySlot>()), current_device, adapter, tun, peers,
            callback, test_platform(devices)});
    ClientPacketHandler<NoPunchSender> client_handler(
        NoPunchSender{},
        ClientPacketCore(cipher::Cipher::none(), nat_test, adapter, AllowExternalRoute()));
    dispatcher.emplace(std::move(client_handler), std::move(server_handler), nat_test,
                       current_device);
  }
  ~DispatchFixture() {
    // A destructor body runs before the members are destroyed, so the session and the workers are
    // told to stop while the context and the sockets still exist.
    tun_session->stop();
    stop_manager.stop();
  }

  // The packet is taken by value, so whatever the dispatcher does to the buffer leaves the
  // caller's bytes unchanged. The second buffer is 64 KiB and new for each packet, so nothing
  // carries over between calls.
  void receive(Dispatcher& d, Bytes bytes, const channel::RouteKey& key) {
    Bytes extend(65536);
    d.handle(bytes, extend, key, *context);
  }
  void receive(Bytes bytes) { receive(*dispatcher, std::move(bytes), from_peer()); }
  channel::RouteKey from_peer() const { return LoopbackContext::key_from(peer.addr()); }

  UdpEndpoint server;
  UdpEndpoint peer;
  LoopbackContext context;
  StopManager stop_manager;
  SharedCurrentDevice current_device;
  SharedPeerTable peers = std::make_shared<PeerTable>();
  std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
  tun_tap_device::DeviceAdapter adapter;
  std::shared_ptr<DeviceFactory> devices = std::make_shared<DeviceFactory>();
  std::optional<Tun> tun_session;
  std::optional<Dispatcher> dispatcher;
};

// A packet the peer handler refuses with "Unsupported": the mark that it got there.
Bytes unsupported_control(Ipv4Addr destination, std::uint8_t ttl = 0xFF,
                          std::uint8_t byte0 = 0x02) {
  // Without a payload the packet is just its 12-byte header: first byte, protocol 3, transport 9,
  // TTL, source and destination. Passing 0x42 as the first byte sets the gateway flag, which marks
  // a packet as coming from the server.
  return overlay(byte0, 3, 9, ttl, kPeer, destination);
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // plain prefix test.
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(Dispatch, ShortDatagramsAreDroppedSilently) {
  DispatchFixture f;
  lyr::test::LogCapture logs;
  Bytes eleven = unsupported_control(kOwn);
  // One byte short of the 12-byte header. The full packet sent afterwards does leave a log line,
  // which proves that the silence before it was not a broken capture.
  eleven.resize(11);
  f.receive(eleven);
  EXPECT_TRUE(logs.lines().empty());
  f.receive(unsupported_control(kOwn));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("Unsupported"), std::string::npos) << logs.lines()[0];
}

// A STUN Binding Success Response (RFC 5389) with an XOR-MAPPED-ADDRESS of 203.0.113.5:40000.
Bytes stun_binding_success() {
  // Type 0x0101, then a length of 12 for the single attribute (4 bytes of header and 8 of value),
  // then the magic cookie 0x2112A442. The loop below adds the 12-byte transaction id.
  Bytes m{0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) m.push_back(static_cast<std::uint8_t>(i + 1));
  // The port is XORed with the top half of the cookie: 40000 is 0x9C40, which becomes 0xBD52. The
  // address bytes are XORed with the four cookie bytes in the same way.
  const std::uint16_t xport = 40000 ^ 0x2112;
  m.insert(m.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(xport >> 8),
                     static_cast<std::uint8_t>(xport), 203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 5 ^ 0x42});
  return m;
}

TEST(Dispatch, StunAnswersGoToTheNatTesterOnlyOverUdp) {
  DispatchFixture f;
  lyr::test::LogCapture logs;
  f.receive(stun_binding_success());
  EXPECT_TRUE(logs.lines().empty()) << "consumed before any handler";

  // Over TCP the same bytes are read as an overlay packet. Their fourth byte, 0x0C, then stands
  // where the TTL is, and its low half 12 exceeds its high half 0, so the packet is dropped as
  // stale.
  const channel::RouteKey tcp{channel::ConnectProtocol::TCP, 8, f.peer.addr()};
  f.receive(*f.dispatcher, stun_binding_success(), tcp);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].rfind("warning lyr::handle::recv_data: 丢弃过时包:[1, 1, 0, 12, ", 0),
            0u)
      << logs.lines()[0];
}

TEST(Dispatch, ImpossibleTtlsAreDroppedWithAWarning) {
  struct Case {
    std::uint8_t ttl;
    bool passes;
  };
  // The cases fit one rule: the low half of the byte must be at least 1 and no greater than the
  // high half. 0x51 passes, 0x56 fails because 6 is above 5, and 0xF0 fails because its low half
  // is 0.
  for (const Case c : {Case{0xF0, false}, Case{0x56, false}, Case{0x00, false}, Case{0x11, true},
                       Case{0xFF, true}, Case{0x51, true}}) {
    // A new fixture and capture for each case, so that the single expected line can belong only to
    // this packet.
    DispatchFixture f;
    lyr::test::LogCapture logs;
    f.receive(unsupported_control(kOwn, c.ttl));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << int(c.ttl);
    if (c.passes) {
      EXPECT_NE(lines[0].find("Unsupported"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(
          lines[0],
          fmt::format("warning lyr::handle::recv_data: 丢弃过时包:[2, 3, 9, {}, 10, 26, 0, 9, "
                      "10, 26, 0, 2] {}",
                      c.ttl, f.peer.addr()));
    }
  }
}

enum class Handler { Peer, Server, Relay };

TEST(Dispatch, TheDestinationChoosesTheHandler) {
  struct Case {
    const char* name;
    Ipv4Addr destination;
    std::uint8_t byte0;
    Handler handler;
  };
  const Case cases[] = {
      {"own", kOwn, 0x02, Handler::Peer},
      {"unregistered", Ipv4Addr(0, 0, 0, 2), 0x02, Handler::Peer},
      {"mdns", Ipv4Addr(224, 0, 0, 251), 0x02, Handler::Peer},
      {"broadcast", Ipv4Addr(255, 255, 255, 255), 0x02, Handler::Peer},
      {"unspecified", Ipv4Addr(), 0x02, Handler::Peer},
      {"virtual_broadcast", Ipv4Addr(10, 26, 0, 255), 0x02, Handler::Peer},
      {"unregistered_from_server", Ipv4Addr(0, 0, 0, 2), 0x42, Handler::Server},
      {"own_from_server", kOwn, 0x42, Handler::Server},
      {"server_address", Ipv4Addr(0, 0, 0, 1), 0x02, Handler::Relay},
      {"other_device", Ipv4Addr(10, 26, 0, 77), 0x02, Handler::Relay},
  };
  for (const Case& c : cases) {
    DispatchFixture f;
    lyr::test::LogCapture logs;
    // Control 9 fails "Unsupported" in both the peer and the server handler; the server handler
    // also warns about a packet that did not come from the server.
    f.receive(unsupported_control(c.destination, 0xFF, c.byte0));
    const auto lines = logs.lines();
    // No handler reports its name, so it is inferred from the log. A relayed packet finds no route
    // in this empty context; the other two both end in an error line, and the extra route_key
    // warning tells the server handler from the peer handler.
    const bool relayed = has_line_starting(lines, "info lyr::handle::recv_data::turn: 没有路由 ");
    const bool failed = has_line_starting(lines, "error lyr::handle::recv_data: [");
    const bool server =
        has_line_starting(lines, "warning lyr::handle::recv_data::server: route_key=");
    EXPECT_EQ(relayed, c.handler == Handler::Relay) << c.name;
    EXPECT_EQ(failed, c.handler != Handler::Relay) << c.name;
    EXPECT_EQ(server, c.handler == Handler::Server) << c.name;
  }
}

TEST(Dispatch, HandlerErrorsCostOnePacketAndNameTheThreadAndSender) {
  DispatchFixture f;
  lyr::test::LogCapture logs;
  std::thread main_udp([&] {
    // The error line begins with the name of the receiving thread, so the name has to be set
    // inside the thread and before the first packet.
    set_current_thread_name("mainUdp");
    f.receive(unsupported_control(kOwn));
    // A valid heartbeat right after the failing packet, on the same thread. Its answer is
    // transport 2 with the addresses swapped and the payload echoed, and it must add no second log
    // line.
    f.receive(overlay(0x02, 3, 1, 0xFF, kPeer, kOwn, heartbeat_payload(1000, 7)));
  });
  main_udp.join();
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            fmt::format("error lyr::handle::recv_data: [mainUdp]-{}-Unsupported", f.peer.addr()));
  const auto answer = f.peer.recv();
  ASSERT_TRUE(answer) << "the next packet is handled";
  EXPECT_EQ(*answer, overlay(0x02, 3, 2, 0xFF, kOwn, kPeer, heartbeat_payload(1000, 7)));
}

TEST(Dispatch, ReceivedBytesAreMeteredForUsOnly) {
  const auto meter = channel::TrafficMeterMultiAddress::new_(10);
  DispatchFixture f(meter);
  f.receive(overlay(0x02, 3, 1, 0xFF, kPeer, kOwn, heartbeat_payload(1, 1)));
  // This packet has the same source but goes to another device. Had it been metered, its 42 bytes
  // would have brought the total for kPeer to 58 instead of 16, which is the 12-byte header plus 4
  // bytes of heartbeat.
  f.receive(overlay(0x02, 4, 4, 0x66, kPeer, Ipv4Addr(10, 26, 0, 77), Bytes(30, 1)));
  const auto counted = meter.address(kPeer);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->total, 16u) << "the heartbeat only; relayed packets are not ours";
}

TEST(Dispatch, CopiesShareTheEngineState) {
  DispatchFixture f;
  // The copy is made before the registration, so the first dispatcher can learn the new address
  // only through state that both share.
  Dispatcher copy = *f.dispatcher;
  // A registration taken by one copy is what the other copy sees next.
  const Wire response = Wire().ip(1, Ipv4Addr(10, 26, 0, 5)).ip(2, kGateway).ip(3, kMask);
  f.receive(copy, overlay(0x42, 1, 2, 0xFF, kGateway, kOwn, response),
            LoopbackContext::key_from(f.server.addr()));
  EXPECT_EQ(f.current_device->load().virtual_ip, Ipv4Addr(10, 26, 0, 5));
  EXPECT_EQ(f.devices->created(), 1u);
  lyr::test::LogCapture logs;
  f.receive(unsupported_control(Ipv4Addr(10, 26, 0, 5)));
  EXPECT_TRUE(has_line_starting(logs.lines(), "error lyr::handle::recv_data: ["))
      << "the new address is ours in the first copy too";
}

// A host callback that throws once, on the real receive thread: the packet is lost, the
// listener logs it and goes on, and the next packet reaches the host.
TEST(Dispatch, AHostCallbackThatThrowsCostsOnePacket) {
  DispatchFixture f;
  lyr::test::LogCapture logs;
  f.callback->error_throws.store(1);
  // Counted before the listener starts, so that one more worker at the end means the receive
  // thread survived the exception.
  const std::size_t workers = f.stop_manager.worker_count();
  auto thread = channel::start_main_udp_listen(f.stop_manager, *f.dispatcher, *f.context);
  ASSERT_TRUE(thread.ok()) << thread.error().to_string();
  const Bytes token_error = overlay(0x42, 2, 1, 0xFF, kGateway, kOwn);
  f.server.send_to(token_error, f.context.local);
  f.server.send_to(token_error, f.context.local);
  // Waits up to 5 seconds (500 times 10 ms) for the receive thread. The call that throws leaves no
  // record, so the first error seen here comes from the second packet.
  for (int i = 0; i < 500 && f.callback->records().errors.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(f.callback->records().errors.size(), 1u) << "the second packet was handled";
  EXPECT_EQ(f.callback->records().errors[0].code, ErrorType::TokenError);
  EXPECT_TRUE(logs.contains(
      fmt::format("[mainUdp]-{}-handler failed: host callback failed", f.server.addr())));
  EXPECT_EQ(f.stop_manager.worker_count(), workers + 1) << "the listener is still running";
  // The listener runs until it is told to stop, so joining first would block the test.
  f.stop_manager.stop();
  thread->join();
}

}  // namespace
}  // namespace lyr::handle::recv_data::test
