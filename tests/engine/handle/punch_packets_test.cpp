// The punch packets against independent readers: the Python cipher oracle decrypts them and protoc
// decodes the PunchInfo payload.

#include "handle/maintain/punch_packets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "punch_oracles.hpp"

namespace lyr::handle::maintain {
namespace {

using test::Bytes;
using test::oracle_decrypt;
using test::protoc_decode_punch_info;

// Seals punch packets from kOwn to kPeer with a password cipher and reads them back from the
// outside. The oracle opens a packet with the same model name and password, the first 12 bytes are
// compared as the plain header, and in the info packet what follows goes to protoc and is compared
// as text. The last test needs no cipher and looks at the message built from an empty NatInfo.
const Ipv4Addr kOwn(172, 23, 0, 2);
const Ipv4Addr kPeer(172, 23, 0, 9);

TEST(PunchPackets, PunchRequestIsAnEncryptedControlHeader) {
  auto cipher = cipher::Cipher::new_password(cipher::CipherModel::AesGcm, "punch-pw", std::nullopt);
  ASSERT_TRUE(cipher.ok());
  auto packet = punch_request_packet(kOwn, kPeer, cipher.value());
  ASSERT_TRUE(packet.ok()) << packet.error().to_string();
  EXPECT_GT(packet.value().data_len(), 12u) << "the cipher trailer fits the buffer";
  EXPECT_EQ(packet.value().buffer()[0], 0x82) << "encrypt flag set";
  // Decryption clears the flag again: 0x82 on the wire is 0x02 plus the top bit. The last eight
  // bytes are the source address, then the destination.
  EXPECT_EQ(oracle_decrypt("aes_gcm", "punch-pw", packet.value().buffer()),
            (Bytes{0x02, 3, 3, 0x11, 172, 23, 0, 2, 172, 23, 0, 9}));
}

TEST(PunchPackets, PunchInfoCarriesTheOwnPicture) {
  nat::NatInfo own;
  own.public_ips = {Ipv4Addr(1, 2, 4, 9), Ipv4Addr(1, 2, 4, 10)};
  // A port of 0 is one not learnt. It keeps its place in the public_ports list, while the single
  // public_port takes the first entry, 40001.
  own.public_ports = {40001, 0};
  own.public_port_range = 12;
  own.nat_type = nat::NatType::Symmetric;
  own.local_ipv4 = Ipv4Addr(198, 18, 0, 7);
  own.ipv6 = nat::Ipv6Octets{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  own.udp_ports = {7000, 7001};
  own.tcp_port = 7000;
  own.public_tcp_port = 40100;
  own.punch_model = nat::PunchModel::IPv4Udp;

  auto cipher =
      cipher::Cipher::new_password(cipher::CipherModel::Chacha20Poly1305, "punch-pw", std::nullopt);
  ASSERT_TRUE(cipher.ok());
  auto packet = punch_info_packet(punch_info_from_nat_info(own), kOwn, kPeer, cipher.value());
  ASSERT_TRUE(packet.ok()) << packet.error().to_string();
  const Bytes plain = oracle_decrypt("chacha20_poly1305", "punch-pw", packet.value().buffer());
  ASSERT_GE(plain.size(), 12u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 12),
            (Bytes{0x02, 5, 1, 0xFF, 172, 23, 0, 2, 172, 23, 0, 9}));
  const std::string text =
      protoc_decode_punch_info(std::span<const std::uint8_t>(plain).subspan(12));
  EXPECT_EQ(text,
            "public_ip_list: 16909321\n"
            "public_ip_list: 16909322\n"
            "public_port: 40001\n"
            "public_port_range: 12\n"
            "local_ip: 3323068423\n"
            "local_port: 7000\n"
            "ipv6: \" \\001\\r\\270\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\001\"\n"
            "ipv6_port: 7000\n"
            "tcp_port: 7000\n"
            "udp_ports: 7000\n"
            "udp_ports: 7001\n"
            "public_ports: 40001\n"
            "public_ports: 0\n"
            "public_tcp_port: 40100\n"
            "punch_model: IPv4Udp\n");
}

TEST(PunchPackets, PunchInfoWithoutLocalAddresses) {
  // Empty port lists must give 0 and a missing IPv6 address must give an empty field, not sixteen
  // zero bytes.
  nat::NatInfo own;  // nothing learned yet: Cone, no addresses
  const PunchInfo info = punch_info_from_nat_info(own);
  EXPECT_EQ(info.public_port(), 0u);
  EXPECT_EQ(info.local_ip(), 0u);
  EXPECT_EQ(info.local_port(), 0u);
  EXPECT_TRUE(info.ipv6().empty());
  EXPECT_EQ(info.ipv6_port(), 0u);
  EXPECT_FALSE(info.reply());
  EXPECT_EQ(info.nat_type(), PunchNatType::Cone);
}

}  // namespace
}  // namespace lyr::handle::maintain
