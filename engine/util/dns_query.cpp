/*
 * Carries out one DNS question over UDP. The A, AAAA and TXT lookups go through ask, which opens a
 * fresh socket with bind_udp and runs query on it. query draws an id, encodes the request,
 * connects the socket, then alternates between sending and receive_answer until a matching answer
 * arrives or the sends run out. Each resend carries the same bytes and id, so a late answer to an
 * earlier send still counts. check_answer turns an error code or an empty answer section into an
 * error before the records are read.
 */
#include "util/dns_query.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <optional>

#include "util/log.hpp"

namespace lyr::dns {
namespace {

const log::Logger kLog("lyr::util::dns_query");

// The id must not be guessable, or anyone who can send to our port could forge the answer.
Result<std::uint16_t> random_id() {
  std::uint16_t id = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&id, sizeof id, 0);
    if (n == static_cast<ssize_t>(sizeof id)) return id;
    if (n < 0 && errno != EINTR) return Error::from_errno(errno, "getrandom");
  }
}

bool is_utf8(std::string_view text) {
  // Smallest code point allowed for each number of continuation bytes. C0 80 decodes to 0 with one
  // continuation byte, which is below 0x80, so it is refused as overlong.
  static constexpr std::uint32_t kMinOfLength[] = {0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t more = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      more = 1, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      more = 2, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      more = 3, cp = lead & 0x07;
    } else {
      return false;
    }
    // The remainder includes the lead byte, so it must exceed `more`. E2 82 at the end of the text
    // leaves 2 with more = 2 and is refused before the loop could read past the end.
    if (text.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past Unicode are not UTF-8.
    if (cp < kMinOfLength[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

Error recv_error(Error cause, const SocketAddr& server) {
  return std::move(cause).context(fmt::format("DNS {} recv error ", server));
}

// Reads the id straight from the first two bytes, high byte first (12 34 is 0x1234), because a
// datagram that failed to decode has no DnsMessage to ask.
bool carries_id(std::span<const std::uint8_t> datagram, std::uint16_t id) {
  return datagram.size() >= 2 && ((datagram[0] << 8) | datagram[1]) == id;
}

// Waits at most kReadTimeout for the answer to `request`; none when the time runs out. Datagrams
// that do not answer it are dropped without extending the wait.
Result<std::optional<DnsMessage>> receive_answer(int fd, const DnsMessage& request,
                                                 std::string_view domain, const SocketAddr& server,
                                                 std::span<std::uint8_t> buffer) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so dropped datagrams and interrupted waits use up the same 800 ms. The steady
  // clock keeps changes of the system time out of it.
  const Clock::time_point deadline = Clock::now() + kReadTimeout;
  for (;;) {
    // Rounded up: 0.4 ms left becomes a 1 ms poll, where rounding down would give 0 and end the
    // wait early. Past the deadline the result is 0 or less and the function returns no answer.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<DnsMessage>();
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return recv_error(Error::from_errno(errno, "poll"), server);
    // A time-out and an interrupted poll both go back to the top, where the deadline decides
    // whether to wait again.
    if (ready <= 0) continue;
    // The socket is blocking, and poll can report a datagram that the kernel then discards, for
    // instance for a bad checksum. Without MSG_DONTWAIT, recv could then wait beyond the deadline.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // On a connected UDP socket an ICMP "port unreachable" shows up here as ECONNREFUSED, which
      // ends the query at once without using the remaining sends.
      return recv_error(Error::from_errno(errno, "recv"), server);
    }
    const std::span<const std::uint8_t> datagram = buffer.first(static_cast<std::size_t>(n));
    auto decoded = DnsMessage::decode(datagram);
    if (!decoded) {
      // Undecodable but with our id: the server's own answer is broken.
      if (carries_id(datagram, request.id())) {
        return std::move(decoded).error().context(
            fmt::format("domain {:?} DNS {} data error ", domain, server));
      }
      kLog.debug("DNS {} dropped {} undecodable bytes", server, datagram.size());
      continue;
    }
    if (!decoded->answers(request)) {
      kLog.debug("DNS {} dropped a message that does not answer the query for {:?}", server,
                 domain);
      continue;
    }
    return std::optional<DnsMessage>(std::move(decoded).value());
  }
}

// The response code is tested first, so a missing name is reported as NXDOMAIN and not as an
// answer without records. The count covers every record type: an answer holding just a CNAME
// passes, and a_dns then returns an empty list.
Result<DnsMessage> check_answer(DnsMessage answer, std::string_view domain,
                                const SocketAddr& server) {
  if (!answer.is_no_error()) {
    return Error(fmt::format("response_code {} DNS {} domain {:?}", answer.response_code_name(),
                             server, domain));
  }
  if (answer.answer_count() == 0) {
    return Error(fmt::format("No records received DNS {} domain {:?}", server, domain),
                 ErrorKind::NotFound);
  }
  return answer;
}

Result<SocketAddr> parse_socket_addr(std::string_view text) {
  auto addr = SocketAddr::parse(text);
  if (!addr) {
    return Error(fmt::format("invalid socket address syntax {:?}", text), ErrorKind::InvalidInput);
  }
  return *addr;
}

// One exchange with the name server on a socket of its own.
Result<DnsMessage> ask(std::string_view domain, std::string_view name_server, LocalInterface iface,
                       RecordType type) {
  LYR_TRY_ASSIGN(const SocketAddr server, parse_socket_addr(name_server));
  LYR_TRY_ASSIGN(const UniqueFd fd, bind_udp(server.is_ipv6(), iface));
  // Larger than the biggest UDP payload, so recv does not cut a datagram short.
  std::vector<std::uint8_t> buffer(kRecvBufferSize);
  return query(fd.get(), domain, server, type, buffer);
}

}  // namespace

Result<UniqueFd> bind_udp(bool is_v6, LocalInterface iface) {
  const SocketAddr local = is_v6 ? SocketAddr::v6(in6addr_any, 0) : SocketAddr();
  // This call takes a SocketAddr and so selects the other overload, from util/socket.hpp; it is
  // not a recursion.
  LYR_TRY_ASSIGN(UniqueFd fd, bind_udp(local, iface));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Clears O_NONBLOCK alone and writes the other status flags back as they were.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error::from_errno(errno, "set_nonblocking");
  }
  // tv_usec has to stay below one million, hence the split: 800 ms becomes 0 s and 800000 us.
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(kReadTimeout).count();
  const timeval timeout{static_cast<time_t>(usec / 1000000),
                        static_cast<suseconds_t>(usec % 1000000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return Error::from_errno(errno, "set_read_timeout");
  }
  return fd;
}

Result<DnsMessage> query(int fd, std::string_view domain, const SocketAddr& server, RecordType type,
                         std::span<std::uint8_t> buffer) {
  LYR_TRY_ASSIGN(const std::uint16_t id, random_id());
  LYR_TRY_ASSIGN(const DnsMessage request, DnsMessage::new_query(domain, type, id));
  LYR_TRY_ASSIGN(const std::vector<std::uint8_t> wire, request.encode());
  // Connecting a UDP socket sends nothing. It makes the kernel deliver datagrams from this
  // server's address and port alone, and lets send go without a destination.
  if (::connect(fd, server.as_sockaddr(), server.len()) != 0) {
    return Error::from_errno(errno, "connect").context(fmt::format("DNS {} error ", server));
  }
  // Only a wait that ran out leads to another send; an error from send or receive_answer returns
  // at once. With three sends of 800 ms the waiting adds up to 2.4 s at most.
  for (int sends = 0; sends < kMaxSends; ++sends) {
    if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) < 0) {
      return Error::from_errno(errno, "send");
    }
    LYR_TRY_ASSIGN(std::optional<DnsMessage> answer,
                   receive_answer(fd, request, domain, server, buffer));
    if (answer) return check_answer(std::move(*answer), domain, server);
  }
  return recv_error(Error(fmt::format("no answer to {} sends", kMaxSends), ErrorKind::TimedOut),
                    server);
}

Result<std::vector<Ipv4Addr>> a_dns(std::string_view domain, std::string_view name_server,
                                    LocalInterface iface) {
  LYR_TRY_ASSIGN(const DnsMessage answer, ask(domain, name_server, iface, RecordType::A));
  return answer.a_records();
}

Result<std::vector<in6_addr>> aaaa_dns(std::string_view domain, std::string_view name_server,
                                       LocalInterface iface) {
  LYR_TRY_ASSIGN(const DnsMessage answer, ask(domain, name_server, iface, RecordType::AAAA));
  return answer.aaaa_records();
}

Result<std::vector<SocketAddr>> txt_dns(std::string_view domain, std::string_view name_server,
                                        LocalInterface iface) {
  LYR_TRY_ASSIGN(const DnsMessage answer, ask(domain, name_server, iface, RecordType::TXT));
  std::vector<SocketAddr> out;
  for (const std::string& text : answer.txt_strings()) {
    // Tested before parsing because the parse error quotes the text; this error gives just the
    // byte count.
    if (!is_utf8(text)) {
      return Error::invalid_data(fmt::format("{} bytes that are not UTF-8", text.size()))
          .context("record type txt is not string");
    }
    auto addr = parse_socket_addr(text);
    if (!addr) return std::move(addr).error().context("record type txt is not SocketAddr");
    out.push_back(*addr);
  }
  return out;
}

}  // namespace lyr::dns
