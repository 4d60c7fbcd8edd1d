#pragma once
// IpV4Packet: a view over the caller's bytes that start with an IPv4 header (RFC 791). It reads
// and rewrites only what the engine needs: protocol, addresses, header checksum, payload.
// Byte is std::uint8_t for a mutable view, const std::uint8_t for a read-only one.

#include <cstdint>
#include <span>
#include <type_traits>

#include "packet/checksum.hpp"
#include "packet/ip_protocol.hpp"
#include "protocol/big_endian.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"

namespace lyr::packet {

template <class Byte = std::uint8_t>
class IpV4Packet {
  static_assert(std::is_same_v<std::remove_const_t<Byte>, std::uint8_t>);
  static constexpr bool kMutable = !std::is_const_v<Byte>;

 public:
  static constexpr std::size_t kMinHeaderLen = 20;

  // Checked in this order: "len < 20", "not ipv4", "head_len err" (header beyond the bytes).
  // A header-length field below 5 is accepted here; the writers below refuse such a header.
  static Result<IpV4Packet> new_(std::span<Byte> bytes) {
    if (bytes.size() < kMinHeaderLen) return Error::invalid_data("len < 20");
    if ((bytes[0] >> 4) != 4) return Error::invalid_data("not ipv4");
    if (header_len_of(bytes[0]) > bytes.size()) return Error::invalid_data("head_len err");
    return IpV4Packet(bytes);
  }

  std::size_t header_len() const { return header_len_of(bytes_[0]); }
  ipv4::protocol::Protocol protocol() const { return ipv4::protocol::from(bytes_[9]); }
  std::uint16_t checksum() const { return load_be16(bytes_.data() + 10); }
  Ipv4Addr source_ip() const { return Ipv4Addr::from_octets(bytes_.data() + 12); }
  Ipv4Addr destination_ip() const { return Ipv4Addr::from_octets(bytes_.data() + 16); }

  std::span<const std::uint8_t> buffer() const { return bytes_; }
  std::span<const std::uint8_t> payload() const { return buffer().subspan(header_len()); }
  std::span<Byte> payload_mut() requires kMutable { return bytes_.subspan(header_len()); }

  // The writers touch bytes 10..19, which only a header of at least 20 bytes holds; on a shorter
  // header they fail "head_len err" and write nothing.
  Status set_source_ip(Ipv4Addr a) requires kMutable {
    LYR_TRY(writable());
    a.write_to(bytes_.data() + 12);
    return ok();
  }
  Status set_destination_ip(Ipv4Addr a) requires kMutable {
    LYR_TRY(writable());
    a.write_to(bytes_.data() + 16);
    return ok();
  }
  // Checksum over the header-length bytes, with the checksum field zeroed first.
  Status update_checksum() requires kMutable {
    LYR_TRY(writable());
    store_be16(bytes_.data() + 10, 0);
    store_be16(bytes_.data() + 10, cal_checksum(bytes_.first(header_len())));
    return ok();
  }

 private:
  explicit IpV4Packet(std::span<Byte> bytes) : bytes_(bytes) {}

  static std::size_t header_len_of(std::uint8_t byte0) { return std::size_t{byte0 & 0x0Fu} * 4; }
  Status writable() const {
    if (header_len() < kMinHeaderLen) return Error::invalid_data("head_len err");
    return ok();
  }

  std::span<Byte> bytes_;
};

}  // namespace lyr::packet
