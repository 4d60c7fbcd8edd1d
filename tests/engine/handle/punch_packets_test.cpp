// The punch packets against independent readers: the Python cipher oracle decrypts them and protoc
// decodes the PunchInfo payload.

#include "handle/maintain/punch_packets.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/program_runner.hpp"

namespace lyr::handle::maintain {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The plain packet as the Python oracle decrypts it, or empty on failure.
Bytes oracle_decrypt(const std::string& model, const std::string& password,
                     std::span<const std::uint8_t> packet) {
  const nlohmann::json request{
      {"op", "decrypt"},
      {"cases", {{{"model", model}, {"password", password}, {"packet", to_hex(packet)}}}}};
  const auto r = test::run_tool(
      {"/usr/bin/python3", LYR_SOURCE_DIR "/tests/engine/cipher/packet_oracle.py"}, request.dump());
  EXPECT_EQ(r.exit_code, 0) << "python oracle failed";
  const auto answers = nlohmann::json::parse(r.out, nullptr, false);
  if (!answers.is_array() || answers.size() != 1 || !answers[0].contains("packet")) {
    ADD_FAILURE() << r.out;
    return {};
  }
  return from_hex(answers[0]["packet"].get<std::string>());
}

std::string protoc_decode_punch_info(std::span<const std::uint8_t> payload) {
  const auto r = test::run_tool({"/usr/bin/protoc", "--decode=PunchInfo",
                                 "--proto_path=" LYR_SOURCE_DIR "/engine/proto", "message.proto"},
                                std::string(payload.begin(), payload.end()));
  EXPECT_EQ(r.exit_code, 0) << "protoc failed";
  return r.out;
}

const Ipv4Addr kOwn(172, 23, 0, 2);
const Ipv4Addr kPeer(172, 23, 0, 9);

TEST(PunchPackets, PunchRequestIsAnEncryptedControlHeader) {
  auto cipher = cipher::Cipher::new_password(cipher::CipherModel::AesGcm, "punch-pw", std::nullopt);
  ASSERT_TRUE(cipher.ok());
  auto packet = punch_request_packet(kOwn, kPeer, cipher.value());
  ASSERT_TRUE(packet.ok()) << packet.error().to_string();
  EXPECT_GT(packet.value().data_len(), 12u) << "the cipher trailer fits the buffer";
  EXPECT_EQ(packet.value().buffer()[0], 0x82) << "encrypt flag set";
  EXPECT_EQ(oracle_decrypt("aes_gcm", "punch-pw", packet.value().buffer()),
            (Bytes{0x02, 3, 3, 0x11, 172, 23, 0, 2, 172, 23, 0, 9}));
}

TEST(PunchPackets, PunchInfoCarriesTheOwnPicture) {
  nat::NatInfo own;
  own.public_ips = {Ipv4Addr(1, 2, 4, 9), Ipv4Addr(1, 2, 4, 10)};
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
