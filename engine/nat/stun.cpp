/*
 * Builds STUN Binding requests and reads Binding Success Responses byte by byte in network order.
 * An answer is checked as a whole first, then its attributes are walked and decode_address unpacks
 * the address values. send_stun_request and recv_stun_response work as a pair on top of this: the
 * marker that one puts into the high part of the transaction id is what the other looks for. No
 * state is kept between calls.
 */
#include "nat/stun.hpp"

#include <cstring>

#include "nat/random.hpp"

namespace lyr::nat {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kAttrMappedAddress = 0x0001;
constexpr std::uint16_t kAttrChangeRequest = 0x0003;
constexpr std::uint16_t kAttrChangedAddress = 0x0005;
constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
constexpr std::uint8_t kChangeIpFlag = 0x40;
constexpr std::uint8_t kChangePortFlag = 0x20;
constexpr std::uint8_t kFamilyIpv4 = 0x01;
constexpr std::uint8_t kFamilyIpv6 = 0x02;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint64_t be64(const std::uint8_t* p) {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// MAPPED-ADDRESS / CHANGED-ADDRESS value, or with `xor_key` (cookie then transaction id, the 16
// bytes following the message length) XOR-MAPPED-ADDRESS. None when the value is malformed.
std::optional<SocketAddr> decode_address(std::span<const std::uint8_t> value,
                                         const std::uint8_t* xor_key) {
  if (value.size() < 4) return std::nullopt;
  const std::uint8_t family = value[1];
  std::uint16_t port = be16(&value[2]);
  // The port is masked with the first two bytes of the cookie, 0x2112: 0x2C84 on the wire becomes
  // 0x0D96, port 3478.
  if (xor_key != nullptr) port ^= be16(xor_key);
  if (family == kFamilyIpv4 && value.size() == 8) {
    std::uint8_t ip[4];
    for (std::size_t i = 0; i < 4; ++i) {
      // IPv4 uses just the four cookie bytes of the key, while the IPv6 loop below runs on into
      // the transaction id.
      ip[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xor_key ? xor_key[i] : 0));
    }
    return SocketAddr(Ipv4Addr::from_octets(ip), port);
  }
  if (family == kFamilyIpv6 && value.size() == 20) {
    in6_addr ip{};
    for (std::size_t i = 0; i < 16; ++i) {
      ip.s6_addr[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xor_key ? xor_key[i] : 0));
    }
    return SocketAddr::v6(ip, port);
  }
  return std::nullopt;
}

}  // namespace

StunRequest encode_binding_request(TransactionId id, bool change_ip, bool change_port) {
  StunRequest out{};
  put16(&out[0], kBindingRequest);
  // The length leaves out the 20-byte message header: 4 bytes of attribute header plus 4 of value.
  put16(&out[2], 8);
  put32(&out[4], kStunMagicCookie);
  put32(&out[8], id.high);
  put32(&out[12], static_cast<std::uint32_t>(id.low >> 32));
  put32(&out[16], static_cast<std::uint32_t>(id.low));
  put16(&out[20], kAttrChangeRequest);
  put16(&out[22], 4);
  // The three value bytes before this one stay 0 from the initialization. Both changes together
  // give 0x60.
  out[27] = static_cast<std::uint8_t>((change_ip ? kChangeIpFlag : 0) |
                                      (change_port ? kChangePortFlag : 0));
  return out;
}

std::optional<BindingResponse> decode_binding_response(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kStunHeaderLen) return std::nullopt;
  const std::uint8_t* p = datagram.data();
  const std::size_t body_len = be16(p + 2);
  // The length must match the datagram exactly, so a cut message or trailing bytes are refused
  // before any attribute is read.
  if (be16(p) != kBindingSuccess || be32(p + 4) != kStunMagicCookie || body_len % 4 != 0 ||
      kStunHeaderLen + body_len != datagram.size()) {
    return std::nullopt;
  }
  BindingResponse out;
  out.id = TransactionId{be32(p + 8), be64(p + 12)};
  const std::uint8_t* xor_key = p + 4;
  std::size_t pos = kStunHeaderLen;
  while (pos < datagram.size()) {
    // pos and the end are both multiples of 4 past the header, so a whole attribute header fits.
    const std::uint16_t type = be16(p + pos);
    const std::size_t len = be16(p + pos + 2);
    // len doesn't count the padding: 5 gives 8, and 8 stays 8. The value below keeps the unpadded
    // length, which the exact size checks in decode_address rely on.
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    // At least 4 bytes are left at pos, so the subtraction can't wrap.
    if (padded > datagram.size() - pos - 4) return std::nullopt;
    const auto value = datagram.subspan(pos + 4, len);
    const bool is_mapped = type == kAttrMappedAddress || type == kAttrXorMappedAddress;
    // Once an address is taken, later ones of its kind are skipped undecoded. A malformed repeat
    // is therefore ignored, while a malformed first one rejects the whole message.
    if (is_mapped && !out.mapped) {
      out.mapped = decode_address(value, type == kAttrXorMappedAddress ? xor_key : nullptr);
      if (!out.mapped) return std::nullopt;
    } else if (type == kAttrChangedAddress && !out.changed) {
      out.changed = decode_address(value, nullptr);
      if (!out.changed) return std::nullopt;
    }
    pos += 4 + padded;
  }
  return out;
}

StunRequest send_stun_request() {
  return encode_binding_request(TransactionId{kTransactionIdMarker, random_u64()}, false, false);
}

std::optional<SocketAddr> recv_stun_response(std::span<const std::uint8_t> datagram) {
  auto response = decode_binding_response(datagram);
  // All marker bits must be set in the high part; its other bits are ignored. The NAT test starts
  // its ids from high part 0, so they don't match.
  if (!response || (response->id.high & kTransactionIdMarker) != kTransactionIdMarker) {
    return std::nullopt;
  }
  return response->mapped;
}

}  // namespace lyr::nat
