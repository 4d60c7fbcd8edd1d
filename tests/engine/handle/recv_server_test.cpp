// The server packet handler: handshake and key upload, registration with the TUN device and the
// peer list, error packets, heartbeat answers and the server's ICMP and WireGuard traffic.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "handle/handshaker.hpp"
#include "handle/recv_data/server_packet_handler.hpp"
#include "recv_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tun_tap_device/socketpair_device.hpp"
#include "util/notify.hpp"

namespace lyr::handle::recv_data::test {
namespace {

using Handler = ServerPacketHandler<RecordingCallback, Tun>;

// Stands for a client without a virtual address. The server's early packets go to it, and our own
// handshake and registration requests carry it as their source.
const Ipv4Addr kUnregistered(0, 0, 0, 2);
const std::string kToken = "group-token";

// Calls the server handler directly, without a dispatcher. The device starts with no virtual
// address, and time comes from two clocks that the tests set by hand, so round trips and rate
// limits can be checked exactly without sleeping.
struct ServerFixture {
  explicit ServerFixture(bool encrypted = false, bool allow_wire_guard = false)
      : current_device(std::make_shared<CurrentDeviceCell>(CurrentDeviceInfo::new0(server.addr()))),
        stop_manager(StopManager::new_([] {})),
        session_key(32) {
    // A fixed pattern, so that the oracle can be given the same key. The last byte is 31 * 7 + 1 =
    // 218, so no value overflows.
    for (std::size_t i = 0; i < session_key.size(); ++i)
      session_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    cipher::Cipher server_cipher =
        encrypted ? cipher::Cipher::new_key(std::span<const std::uint8_t, 32>(session_key), kToken)
                  : cipher::Cipher::none();
    BaseConfigInfo config;
    config.name = "laptop";
    config.token = kToken;
    config.device_id = "device-1";
    // Set together with the cipher above. The flag and the cipher have to agree, since one
    // describes the session and the other protects it.
    config.server_secret = encrypted;
    config.allow_wire_guard = allow_wire_guard;
    // The lambda holds its own reference to the clock, so the copies kept by the handshake and the
    // handler stay valid and still follow each call to advance().
    const auto now_fn = [clock = mono_ns] {
      return channel::Instant(channel::Duration(clock->load()));
    };
    // The handler receives this same handshake, and the tests read the server's key back through
    // it to see whether a key was accepted.
    handshake.emplace(Handshake::new_(std::make_shared<ServerKeySlot>(), now_fn));
    tun.emplace(Tun::new_(stop_manager, *context, current_device, ExternalRoute(),
                          cipher::Cipher::none(), server_cipher, peers,
                          compression::Compressor::None, adapter));
    handler.emplace(ServerPacketParts<RecordingCallback, Tun>{
        server_cipher, config, nat_test, ExternalRoute(), *handshake, current_device, adapter, *tun,
        peers, callback, test_platform(devices), now_fn,
        [clock = wall_ms] { return clock->load(); }});
  }
  ~ServerFixture() {
    tun->stop();
    stop_manager.stop();
  }

  CurrentDeviceInfo snapshot() const { return current_device->load(); }

  Status handle(Bytes bytes, const channel::RouteKey& key) {
    return handle_with(*handler, bytes, key);
  }
  Status handle(Bytes bytes) { return handle(std::move(bytes), server_key()); }
  // The packet is a view over the caller's bytes, so the buffer must outlive the call and must not
  // be shared between threads. Bytes that cannot form a packet come back as an error before the
  // handler runs. The device info is a snapshot taken at the moment of the call, so two concurrent
  // calls may both start from the same old state.
  Status handle_with(Handler& h, Bytes& bytes, const channel::RouteKey& key) {
    auto packet = SpanPacket::new_(std::span<std::uint8_t>(bytes));
    if (!packet) return std::move(packet).error();
    return h.handle(*packet, key, *context, snapshot());
  }
  channel::RouteKey server_key() const { return LoopbackContext::key_from(server.addr()); }
  // Moves only the monotonic clock; the wall clock used for round trips is set separately through
  // wall_ms.
  void advance(std::chrono::milliseconds by) {
    mono_ns->fetch_add(std::chrono::duration_cast<channel::Duration>(by).count());
  }

  // Must stay ahead of current_device: members are initialized in order of declaration, and the
  // initializer of current_device asks this endpoint for its address.
  UdpEndpoint server;
  LoopbackContext context;
  SharedCurrentDevice current_device;
  SharedPeerTable peers = std::make_shared<PeerTable>();
  std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
  std::shared_ptr<DeviceFactory> devices = std::make_shared<DeviceFactory>();
  tun_tap_device::DeviceAdapter adapter;
  nat::NatTest nat_test = nat::NatTest::new_({}, std::nullopt, std::nullopt, {30001}, 30002, false,
                                             nat::PunchModel::All);
  StopManager stop_manager;
  Bytes session_key;
  // 1000 s after the clock's zero, so "a minute back" is a real minute back.
  std::shared_ptr<std::atomic<channel::Duration::rep>> mono_ns =
      std::make_shared<std::atomic<channel::Duration::rep>>(1'000'000'000'000);
  // Wall time in milliseconds. Heartbeats carry only its low 16 bits, so the tests choose values
  // whose low part is easy to read.
  std::shared_ptr<std::atomic<std::uint64_t>> wall_ms =
      std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
  std::optional<Handshake> handshake;
  std::optional<Tun> tun;
  std::optional<Handler> handler;
};

// A packet from the server (gateway flag) to `destination`.
Bytes from_server(std::uint8_t protocol, std::uint8_t transport,
                  std::span<const std::uint8_t> payload, Ipv4Addr destination = kOwn) {
  // The first byte 0x42 is what marks the sender as the server; the source is the gateway address.
  return overlay(0x42, protocol, transport, 0xFF, kGateway, destination, payload);
}

// Fields 1 to 3 are address, gateway and netmask, 4 is the epoch of the device list, 5 repeats
// once per device, and 6 and 7 are the public address and port the server saw us at.
Wire registration(Ipv4Addr ip, Ipv4Addr netmask, std::uint32_t epoch,
                  const std::vector<Wire>& devices = {}) {
  Wire w;
  w.ip(1, ip).ip(2, kGateway).ip(3, netmask).varint(4, epoch);
  for (const Wire& d : devices) w.message(5, d);
  // The port is sent as 65536 + 41000 = 106536, which does not fit in 16 bits; the tests expect
  // 41000 to be what remains.
  w.ip(6, Ipv4Addr(198, 51, 100, 20)).varint(7, 0x1'0000 + 41000);
  return w;
}

// Goes to the unregistered address, because the client has no virtual address until this packet
// has been handled.
Bytes registration_packet(Ipv4Addr ip = kOwn, Ipv4Addr netmask = kMask, std::uint32_t epoch = 4) {
  return from_server(
      1, 2, registration(ip, netmask, epoch, {device_info("peer-a", Ipv4Addr(10, 26, 0, 9), 0)}),
      kUnregistered);
}

std::vector<std::string> names(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(ServerRegistration, FirstResponseFiresTheCallbacksInOrder) {
  // A device that cannot be created does not fail the registration: the host gets an error where
  // it would have got create_tun, and the peer list and the success still follow.
  for (const bool device_fails : {false, true}) {
    ServerFixture f;
    f.devices->fail = device_fails;
    ASSERT_TRUE(f.handle(registration_packet()).ok());
    EXPECT_EQ(f.callback->events(),
              device_fails ? names({"register", "error", "peer_client_list", "success"})
                           : names({"register", "create_tun", "peer_client_list", "success"}));
    const auto registers = f.callback->records().registers;
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(registers[0].virtual_ip, kOwn);
    EXPECT_EQ(registers[0].virtual_netmask, kMask);
    EXPECT_EQ(registers[0].virtual_gateway, kGateway);
    if (device_fails) {
      ASSERT_EQ(f.callback->records().errors.size(), 1u);
      EXPECT_EQ(f.callback->records().errors[0].code, ErrorType::FailedToCrateDevice);
    } else {
      ASSERT_EQ(f.callback->records().tuns.size(), 1u);
      EXPECT_EQ(f.callback->records().tuns[0].name, "lyrtest0");
      EXPECT_EQ(f.callback->records().tuns[0].version, "");
      ASSERT_EQ(f.devices->configs.size(), 1u);
      EXPECT_EQ(f.devices->configs[0].virtual_network, Ipv4Addr(10, 26, 0, 0));
    }

    const CurrentDeviceInfo now = f.snapshot();
    EXPECT_EQ(now.status, ConnectionStatus::Connected);
    EXPECT_EQ(now.virtual_ip, kOwn);
    EXPECT_EQ(now.broadcast_ip, Ipv4Addr(10, 26, 0, 255));
    EXPECT_EQ(now.connect_server, f.server.addr());
    // Registration alone installs a direct route to the gateway. Nothing has been measured yet,
    // hence the large round trip of 9999; a heartbeat answer brings a real one.
    const auto route = f.context.routes().route_one(kGateway);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->rt, 9999);
    EXPECT_EQ(route->metric, 1);
    EXPECT_EQ(f.peers->epoch(), 4);
    EXPECT_EQ(f.nat_test.nat_info().public_ports, (std::vector<std::uint16_t>{41000}))
        << "the port keeps its low 16 bits";
  }
}

TEST(ServerRegistration, RepeatKeepsTheDeviceAndANewNetmaskRecreatesIt) {
  ServerFixture f;
  ASSERT_TRUE(f.handle(registration_packet()).ok());
  ASSERT_EQ(f.devices->created(), 1u);

  // Capturing starts after the first registration, so a message about stopping a session could
  // come only from the repeat.
  lyr::test::LogCapture logs;
  ASSERT_TRUE(f.handle(registration_packet()).ok());
  EXPECT_EQ(f.devices->created(), 1u) << "same address, gateway and netmask";
  EXPECT_FALSE(logs.contains("stopping current tun device session"));
  EXPECT_EQ(f.callback->events(), names({"register", "create_tun", "peer_client_list", "success",
                                         "register", "peer_client_list"}))
      << "no second success while connected";

  // The address and gateway stay the same and only the netmask widens. That is enough to replace
  // the device, and with 16 host bits the broadcast address becomes 10.26.255.255.
  ASSERT_TRUE(f.handle(registration_packet(kOwn, Ipv4Addr(255, 255, 0, 0))).ok());
  EXPECT_EQ(f.devices->created(), 2u);
  EXPECT_TRUE(logs.contains("stopping current tun device session"));
  EXPECT_TRUE(
      logs.contains("info lyr::handle::recv_data::server: ip发生变化,old:CurrentDeviceInfo"));
  EXPECT_EQ(f.callback->records().tuns.size(), 2u);
  EXPECT_EQ(f.snapshot().broadcast_ip, Ipv4Addr(10, 26, 255, 255));
}

TEST(ServerRegistration, ConcurrentResponsesCreateOneDevice) {
  for (int round = 0; round < 10; ++round) {
    ServerFixture f;
    // Handlers are copied per thread, so whatever prevents a second device has to live in state
    // the copies share, not in the handler object itself.
    Handler second = *f.handler;  // what another receiving thread holds
    std::atomic<int> failures{0};
    auto run = [&](Handler& h) {
      // Each thread builds its own packet, because the handler works on a view of the buffer.
      Bytes bytes = registration_packet();
      if (!f.handle_with(h, bytes, f.server_key()).ok()) failures.fetch_add(1);
    };
    std::thread a(run, std::ref(*f.handler));
    std::thread b(run, std::ref(second));
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(f.devices->created(), 1u) << "round " << round;
    EXPECT_EQ(f.callback->records().tuns.size(), 1u);
    // Success marks the step from connecting to connected. Both responses are handled without
    // error, but only one of them may make that step.
    const auto events = f.callback->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "success"), 1) << "round " << round;
  }
}

TEST(ServerRegistration, ConcurrentChangesLeaveTheDeviceOfTheStoredAddress) {
  for (int round = 0; round < 3; ++round) {
    ServerFixture f;
    // Only the first creation is slow. The second registration starts about 50 ms in, leaving some
    // 150 ms in which the two overlap.
    f.devices->first_delay = std::chrono::milliseconds(200);
    Handler second = *f.handler;
    auto run = [&](Handler& h, Ipv4Addr ip) {
      Bytes bytes = registration_packet(ip);
      EXPECT_TRUE(f.handle_with(h, bytes, f.server_key()).ok());
    };
    std::thread a(run, std::ref(*f.handler), Ipv4Addr(10, 26, 0, 2));
    // The first registration is inside its slow device creation when the second arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread b(run, std::ref(second), Ipv4Addr(10, 26, 0, 3));
    a.join();
    b.join();
    // The addresses differ, so both registrations create a device. The last one created must carry
    // the stored address; otherwise the device would run with an address the engine no longer
    // uses.
    std::lock_guard lock(f.devices->mutex);
    ASSERT_EQ(f.devices->configs.size(), 2u) << "round " << round;
    EXPECT_EQ(f.devices->configs.back().virtual_ip, f.snapshot().virtual_ip) << "round " << round;
  }
}

TEST(ServerRegistration, OverTcpTheServerSeesOurTcpPort) {
  ServerFixture f;
  lyr::test::LogCapture logs;
  // The packet and the sender are the same as over UDP; only the protocol of the route differs. It
  // decides that the reported port becomes our public TCP port.
  const channel::RouteKey tcp{channel::ConnectProtocol::TCP, 9, f.server.addr()};
  ASSERT_TRUE(f.handle(registration_packet(), tcp).ok());
  EXPECT_TRUE(logs.contains("info lyr::handle::recv_data::server: 更新公网tcp端口 41000"));
  EXPECT_EQ(f.nat_test.nat_info().public_tcp_port, 41000);
}

TEST(ServerDeviceList, EveryListReplacesTheTableWhateverItsEpoch) {
  ServerFixture f;
  const Wire first = Wire()
                         .varint(1, 9)
                         .message(2, device_info("a", Ipv4Addr(10, 26, 0, 5), 0))
                         .message(2, device_info("b", Ipv4Addr(10, 26, 0, 6), 0));
  ASSERT_TRUE(f.handle(from_server(1, 4, first)).ok());
  EXPECT_EQ(f.peers->epoch(), 9);
  EXPECT_EQ(f.peers->devices().size(), 2u);

  // A lower epoch than the one stored, 3 after 9. The list still wins, and it replaces the table
  // rather than merging into it, so a and b are gone.
  const Wire older = Wire().varint(1, 3).message(2, device_info("c", Ipv4Addr(10, 26, 0, 7), 1));
  ASSERT_TRUE(f.handle(from_server(1, 4, older)).ok());
  EXPECT_EQ(f.peers->epoch(), 3);
  const auto devices = f.peers->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "c");
  EXPECT_EQ(f.callback->records().peer_lists.size(), 2u);
}

TEST(ServerDeviceList, OnlyTheLowByteOfTheStatusCounts) {
  ServerFixture f;
  struct Case {
    const char* name;
    std::uint32_t status;
    std::uint8_t expected;
  };
  // 256 is 0x100, whose low byte is 0, and 257 is 0x101, whose low byte is 1. The epoch is cut in
  // a similar way: 70000 - 65536 = 4464.
  const Case cases[] = {{"d0", 0, 0}, {"d1", 1, 1}, {"d256", 256, 0}, {"d257", 257, 1}};
  Wire list;
  list.varint(1, 70000);  // the epoch keeps its low 16 bits
  std::uint8_t host = 10;
  for (const Case& c : cases)
    list.message(2, device_info(c.name, Ipv4Addr(10, 26, 0, host++), c.status));
  ASSERT_TRUE(f.handle(from_server(1, 4, list)).ok());
  EXPECT_EQ(f.peers->epoch(), 70000 & 0xFFFF);
  const auto lists = f.callback->records().peer_lists;
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lists[0][i].name, cases[i].name) << "the server's order";
    EXPECT_EQ(lists[0][i].status, cases[i].expected) << cases[i].name;
  }
}

TEST(ServerDeviceList, PlainListOnAnEncryptedSessionIsRefused) {
  ServerFixture f(true);
  // The session expects encryption, but this list is sent in the clear. It has to be refused
  // before it reaches the table or the host, so the epoch stays at 0.
  const Status handled = f.handle(from_server(1, 4, Wire().varint(1, 2)));
  ASSERT_FALSE(handled.ok());
  EXPECT_EQ(handled.error().message(), "not encrypt");
  EXPECT_TRUE(f.callback->events().empty());
  EXPECT_EQ(f.peers->epoch(), 0);
}

TEST(ServerDeviceList, UndecodableListFailsWithItsName) {
  ServerFixture f;
  // In protobuf encoding this opens a length-delimited field of nine bytes and then ends, so
  // decoding must fail. The error starts with the name of the message that could not be read.
  const Status handled = f.handle(from_server(1, 4, Bytes{0x0A, 0x09}));
  ASSERT_FALSE(handled.ok());
  EXPECT_EQ(handled.error().message().rfind("PushDeviceList ", 0), 0u) << handled.error().message();
}

// Describes the fixture's cipher to the oracle, which encrypts and decrypts independently of the
// code under test. Key and token must match those the fixture was built with.
nlohmann::json server_cipher_of(const ServerFixture& f) {
  return {{"model", "aes_gcm"}, {"key", to_hex(f.session_key)}, {"token", kToken}};
}

TEST(ServerHeartbeat, AnswerWithANewEpochAsksForTheDeviceListOnce) {
  for (const bool same_epoch : {true, false}) {
    ServerFixture f(true);
    // The table already holds epoch 5, so an answer with 5 brings nothing new, while 6 means that
    // the list has changed.
    f.peers->replace(5, {});
    // An address is stored without a full registration, which would also create a device and set
    // the epoch. The request for the list must carry this address as its source.
    f.current_device->store([&] {
      CurrentDeviceInfo info = f.snapshot();
      info.update(kOwn, kMask, kGateway);
      return info;
    }());
    // The low 16 bits of this time are 1300. The answer echoes 1000, so the round trip is 300 ms;
    // the high part must not enter the calculation.
    f.wall_ms->store(0x55'0000ull * 0x10000 + 1300);
    const Bytes ack = from_server(3, 2, heartbeat_payload(1000, same_epoch ? 5 : 6));
    ASSERT_TRUE(f.handle(oracle_packet("encrypt", server_cipher_of(f), ack)).ok());

    const auto route = f.context.routes().route_one(kGateway);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->rt, 300);
    const auto sent = f.server.drain();
    if (same_epoch) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    // The request has no payload, so the 44 bytes are the 12-byte header and what encryption adds
    // to it.
    EXPECT_EQ(sent[0].size(), 12u + 4 + 16 + 12) << "header, random word, tag and finger";
    EXPECT_EQ(oracle_packet("decrypt", server_cipher_of(f), sent[0]),
              overlay(0x42, 1, 3, 0xFF, kOwn, kGateway));
  }
}

TEST(ServerHeartbeat, EchoFromTheFutureIsIgnored) {
  ServerFixture f;
  // The low 16 bits are 100 but the echo says 200, so the round trip would be -100 ms. No route is
  // added, and the list is not requested either, although epoch 1 differs from the table's 0.
  f.wall_ms->store(0x55'0000ull * 0x10000 + 100);
  ASSERT_TRUE(f.handle(from_server(3, 2, heartbeat_payload(200, 1))).ok());
  EXPECT_FALSE(f.context.routes().route_one(kGateway));
  EXPECT_TRUE(f.server.drain(50).empty());
}

// An empty reported means that the host must hear nothing, and an empty msg that the error carries
// no text. If failure is set, the handler must return that error instead of success.
struct ErrorCase {
  const char* name;
  std::uint8_t transport;
  Bytes payload;
  std::optional<ErrorType> reported;
  std::optional<std::string> msg;
  std::optional<std::string> failure;
};

class ServerErrorPacket : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ServerErrorPacket, ReportsTheServersError) {
  const ErrorCase& c = GetParam();
  ServerFixture f;
  const Status handled = f.handle(from_server(2, c.transport, c.payload));
  if (c.failure) {
    ASSERT_FALSE(handled.ok());
    EXPECT_EQ(handled.error().message(), *c.failure);
  } else {
    ASSERT_TRUE(handled.ok()) << handled.error().to_string();
  }
  const auto errors = f.callback->records().errors;
  ASSERT_EQ(errors.size(), c.reported ? 1u : 0u);
  if (c.reported) {
    EXPECT_EQ(errors[0].code, *c.reported);
    EXPECT_EQ(errors[0].msg, c.msg);
    EXPECT_FALSE(errors[0].source);
  }
  // None of these packets may trigger a message to the server, including the request for a missing
  // key, because no server key is known here.
  EXPECT_TRUE(f.server.drain(50).empty());
}

// Transports 1, 3, 4 and 5 map to their own error types without a text. Others, such as 9 and 0,
// are read as text, and an empty one is reported as an empty string, not as absent. In the last
// case 0xC3 needs a continuation byte, which 0x28 is not, so the handler fails and the host hears
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Transports, ServerErrorPacket,
    ::testing::Values(
        ErrorCase{"token", 1, {}, ErrorType::TokenError, std::nullopt, std::nullopt},
        ErrorCase{"exhausted", 3, {}, ErrorType::AddressExhausted, std::nullopt, std::nullopt},
        ErrorCase{"ip_exists", 4, {}, ErrorType::IpAlreadyExists, std::nullopt, std::nullopt},
        ErrorCase{"invalid_ip", 5, {}, ErrorType::InvalidIp, std::nullopt, std::nullopt},
        ErrorCase{"missing_key_no_slot", 6, {}, std::nullopt, std::nullopt, std::nullopt},
        ErrorCase{"text", 9, text_bytes("服务器维护 \"soon\""), ErrorType::Unknown,
                  "服务器维护 \"soon\"", std::nullopt},
        ErrorCase{"empty_text", 0, {}, ErrorType::Unknown, "", std::nullopt},
        ErrorCase{"not_utf8", 9, Bytes{0xC3, 0x28}, std::nullopt, std::nullopt, "Utf8Error"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ServerErrorPacket, DisconnectStartsOver) {
  ServerFixture f;
  ASSERT_TRUE(f.handle(registration_packet()).ok());
  ASSERT_EQ(f.peers->epoch(), 4);
  ASSERT_TRUE(f.handle(from_server(2, 2, {})).ok());
  EXPECT_EQ(f.snapshot().status, ConnectionStatus::Connecting);
  EXPECT_EQ(f.snapshot().virtual_ip, kOwn) << "only the status changes";
  EXPECT_EQ(f.peers->epoch(), 0);
  const auto errors = f.callback->records().errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, ErrorType::Disconnect);
  const auto sent = f.server.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((Bytes{sent[0].begin(), sent[0].begin() + 12}),
            (Bytes{0x42, 1, 5, 0xFF, 0, 0, 0, 2, 0, 0, 0, 1}))
      << "a handshake request";
}

// The fingerprint is passed separately from the key, so that a test can send a pair that does not
// match.
Wire handshake_response(const OpensslRsaKey& key, std::string_view finger) {
  return Wire().text(1, "9.9.9").varint(2, 1).bytes(3, key.spki_der).text(4, finger);
}

// Generating an RSA key is slow, so each is made once, on first use, and then shared by the tests.
// Two separate functions give two different keys.
const OpensslRsaKey& rsa_key() {
  static const OpensslRsaKey key = make_rsa_key();
  return key;
}
const OpensslRsaKey& other_rsa_key() {
  static const OpensslRsaKey key = make_rsa_key();
  return key;
}

// Checks the header and the length only. The 256 bytes after the header are the size of one
// 2048-bit RSA block, and their content is not examined.
bool is_secret_handshake(const Bytes& packet) {
  return packet.size() == 12 + 256 && Bytes(packet.begin(), packet.begin() + 12) ==
                                          Bytes{0x42, 1, 7, 0xFF, 0, 0, 0, 2, 0, 0, 0, 1};
}

TEST(ServerHandshake, WithoutEncryptionTheResponseLeadsToRegistration) {
  ServerFixture f;
  // The fingerprint is left empty. Without encryption the response is accepted all the same, and
  // the host is told no_secret and gets no public key, even though the handshake keeps it.
  ASSERT_TRUE(f.handle(from_server(1, 6, handshake_response(rsa_key(), ""), kUnregistered)).ok());
  const auto handshakes = f.callback->records().handshakes;
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].display(), "no_secret server version=9.9.9");
  EXPECT_EQ(handshakes[0].public_key, nullptr);
  EXPECT_TRUE(f.handshake->server_key()->get()) << "the key is kept even unchecked";
  // The handshake also fixes the default route, so that later traffic for the server uses the link
  // this answer came in on.
  EXPECT_EQ((*f.context)->default_route_key(), f.server_key());
  const auto sent = f.server.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((Bytes{sent[0].begin(), sent[0].begin() + 12}),
            (Bytes{0x42, 1, 1, 0xFF, 0, 0, 0, 2, 0, 0, 0, 1}))
      << "a plain registration request";
}

TEST(ServerHandshake, AKeyThatDoesNotMatchItsFingerprintIsRefused) {
  ServerFixture f(true);
  lyr::test::LogCapture logs;
  // The key is real, but the fingerprint belongs to the other one. The refusal shows in the log
  // and in the absence of a stored key, report and reply; the handler still returns success.
  ASSERT_TRUE(f.handle(from_server(1, 6, handshake_response(rsa_key(), other_rsa_key().finger),
                                   kUnregistered))
                  .ok());
  EXPECT_FALSE(f.handshake->server_key()->get());
  EXPECT_TRUE(f.callback->events().empty());
  EXPECT_TRUE(f.server.drain(50).empty());
  EXPECT_TRUE(logs.contains("服务端密钥和指纹不匹 配拒绝握手,指纹1:\"" + rsa_key().finger));
}

TEST(ServerHandshake, TheFirstKeyStaysTheServersKey) {
  ServerFixture f(true);
  // Key and fingerprint match here for both keys, so when the second key is refused later, the
  // reason can only be that it differs from the one already stored.
  const auto response = [](const OpensslRsaKey& key) {
    return from_server(1, 6, handshake_response(key, key.finger), kUnregistered);
  };
  ASSERT_TRUE(f.handle(response(rsa_key())).ok());
  auto handshakes = f.callback->records().handshakes;
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].finger, rsa_key().finger);
  EXPECT_EQ(handshakes[0].display(), "finger=" + rsa_key().finger + " ,server version=9.9.9");
  ASSERT_NE(handshakes[0].public_key, nullptr);
  // Draining empties the socket, so the next check sees only what the repeated response causes.
  auto sent = f.server.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is_secret_handshake(sent[0]));
  ASSERT_EQ(f.handshake->server_key()->finger(), rsa_key().finger);

  // The same key again: the secret handshake goes out again, without a second report.
  ASSERT_TRUE(f.handle(response(rsa_key())).ok());
  sent = f.server.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is_secret_handshake(sent[0]));
  EXPECT_EQ(f.callback->records().handshakes.size(), 1u);

  // Another key: refused.
  lyr::test::LogCapture logs;
  ASSERT_TRUE(f.handle(response(other_rsa_key())).ok());
  EXPECT_TRUE(f.server.drain(50).empty());
  EXPECT_EQ(f.handshake->server_key()->finger(), rsa_key().finger);
  EXPECT_TRUE(
      logs.contains("warning lyr::handle::recv_data::server: 拒绝服务端密钥对变化,原指纹:\"" +
                    rsa_key().finger + "\"，新指纹:\"" + other_rsa_key().finger + "\"，addr:"));
}

TEST(ServerHandshake, MissingSessionKeyIsAnsweredAtMostOncePerSecond) {
  ServerFixture f(true);
  // This request comes before any server key is known, so nothing can be sent. It must not use up
  // the allowance either: the first step below is still at 0 ms and expects an upload.
  const Bytes missing = from_server(2, 6, {}, kUnregistered);
  ASSERT_TRUE(f.handle(missing).ok());
  EXPECT_TRUE(f.server.drain(50).empty()) << "no key to upload without the server's RSA key";

  ASSERT_TRUE(
      f.handle(from_server(1, 6, handshake_response(rsa_key(), rsa_key().finger), kUnregistered))
          .ok());
  // The handshake itself already uploads the key once. That does not count towards the limit,
  // since the request at 0 ms is answered too.
  ASSERT_EQ(f.server.drain().size(), 1u);

  struct Step {
    int at_ms;
    bool uploads;
  };
  int now_ms = 0;
  // The interval runs from the last upload, not from the last request: the refused request at 500
  // ms does not delay the one at 1000 ms. Exactly 1000 ms is enough, while 1999 ms is only 999 ms
  // after the previous upload.
  for (const Step step : {Step{0, true}, Step{500, false}, Step{1000, true}, Step{1999, false}}) {
    // The clock moves by a relative amount, so the absolute times in the table are turned into
    // differences.
    f.advance(std::chrono::milliseconds(step.at_ms - now_ms));
    now_ms = step.at_ms;
    ASSERT_TRUE(f.handle(missing).ok());
    const auto sent = f.server.drain(50);
    ASSERT_EQ(sent.size(), step.uploads ? 1u : 0u) << "at " << step.at_ms << " ms";
    if (step.uploads) {
      EXPECT_TRUE(is_secret_handshake(sent[0]));
    }
  }
}

TEST(ServerHandshake, OnlyTheServerMaySteerTheLinkOrAskForTheKey) {
  ServerFixture f(true);
  // A second socket whose packets carry the server's flag and source address but arrive from
  // another endpoint. The endpoint is what counts.
  UdpEndpoint stranger;
  const auto from_stranger = LoopbackContext::key_from(stranger.addr());
  lyr::test::LogCapture logs;
  ASSERT_TRUE(
      f.handle(from_server(1, 6, handshake_response(rsa_key(), rsa_key().finger), kUnregistered),
               from_stranger)
          .ok());
  EXPECT_TRUE(logs.contains("warning lyr::handle::recv_data::server: route_key=RouteKey"));
  EXPECT_TRUE(logs.contains(",不是来源于服务端地址" + f.server.addr().to_string()));
  EXPECT_TRUE(f.callback->events().empty());
  EXPECT_FALSE(f.handshake->server_key()->get());
  EXPECT_FALSE((*f.context)->default_route_key()) << "the server link stays";
  EXPECT_TRUE(stranger.drain(50).empty());

  // The real server's key has to be stored first. Without it a request for the key goes unanswered
  // whoever sends it, and the check below would prove nothing.
  ASSERT_TRUE(
      f.handle(from_server(1, 6, handshake_response(rsa_key(), rsa_key().finger), kUnregistered))
          .ok());
  ASSERT_EQ(f.server.drain().size(), 1u);
  ASSERT_TRUE(f.handle(from_server(2, 6, {}, kUnregistered), from_stranger).ok());
  // Neither side may receive the key: it is not sent to the stranger, and the stranger's request
  // does not cause an upload to the server.
  EXPECT_TRUE(stranger.drain(50).empty());
  EXPECT_TRUE(f.server.drain(50).empty());
}

TEST(ServerHandshake, SecretHandshakeResponseLeadsToAnEncryptedRegistration) {
  ServerFixture f(true);
  lyr::test::LogCapture logs;
  // The answer has an empty body; that it decrypts with the session key shows that the server has
  // that key. The client then registers over the encrypted link.
  const Bytes answer = from_server(1, 8, {}, kUnregistered);
  ASSERT_TRUE(f.handle(oracle_packet("encrypt", server_cipher_of(f), answer)).ok());
  EXPECT_TRUE(logs.contains("info lyr::handle::recv_data::server: SecretHandshakeResponse"));
  EXPECT_TRUE(logs.contains("发送注册请求，BaseConfigInfo"));
  const auto sent = f.server.drain();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes plain = oracle_packet("decrypt", server_cipher_of(f), sent[0]);
  // Guards the header comparison below, which would read past the end of a shorter result.
  ASSERT_GE(plain.size(), 12u);
  EXPECT_EQ((Bytes{plain.begin(), plain.begin() + 12}),
            (Bytes{0x42, 1, 1, 0xFF, 0, 0, 0, 2, 0, 0, 0, 1}));
}

TEST(ServerHandshake, NoRegistrationWhileRegistered) {
  ServerFixture f;
  ASSERT_TRUE(f.handle(registration_packet()).ok());
  // Discards anything the registration itself may have sent, so that the last check concerns only
  // the second packet.
  f.server.drain(20);
  lyr::test::LogCapture logs;
  ASSERT_TRUE(f.handle(from_server(1, 8, {})).ok());
  EXPECT_TRUE(logs.contains("已连接的不需要注册，BaseConfigInfo"));
  EXPECT_TRUE(f.server.drain(50).empty());
}

struct ControlCase {
  const char* name;
  std::uint8_t protocol;
  std::uint8_t transport;
  Bytes payload;
  std::optional<std::string> failure;
};

class ServerControl : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ServerControl, ChecksAndIgnores) {
  const ControlCase& c = GetParam();
  ServerFixture f;
  const Status handled = f.handle(from_server(c.protocol, c.transport, c.payload));
  if (c.failure) {
    ASSERT_FALSE(handled.ok());
    EXPECT_EQ(handled.error().message(), *c.failure);
    EXPECT_EQ(handled.error().kind(), ErrorKind::InvalidData);
  } else {
    EXPECT_TRUE(handled.ok()) << handled.error().to_string();
  }
  // Accepted or refused, none of these packets may reach the host or cause a reply to the server.
  EXPECT_TRUE(f.callback->events().empty());
  EXPECT_TRUE(f.server.drain(20).empty());
}

// Length limits are probed from below: 3 bytes where heartbeats and their answers need 4, and 5
// where an address reply needs 6. Unknown control transports fail with Unsupported, while an
// unknown service, turn or protocol number is ignored and counts as success.
INSTANTIATE_TEST_SUITE_P(
    Packets, ServerControl,
    ::testing::Values(ControlCase{"heartbeat", 3, 1, heartbeat_payload(1, 1), std::nullopt},
                      ControlCase{"short_heartbeat", 3, 1, Bytes{1, 2, 3}, "len < 4"},
                      ControlCase{"short_ack", 3, 2, Bytes{1, 2, 3}, "len < 4"},
                      ControlCase{"punch_request", 3, 3, {}, std::nullopt},
                      ControlCase{"punch_response", 3, 4, {}, std::nullopt},
                      ControlCase{"addr_query", 3, 5, {}, std::nullopt},
                      ControlCase{"short_addr_reply", 3, 6, Bytes{1, 2, 3, 4, 5}, "len < 6"},
                      ControlCase{"control_0", 3, 0, {}, "Unsupported"},
                      ControlCase{"control_7", 3, 7, {}, "Unsupported"},
                      ControlCase{"unknown_service", 1, 9, {}, std::nullopt},
                      ControlCase{"ip_other_transport", 4, 201, Bytes{1}, std::nullopt},
                      ControlCase{"other_turn", 5, 1, Bytes{1}, std::nullopt},
                      ControlCase{"protocol_9", 9, 1, {}, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ServerControl, AddrReplyTeachesOurPublicAddress) {
  ServerFixture f;
  // Four address bytes, then the port with the high byte first: 0x9C40 is 40000.
  ASSERT_TRUE(f.handle(from_server(3, 6, Bytes{198, 51, 100, 20, 0x9C, 0x40})).ok());
  const nat::NatInfo info = f.nat_test.nat_info();
  EXPECT_EQ(info.public_ports, (std::vector<std::uint16_t>{40000}));
}

TEST(ServerIp, EchoRepliesToUsReachTheDevice) {
  for (const bool wire_guard : {false, true}) {
    ServerFixture f(false, wire_guard);
    ASSERT_TRUE(f.handle(registration_packet()).ok());
    ASSERT_EQ(f.devices->created(), 1u);
    // The far end of the device's socket pair; whatever the handler writes to the device can be
    // read from it.
    const int tun = f.devices->peers[0].get();

    const Bytes reply = ipv4_packet(1, kGateway, kOwn, icmp_message(0, text_bytes("pong")));
    // Together with the two packets below, this must be dropped: it is an echo request (type 8)
    // rather than a reply (type 0), the next is a reply addressed to another device, and the last
    // is UDP. Dropping is not an error, so the handler still returns success for each.
    const Bytes request = ipv4_packet(1, kGateway, kOwn, icmp_message(8, text_bytes("ping")));
    const Bytes elsewhere = ipv4_packet(1, kGateway, Ipv4Addr(10, 26, 0, 3), icmp_message(0, {}));
    const Bytes udp = ipv4_packet(17, kGateway, kOwn, udp_datagram(1, 2, {}));
    for (const Bytes* ip : {&reply, &request, &elsewhere, &udp}) {
      ASSERT_TRUE(f.handle(from_server(4, 4, *ip)).ok());
    }
    // Transport 5 carries WireGuard traffic from another virtual address. It is written to the
    // device only if the configuration allows it, and is otherwise dropped without an error.
    const Bytes wg = ipv4_packet(17, Ipv4Addr(10, 26, 0, 40), kOwn, udp_datagram(51820, 9, {}));
    ASSERT_TRUE(f.handle(from_server(4, 5, wg)).ok());

    const auto written = read_device(tun);
    // The device is read once, after all five packets, so the count also proves that the dropped
    // ones left nothing behind.
    ASSERT_EQ(written.size(), wire_guard ? 2u : 1u);
    EXPECT_EQ(written[0], reply);
    if (wire_guard) {
      EXPECT_EQ(written[1], wg);
    }

    // Malformed packets do fail, unlike unwanted ones: here the ICMP message has only 2 bytes, and
    // the next packet has 12 where an IPv4 header needs at least 20.
    const Status short_icmp =
        f.handle(from_server(4, 4, ipv4_packet(1, kGateway, kOwn, Bytes{0, 0})));
    EXPECT_FALSE(short_icmp.ok());
    const Status not_ip = f.handle(from_server(4, 4, Bytes(12, 0)));
    ASSERT_FALSE(not_ip.ok());
    EXPECT_EQ(not_ip.error().message(), "len < 20");
  }
}

}  // namespace
}  // namespace lyr::handle::recv_data::test
