#pragma once
// One name server, one record type: the engine's own DNS exchange over UDP and the A, AAAA and
// TXT lookups built on it. Each lookup takes at most kMaxSends * kReadTimeout.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/dns_message.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"
#include "util/socket.hpp"
#include "util/socket_addr.hpp"
#include "util/unique_fd.hpp"

namespace lyr::dns {

// How long one send waits for its answer, and how often the query is sent.
inline constexpr std::chrono::milliseconds kReadTimeout{800};
inline constexpr int kMaxSends = 3;
inline constexpr std::size_t kRecvBufferSize = 65536;

// The query socket: "[::]:0" (IPv6-only) or "0.0.0.0:0", tied to `iface`, blocking with a read
// time-out of kReadTimeout.
Result<UniqueFd> bind_udp(bool is_v6, LocalInterface iface);

// One exchange on `fd`: connects it to `server` and sends a query with a random id. Only a
// datagram that carries that id and the same question is taken as the answer; anything else is
// ignored while the time-out runs. No answer within kReadTimeout sends again, kMaxSends in all.
// Fails on a response code other than no-error and on an answer without records.
Result<DnsMessage> query(int fd, std::string_view domain, const SocketAddr& server, RecordType type,
                         std::span<std::uint8_t> buffer);

// `name_server` is a socket address text ("8.8.8.8:53", "[2001:db8::1]:53").
Result<std::vector<Ipv4Addr>> a_dns(std::string_view domain, std::string_view name_server,
                                    LocalInterface iface);
Result<std::vector<in6_addr>> aaaa_dns(std::string_view domain, std::string_view name_server,
                                       LocalInterface iface);
// Every string of every TXT record must be a socket address text; the first that is not fails
// the whole lookup.
Result<std::vector<SocketAddr>> txt_dns(std::string_view domain, std::string_view name_server,
                                        LocalInterface iface);

}  // namespace lyr::dns
