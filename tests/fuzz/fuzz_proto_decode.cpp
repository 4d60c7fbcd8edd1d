// Decodes arbitrary bytes as every control message. Whatever decodes must encode, decode again
// and encode to the same bytes: the codec reaches a fixed point after one round.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "proto/codec.hpp"
#include "proto/message.pb.h"
#include "proto/text_form.hpp"

namespace {

template <class M>
void round_trip(std::span<const std::uint8_t> input) {
  M first;
  if (!lyr::proto::decode_into(input, first)) return;
  (void)lyr::proto::debug_text(first);

  std::string encoded;
  if (!lyr::proto::encode_into(first, encoded)) __builtin_trap();
  M second;
  const auto* data = reinterpret_cast<const std::uint8_t*>(encoded.data());
  if (!lyr::proto::decode_into({data, encoded.size()}, second)) __builtin_trap();
  std::string again;
  if (!lyr::proto::encode_into(second, again)) __builtin_trap();
  if (again != encoded) __builtin_trap();
}

template <class... Ms>
void round_trip_all(std::span<const std::uint8_t> input) {
  (round_trip<Ms>(input), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  round_trip_all<HandshakeRequest, HandshakeResponse, SecretHandshakeRequest, RegistrationRequest,
                 RegistrationResponse, DeviceInfo, DeviceList, PunchInfo, ClientStatusInfo,
                 RouteItem>({data, size});
  return 0;
}
