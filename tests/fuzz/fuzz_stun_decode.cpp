// Arbitrary datagrams as STUN answers: the decoder, the address-check filter and the receive path
// of the NAT tester must never read out of bounds, and what they accept must be consistent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nat/nat_test.hpp"
#include "nat/stun.hpp"
#include "util/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (lyr::log::set_level(lyr::log::Level::Off), true);
  (void)quiet;
  static lyr::nat::NatTest tester =
      lyr::nat::NatTest::new_({"127.0.0.1:3478"}, std::nullopt, std::nullopt, {40000, 40001}, 40000,
                              true, lyr::nat::PunchModel::All);
  const std::span<const std::uint8_t> bytes(data, size);

  const auto decoded = lyr::nat::decode_binding_response(bytes);
  if (decoded) {
    // Only whole messages of the declared length with the cookie are accepted.
    if (size < 20 || size % 4 != 0 || data[0] != 0x01 || data[1] != 0x01) std::abort();
    if (data[4] != 0x21 || data[5] != 0x12 || data[6] != 0xA4 || data[7] != 0x42) std::abort();
  }
  const auto mapped = lyr::nat::recv_stun_response(bytes);
  if (mapped && (!decoded || decoded->mapped != mapped)) std::abort();

  const bool consumed =
      tester.recv_data(size % 3, lyr::SocketAddr(lyr::Ipv4Addr(127, 0, 0, 1), 3478), bytes);
  if (consumed != (size >= 2 && data[0] == 0x01 && data[1] == 0x01)) std::abort();
  return 0;
}
