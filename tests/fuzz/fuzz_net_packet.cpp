// Arbitrary bytes as a received overlay packet: every accessor, the payload views, the IPv4 and
// ICMP views over the payload, and checksum updates on a copy must stay inside the buffer.

#include <cstdint>
#include <cstring>
#include <vector>

#include "packet/checksum.hpp"
#include "packet/icmp_packet.hpp"
#include "packet/ipv4_packet.hpp"
#include "protocol/addr_packet.hpp"
#include "protocol/error_packet.hpp"
#include "protocol/heartbeat_packet.hpp"
#include "protocol/net_packet.hpp"

namespace {

volatile std::uint64_t sink;

void use(std::uint64_t v) {
  sink = sink + v;
}

void read_views(std::span<const std::uint8_t> payload) {
  auto text = lyr::ErrorPacket(payload).message();
  if (text) use(text->size());
  if (auto a = lyr::AddrPacket::new_(payload)) use(a->ipv4().to_u32() ^ a->port());
  if (auto h = lyr::HeartbeatPacket::new_(payload)) use(h->time() ^ h->epoch());

  auto ip = lyr::packet::IpV4Packet<const std::uint8_t>::new_(payload);
  if (!ip) return;
  use(static_cast<std::uint64_t>(ip->protocol()) ^ ip->source_ip().to_u32() ^
      ip->destination_ip().to_u32() ^ ip->header_len() ^ ip->checksum());
  use(lyr::packet::cal_checksum(ip->payload()));
  if (auto icmp = lyr::packet::IcmpPacket<const std::uint8_t>::new_(ip->payload())) {
    use(static_cast<std::uint64_t>(icmp->kind()) ^ icmp->code() ^ icmp->checksum());
  }
}

// The writers, on a copy: afterwards a header of at least 20 bytes and the ICMP message verify.
void rewrite_copy(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> copy(payload.begin(), payload.end());
  auto ip = lyr::packet::IpV4Packet<>::new_(copy);
  if (!ip) return;
  const auto src = ip->source_ip();
  const bool writable = ip->header_len() >= 20;
  if (ip->set_source_ip(ip->destination_ip()).ok() != writable) __builtin_trap();
  if (ip->set_destination_ip(src).ok() != writable) __builtin_trap();
  if (auto icmp = lyr::packet::IcmpPacket<>::new_(ip->payload_mut())) {
    icmp->set_type(0);
    icmp->update_checksum();
    if (lyr::packet::cal_checksum(icmp->buffer()) != 0) __builtin_trap();
  }
  if (ip->update_checksum().ok() != writable) __builtin_trap();
  if (writable && lyr::packet::cal_checksum(std::span(copy).first(ip->header_len())) != 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy, so that any read past the end is caught.
  std::vector<std::uint8_t> bytes(data, data + size);
  auto packet = lyr::SpanPacket::new_(std::span<std::uint8_t>(bytes));
  if (!packet) return 0;
  auto& p = *packet;
  use(p.is_encrypt() + p.is_gateway() + p.is_extension() + p.version() +
      static_cast<std::uint64_t>(p.protocol()) + p.transport_protocol() + p.source_ttl() + p.ttl() +
      p.source().to_u32() + p.destination().to_u32() + p.head().size() + p.buffer().size() +
      p.spare_len());
  read_views(p.payload());
  rewrite_copy(p.payload());

  // Header writers and length changes on the packet itself.
  p.set_default_version();
  p.first_set_ttl(p.source_ttl());
  p.set_ttl(static_cast<std::uint8_t>(p.ttl() - 1));
  if (p.set_data_len(size + 1).ok()) __builtin_trap();
  if (size >= 13) {
    if (!p.set_data_len(size - 1).ok()) __builtin_trap();
    std::vector<std::uint8_t> payload(p.payload().begin(), p.payload().end());
    if (!p.set_payload(payload).ok()) __builtin_trap();
    payload.push_back(0);
    if (p.set_payload(payload).ok()) __builtin_trap();
  }
  return 0;
}
