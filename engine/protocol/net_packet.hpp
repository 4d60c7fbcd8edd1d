#pragma once
// NetPacket: a view over a byte buffer holding one overlay packet. 12-byte header, payload, and
// optionally an extension tail and a cipher trailer. `data_len` counts the bytes in use; the
// bytes behind it are spare room the tail and the trailer grow into, so encryption works in place.
//
// B is the buffer kind: std::vector<uint8_t> (owned), std::span<uint8_t> (borrowed) or
// std::array<uint8_t, N> (fixed, on the stack). The view never allocates.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "protocol/protocol.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"

namespace lyr {

template <class B>
class NetPacket {
 public:
  // A received packet: data_len is the whole buffer.
  static Result<NetPacket> new_(B buffer) {
    const std::size_t len = std::span<const std::uint8_t>(buffer).size();
    if (len < protocol::kHeaderLen) return Error::invalid_data("data_len too short");
    return NetPacket(std::move(buffer), len);
  }

  // A packet about to be built and encrypted: the last 60 bytes stay spare.
  static Result<NetPacket> new_encrypt(B buffer) {
    const std::size_t len = std::span<const std::uint8_t>(buffer).size();
    if (len <= protocol::kHeaderLen + protocol::kSpareLen - 1) {
      return Error::invalid_data("length overflow");
    }
    return NetPacket(std::move(buffer), len - protocol::kSpareLen);
  }

  // Byte 0 flags.
  bool is_encrypt() const { return (byte0() & 0x80) != 0; }
  void set_encrypt_flag(bool on) { set_bit0(0x80, on); }
  bool is_gateway() const { return (byte0() & 0x40) != 0; }
  void set_gateway_flag(bool on) { set_bit0(0x40, on); }
  bool is_extension() const { return (byte0() & 0x20) != 0; }
  void set_extension_flag(bool on) { set_bit0(0x20, on); }
  std::uint8_t version() const { return byte0() & 0x0F; }
  void set_default_version() { raw()[0] = static_cast<std::uint8_t>((byte0() & 0xF0) | 0x02); }

  protocol::Protocol protocol() const { return static_cast<protocol::Protocol>(craw()[1]); }
  void set_protocol(protocol::Protocol p) { raw()[1] = static_cast<std::uint8_t>(p); }
  std::uint8_t transport_protocol() const { return craw()[2]; }
  void set_transport_protocol(std::uint8_t t) { raw()[2] = t; }

  std::uint8_t source_ttl() const { return craw()[3] >> 4; }
  std::uint8_t ttl() const { return craw()[3] & 0x0F; }
  // Both nibbles start at t.
  void first_set_ttl(std::uint8_t t) { raw()[3] = static_cast<std::uint8_t>((t & 0x0F) * 17); }
  // Only the remaining TTL changes.
  void set_ttl(std::uint8_t t) {
    raw()[3] = static_cast<std::uint8_t>((craw()[3] & 0xF0) | (t & 0x0F));
  }

  Ipv4Addr source() const { return Ipv4Addr::from_octets(craw().data() + 4); }
  void set_source(Ipv4Addr a) { a.write_to(raw().data() + 4); }
  Ipv4Addr destination() const { return Ipv4Addr::from_octets(craw().data() + 8); }
  void set_destination(Ipv4Addr a) { a.write_to(raw().data() + 8); }

  std::span<const std::uint8_t> head() const { return craw().first(protocol::kHeaderLen); }
  std::span<const std::uint8_t> payload() const {
    return craw().subspan(protocol::kHeaderLen, data_len_ - protocol::kHeaderLen);
  }
  std::span<std::uint8_t> payload_mut() {
    return raw().subspan(protocol::kHeaderLen, data_len_ - protocol::kHeaderLen);
  }
  // The packet as sent: bytes 0..data_len.
  std::span<const std::uint8_t> buffer() const { return craw().first(data_len_); }
  std::span<std::uint8_t> buffer_mut() { return raw().first(data_len_); }

  std::size_t data_len() const { return data_len_; }
  Status set_data_len(std::size_t n) {
    if (n < protocol::kHeaderLen || n > craw().size())
      return Error::invalid_data("data_len invalid");
    data_len_ = n;
    return ok();
  }

  // Copies bytes to offset 12; their length must be exactly data_len - 12.
  Status set_payload(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != data_len_ - protocol::kHeaderLen) {
      return Error::invalid_data("data_len - 12 != payload.len");
    }
    if (!bytes.empty())
      std::memmove(raw().data() + protocol::kHeaderLen, bytes.data(), bytes.size());
    return ok();
  }

  // The whole buffer, spare room included, for code that works past data_len.
  std::span<std::uint8_t> raw_buffer() { return raw(); }
  std::span<const std::uint8_t> raw_buffer() const { return craw(); }
  // Bytes behind data_len.
  std::size_t spare_len() const { return craw().size() - data_len_; }

  // Read-only: resizing an owned buffer behind the view's back would break 12 <= data_len <= size.
  const B& storage() const { return buffer_; }
  B into_storage() && { return std::move(buffer_); }

 private:
  NetPacket(B buffer, std::size_t data_len) : buffer_(std::move(buffer)), data_len_(data_len) {}

  std::span<std::uint8_t> raw() { return std::span<std::uint8_t>(buffer_); }
  std::span<const std::uint8_t> craw() const { return std::span<const std::uint8_t>(buffer_); }
  std::uint8_t byte0() const { return craw()[0]; }
  void set_bit0(std::uint8_t bit, bool on) {
    raw()[0] = static_cast<std::uint8_t>(on ? (byte0() | bit) : (byte0() & ~bit));
  }

  B buffer_;
  std::size_t data_len_;
};

using OwnedPacket = NetPacket<std::vector<std::uint8_t>>;
using SpanPacket = NetPacket<std::span<std::uint8_t>>;
template <std::size_t N>
using ArrayPacket = NetPacket<std::array<std::uint8_t, N>>;

}  // namespace lyr
