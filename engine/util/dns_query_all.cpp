/*
 * Turns the configured address text into candidate socket addresses. dns_query_all_with picks the
 * route: a literal address is returned as it is, a plain name without name servers goes to the
 * system resolver, and otherwise address_lookup or txt_lookup walks the name servers in order
 * until one yields addresses. address_lookup asks each server for A and AAAA on two QueryThreads
 * and joins both before merging. Failures gather in a LastError, which supplies the returned error
 * when no server gave an address.
 */
#include "util/dns_query_all.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "util/dns_query.hpp"

namespace lyr {
namespace {

// Runs one lookup on a thread of its own. A thread that cannot start, or a lookup that throws,
// becomes the lookup's error instead of ending the program.
template <class T>
class QueryThread {
 public:
  template <class F>
  explicit QueryThread(F body) {
    try {
      // Started in the constructor body, when both members already exist, since the thread writes
      // result_ through `this`.
      thread_ = std::thread([this, body = std::move(body)]() mutable {
        try {
          result_.emplace(body());
        } catch (const std::exception& e) {
          result_.emplace(Error(fmt::format("DNS query thread failed: {}", e.what())));
        } catch (...) {
          result_.emplace(Error("DNS query thread failed"));
        }
      });
    } catch (const std::system_error& e) {
      // thread_ stays without a thread here, so join() skips the wait and hands out this error.
      result_.emplace(Error(fmt::format("DNS query thread could not be started: {}", e.what())));
    }
  }
  // The running thread holds `this`, so the object must stay where it is; deleting the copy
  // operations also rules out moves.
  QueryThread(const QueryThread&) = delete;
  QueryThread& operator=(const QueryThread&) = delete;
  // Destroying a std::thread that is still joinable ends the program. The wait also keeps the
  // locals that the body captured by reference alive until it is done.
  ~QueryThread() {
    if (thread_.joinable()) thread_.join();
  }

  // After the wait result_ holds a value on every path and no other thread touches it. The value
  // is moved out, so call this once.
  Result<T> join() {
    if (thread_.joinable()) thread_.join();
    return std::move(*result_);
  }

 private:
  std::optional<Result<T>> result_;
  std::thread thread_;
};

// The error carried from one name server to the next.
class LastError {
 public:
  void replace(const Error& error) { held_ = error; }
  // Joins the texts of the held error and `error` with `separator`.
  void append(const Error& error, std::string_view separator) {
    if (!held_) {
      held_ = error;
      return;
    }
    held_ = Error(fmt::format("{}{}{}", held_->to_string(), separator, error.to_string()),
                  error.kind());
  }
  // The held error, else "DNS query failed" for the address text.
  Error take(std::string_view address) && {
    if (held_) return std::move(*held_);
    return Error(fmt::format("DNS query failed {:?}", address), ErrorKind::NotFound);
  }

 private:
  std::optional<Error> held_;
};

// Decimal, an optional leading "+", at most 65535.
Result<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Error("empty port number", ErrorKind::InvalidInput);
  std::uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return Error("invalid digit in port number", ErrorKind::InvalidInput);
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the value is at most 65535 before the next multiplication and
    // cannot overflow. "70000" passes 7000 and fails at its last digit; leading zeros are
    // accepted.
    if (port > 65535) return Error("port number above 65535", ErrorKind::InvalidInput);
  }
  return static_cast<std::uint16_t>(port);
}

// `host` is a view into the address text, which must outlive this struct.
struct HostPort {
  std::string_view host;
  std::uint16_t port = 0;
};

// "host:port", split at the last colon.
Result<HostPort> split_host_port(std::string_view address) {
  const auto colon = address.rfind(':');
  const std::string not_port = fmt::format("{:?} not port", address);
  if (colon == std::string_view::npos) return Error(not_port, ErrorKind::InvalidInput);
  LYR_TRY_ASSIGN(const std::uint16_t port, parse_port(address.substr(colon + 1)).context(not_port));
  return HostPort{address.substr(0, colon), port};
}

struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

Result<std::vector<SocketAddr>> system_resolve(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("invalid socket address: no port", ErrorKind::InvalidInput);
  }
  // Parsed before the lookup, so a bad port fails without asking the resolver.
  LYR_TRY_ASSIGN(const std::uint16_t port, parse_port(address.substr(colon + 1)));
  const std::string host(address.substr(0, colon));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists the same address once for each type, giving duplicate
  // candidates.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // EAI_SYSTEM means that the reason is in errno, so it is read before any other call can change
  // it.
  if (rc == EAI_SYSTEM) return Error::from_errno(errno, "getaddrinfo");
  if (rc != 0) {
    return Error(fmt::format("failed to look up address information: {}", ::gai_strerror(rc)),
                 rc == EAI_NONAME ? ErrorKind::NotFound : ErrorKind::Other);
  }
  const std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
  std::vector<SocketAddr> out;
  for (const addrinfo* it = list.get(); it != nullptr; it = it->ai_next) {
    auto addr = SocketAddr::from_sockaddr(it->ai_addr, it->ai_addrlen);
    if (!addr) continue;
    // getaddrinfo was given no service, so its entries carry no port of their own.
    addr->set_port(port);
    out.push_back(*addr);
  }
  return out;
}

// A and AAAA of each name server in parallel; the first server with addresses wins.
Result<std::vector<SocketAddr>> address_lookup(std::string_view address,
                                               const std::vector<std::string>& name_servers,
                                               LocalInterface iface) {
  LYR_TRY_ASSIGN(const HostPort target, split_host_port(address));
  LastError last;
  for (const std::string& server : name_servers) {
    // The bodies capture `target` and `server` by reference, which holds because both threads are
    // joined within this iteration. Run side by side, the two lookups take as long as the slower
    // one, not the sum.
    QueryThread<std::vector<Ipv4Addr>> a([&] { return dns::a_dns(target.host, server, iface); });
    QueryThread<std::vector<in6_addr>> aaaa(
        [&] { return dns::aaaa_dns(target.host, server, iface); });
    auto v4 = a.join();
    auto v6 = aaaa.join();
    std::vector<SocketAddr> found;
    if (v4) {
      for (const Ipv4Addr ip : *v4) found.emplace_back(ip, target.port);
    } else {
      // An A failure drops what earlier servers left, and the AAAA failure is added to it. If both
      // lookups fail on two servers, the text goes "a1", "a1,b1", "a2", "a2,b2", so the last
      // server's errors are reported.
      last.replace(v4.error());
    }
    if (v6) {
      // Appended after the IPv4 addresses, which fixes the order of the result. An AAAA failure is
      // ignored once an IPv4 address was found.
      for (const in6_addr& ip : *v6) found.push_back(SocketAddr::v6(ip, target.port));
    } else if (found.empty()) {
      last.append(v6.error(), ",");
    }
    if (!found.empty()) return found;
  }
  return std::move(last).take(address);
}

// Every server is asked in turn; their errors are all kept.
Result<std::vector<SocketAddr>> txt_lookup(std::string_view address, std::string_view domain,
                                           const std::vector<std::string>& name_servers,
                                           LocalInterface iface) {
  LastError last;
  for (const std::string& server : name_servers) {
    auto found = dns::txt_dns(domain, server, iface);
    if (!found) {
      // A server that answers without any string adds no error, and the next one is asked.
      last.append(found.error(), " ");
    } else if (!found->empty()) {
      return found;
    }
  }
  return std::move(last).take(address);
}

// Changes ASCII letters only and does not depend on the locale; other bytes pass through.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

namespace dns {

Result<std::vector<SocketAddr>> dns_query_all_with(
    std::string_view address, std::vector<std::string> name_servers, LocalInterface iface,
    std::span<const std::string_view> txt_resolvers) {
  // Tried first, so a literal address works without a name server even when some are configured.
  if (auto literal = SocketAddr::parse(address)) return std::vector<SocketAddr>{*literal};
  // Serves the prefix test and the TXT domain; the other lookups and the error texts use the
  // address as written.
  const std::string lower = ascii_lower(address);
  constexpr std::string_view kTxtPrefix = "txt:";
  const bool txt_mode = lower.starts_with(kTxtPrefix);
  if (name_servers.empty()) {
    if (!txt_mode) {
      return system_resolve(address).context(fmt::format("DNS query failed {:?}", address));
    }
    // Only TXT names reach this line, so the fallback resolvers are not asked for plain host
    // names.
    name_servers.assign(txt_resolvers.begin(), txt_resolvers.end());
  }
  if (txt_mode) {
    // "TXT:Host.Example" gives "host.example". No port is split off, because each TXT string
    // carries its own. The view points into `lower`, which lives until txt_lookup returns.
    const std::string_view domain = std::string_view(lower).substr(kTxtPrefix.size());
    return txt_lookup(address, domain, name_servers, iface);
  }
  return address_lookup(address, name_servers, iface);
}

}  // namespace dns

Result<std::vector<SocketAddr>> dns_query_all(std::string_view address,
                                              std::vector<std::string> name_servers,
                                              LocalInterface iface) {
  return dns::dns_query_all_with(address, std::move(name_servers), iface, kDefaultTxtResolvers);
}

}  // namespace lyr
