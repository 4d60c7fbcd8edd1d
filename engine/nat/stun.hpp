#pragma once
// The STUN Binding exchange the NAT test speaks (RFC 5389 layout, big-endian): the 28-byte
// request with a CHANGE-REQUEST attribute, and the addresses read from a Binding Success Response.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "util/socket_addr.hpp"

namespace lyr::nat {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderLen = 20;
inline constexpr std::size_t kStunRequestLen = 28;
using StunRequest = std::array<std::uint8_t, kStunRequestLen>;

// Our address checks carry this in the high 32 bits of the transaction id, which is how the
// receive path tells their answers from other traffic.
inline constexpr std::uint32_t kTransactionIdMarker = 0x6C797231;

// The 96-bit transaction id: 4 high bytes then 8 low bytes.
struct TransactionId {
  std::uint32_t high = 0;
  std::uint64_t low = 0;

  // The id one above, the low part carrying into the high part.
  constexpr TransactionId next() const {
    return low == UINT64_MAX ? TransactionId{high + 1, 0} : TransactionId{high, low + 1};
  }
  bool operator==(const TransactionId&) const = default;
};

// Binding Request, length 8, the cookie, `id`, and CHANGE-REQUEST with flag byte 0x40 for a
// changed IP plus 0x20 for a changed port.
StunRequest encode_binding_request(TransactionId id, bool change_ip, bool change_port);

struct BindingResponse {
  TransactionId id;
  // The first MAPPED-ADDRESS or XOR-MAPPED-ADDRESS, whichever comes first.
  std::optional<SocketAddr> mapped;
  // The first CHANGED-ADDRESS (RFC 3489).
  std::optional<SocketAddr> changed;
};

// Reads a Binding Success Response. None unless the whole datagram is one well-formed message:
// type 0x0101, the cookie, a length that is a multiple of 4 and matches the datagram, attributes
// that fit with their padding, and well-formed address values for the attributes taken. Other
// attributes are skipped.
std::optional<BindingResponse> decode_binding_response(std::span<const std::uint8_t> datagram);

// An address-check request: the marker and a fresh random 64-bit number, no change flags.
StunRequest send_stun_request();

// The mapped address of an answer to one of our address checks: none when the datagram is no
// well-formed answer, lacks the marker bits or has no mapped address.
std::optional<SocketAddr> recv_stun_response(std::span<const std::uint8_t> datagram);

}  // namespace lyr::nat
