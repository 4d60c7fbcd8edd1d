/*
 * Checks the records that the packet handlers share: the device's own addresses and status, the
 * peers' entries and the base configuration. Most cases build a record, apply one operation and
 * compare the derived fields. The status test instead puts a record in a CurrentDeviceCell and
 * lets several threads change it, because there a lost or half-written update is the danger.
 */
#include <gtest/gtest.h>

#include <thread>

#include "handle/base_config_info.hpp"
#include "handle/current_device.hpp"
#include "handle/peer_table.hpp"
#include "proto/message.pb.h"

namespace lyr::handle {
namespace {

SocketAddr addr(const char* text) {
  return *SocketAddr::parse(text);
}

TEST(CurrentDevice, IsServerAddrTable) {
  struct Case {
    const char* server;
    const char* candidate;
    bool expected;
  } cases[] = {
      {"[::ffff:10.0.0.1]:29872", "10.0.0.1:29872", true},
      {"[::ffff:10.0.0.1]:29872", "10.0.0.1:29873", false},
      {"10.0.0.1:29872", "10.0.0.1:29872", true},
      {"10.0.0.1:29872", "[::10.0.0.1]:29872", true},
      {"10.0.0.1:29872", "10.0.0.2:29872", false},
      {"10.0.0.1:29872", "[2001:db8::1]:29872", false},
      {"[2001:db8::1]:29872", "[2001:db8::1]:29872", true},
      // Neither has an IPv4 view: the views compare equal.
      {"[2001:db8::1]:29872", "[2001:db8::2]:29872", true},
      {"[2001:db8::1]:29872", "[2001:db8::1]:1", false},
  };
  for (const auto& c : cases) {
    const auto info = CurrentDeviceInfo::new0(addr(c.server));
    EXPECT_EQ(info.is_server_addr(addr(c.candidate)), c.expected)
        << c.server << " vs " << c.candidate;
  }
}

TEST(CurrentDevice, UpdateDerivesNetworkAndBroadcast) {
  auto info = CurrentDeviceInfo::new0(addr("198.18.0.1:29872"));
  EXPECT_EQ(info.status, ConnectionStatus::Connecting);
  info.update(Ipv4Addr(172, 23, 0, 5), Ipv4Addr(255, 255, 255, 0), Ipv4Addr(172, 23, 0, 1));
  EXPECT_EQ(info.virtual_network, Ipv4Addr(172, 23, 0, 0));
  EXPECT_EQ(info.broadcast_ip, Ipv4Addr(172, 23, 0, 255));
  EXPECT_EQ(info.status, ConnectionStatus::Connected);
}

TEST(CurrentDevice, ChangeStatusKeepsOtherFieldsUnderConcurrentWriters) {
  auto start = CurrentDeviceInfo::new0(addr("198.18.0.1:29872"));
  start.update(Ipv4Addr(172, 23, 0, 5), Ipv4Addr(255, 255, 255, 0), Ipv4Addr(172, 23, 0, 1));
  CurrentDeviceCell cell(start);
  // Same status again: the same record is stored and returned.
  EXPECT_EQ(change_status(cell, ConnectionStatus::Connected), start);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cell, t] {
      for (int i = 0; i < 2000; ++i) {
        // At the same i, threads with an even and an odd t write opposite statuses, so the writers
        // keep competing to replace the record.
        change_status(cell,
                      (i + t) % 2 ? ConnectionStatus::Connected : ConnectionStatus::Connecting);
        const auto snap = cell.load();
        // Only the status may vary between snapshots; a different address would mean that a writer
        // stored a damaged record.
        ASSERT_EQ(snap.virtual_ip, Ipv4Addr(172, 23, 0, 5));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cell.load().virtual_gateway, Ipv4Addr(172, 23, 0, 1));
}

TEST(PeerTable, DeviceStatusLowByteDecidesOnline) {
  struct Case {
    std::uint32_t device_status;
    // The low byte is reduced to 0 or 1, not merely cut off: 0x100 has a zero low byte and gives
    // 0, while 0x1FF has 0xFF there and gives 1.
    std::uint8_t status;
  } cases[] = {{0, 0}, {1, 1}, {0x100, 0}, {0x1FF, 1}};
  for (const auto& c : cases) {
    ::DeviceInfo msg;
    msg.set_name("peer");
    // The address travels as a number with the first octet on top: AC, 17, 00, 07 is 172.23.0.7.
    msg.set_virtual_ip(0xAC170007);
    msg.set_device_status(c.device_status);
    const auto info = PeerDeviceInfo::from_message(msg);
    EXPECT_EQ(info.status, c.status) << c.device_status;
    EXPECT_EQ(info.virtual_ip, Ipv4Addr(172, 23, 0, 7));
  }
}

TEST(BaseConfigInfo, DebugTextMasksSecrets) {
  BaseConfigInfo info;
  info.name = "dev";
  info.token = "secret-token";
  info.device_id = "machine-code-value";
  info.client_secret_hash = std::array<std::uint8_t, 16>{0xAB};
  info.server_addr = "198.18.0.1:29872";
  const auto text = info.debug_text();
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_EQ(text.find("machine-code-value"), std::string::npos);
  // The hash begins with 0xAB, so its lowercase hex form would show here. The check covers the
  // whole text, so no other field or label may contain these letters either.
  EXPECT_EQ(text.find("ab"), std::string::npos);
  EXPECT_NE(text.find("name: \"dev\""), std::string::npos);
  // The mtu was not set above, so this is the default of a new record.
  EXPECT_NE(text.find("mtu: 1420"), std::string::npos);
}

}  // namespace
}  // namespace lyr::handle
