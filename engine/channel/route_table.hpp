#pragma once
// The paths over which each virtual address has been reached, ordered by round-trip time, with
// the admission rules of the channel policy and the last receive time of every path.

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channel/mono_clock.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace lyr::channel {

enum class ConnectProtocol : std::uint8_t { UDP = 0, TCP = 1, WS = 2, WSS = 3 };
std::string_view to_string(ConnectProtocol protocol);

// The channel policy: Relay = server relay only, P2p = direct paths only, All = both.
enum class UseChannelType : std::uint8_t { Relay = 0, P2p = 1, All = 2 };
std::string_view to_string(UseChannelType type);

// Identity of one transport path. `index` is the UDP socket index in the context's numbering,
// or the descriptor of a TCP connection.
struct RouteKey {
  ConnectProtocol protocol = ConnectProtocol::UDP;
  std::size_t index = 0;
  SocketAddr addr;

  bool operator==(const RouteKey&) const = default;
  std::size_t hash() const;
};

struct Route {
  // Round-trip time of a path that has not been measured yet.
  static constexpr std::int64_t kUnmeasuredRt = 9999;

  ConnectProtocol protocol = ConnectProtocol::UDP;
  std::size_t index = 0;
  SocketAddr addr;
  std::uint8_t metric = 1;          // hops: 1 = direct
  std::int64_t rt = kUnmeasuredRt;  // milliseconds

  static Route from_key(const RouteKey& key, std::uint8_t metric, std::int64_t rt) {
    return Route{key.protocol, key.index, key.addr, metric, rt};
  }
  RouteKey route_key() const { return RouteKey{protocol, index, addr}; }
  bool has_key(const RouteKey& key) const {
    return protocol == key.protocol && index == key.index && addr == key.addr;
  }
  bool is_p2p() const { return metric == 1; }
  bool operator==(const Route&) const = default;
};

// 64-bit FNV-1a over the four octets in network order: cheap, and the keys are not chosen by
// strangers (the server hands out the virtual addresses).
struct Fnv1aIpv4Hash {
  std::size_t operator()(Ipv4Addr ip) const noexcept;
};

class Idle;

class RouteTable {
 public:
  RouteTable(UseChannelType use_channel_type, bool first_latency, std::size_t wanted_direct_routes,
             NowFn now = steady_now);
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Admits a new route or updates the one with the same key; false when the policy or a route
  // with fewer hops refuses it.
  bool add_route(Ipv4Addr ip, const Route& route);
  // As add_route, but a route with the same key is left untouched (and true is returned).
  bool add_route_if_absent(Ipv4Addr ip, const Route& route);

  // The route for send attempt `index` (0, 1, 2, ...), or a NotFound error "route not found".
  Result<Route> get_route_by_id(std::size_t index, Ipv4Addr ip) const;
  // The same choice without building an error: the send path's relay fallback is common and
  // must not allocate.
  std::optional<Route> try_route_by_id(std::size_t index, Ipv4Addr ip) const;

  // The first route (lowest round-trip time as of the last sort).
  std::optional<Route> route_one(Ipv4Addr ip) const;
  // The first direct route.
  std::optional<Route> route_one_p2p(Ipv4Addr ip) const;
  // A copy of the whole table: addresses in no particular order, routes in list order.
  std::vector<std::pair<Ipv4Addr, std::vector<Route>>> route_table() const;
  // For every address with a direct route, the first such route.
  std::vector<std::pair<Ipv4Addr, Route>> route_table_p2p() const;
  // Number of direct routes of the address (0 when unknown).
  std::size_t p2p_num(Ipv4Addr ip) const;
  // True when the address already has enough direct routes to skip punching.
  bool no_need_punch(Ipv4Addr ip) const;

  // Records "now" as the last receive time of the matching route, if any. Shared lock only.
  void update_read_time(Ipv4Addr ip, const RouteKey& key);
  // Removes the matching route, and the address with its last route.
  void remove_route(Ipv4Addr ip, const RouteKey& key);

  UseChannelType use_channel_type() const { return use_channel_type_; }
  bool first_latency() const { return first_latency_; }
  std::size_t wanted_direct_routes() const { return wanted_direct_routes_; }
  Instant now() const { return now_(); }

 private:
  friend class Idle;  // reads the receive times under the shared lock

  // A monotonic instant that may be written while only the shared lock is held. Copies happen
  // only under the exclusive lock (list reshuffles), so they need no ordering of their own.
  class AtomicInstant {
   public:
    explicit AtomicInstant(Instant t) : ns_(t.time_since_epoch().count()) {}
    AtomicInstant(const AtomicInstant& other) : ns_(other.ns_.load(std::memory_order_relaxed)) {}
    AtomicInstant& operator=(const AtomicInstant& other) {
      ns_.store(other.ns_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
    Instant load() const { return Instant(Duration(ns_.load(std::memory_order_relaxed))); }
    void store(Instant t) { ns_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }

   private:
    std::atomic<Duration::rep> ns_;
  };
  static_assert(std::atomic<Duration::rep>::is_always_lock_free);

  struct Entry {
    Route route;
    AtomicInstant last_read;
  };
  using RouteList = std::vector<Entry>;

  static constexpr std::size_t kInitialAddresses = 64;
  static constexpr std::size_t kInitialRoutesPerAddress = 4;

  bool add_route_(Ipv4Addr ip, const Route& route, bool only_if_absent);
  const RouteList* find_list(Ipv4Addr ip) const;
  RouteList* find_list(Ipv4Addr ip);

  const std::size_t wanted_direct_routes_;
  const UseChannelType use_channel_type_;
  const bool first_latency_;
  const NowFn now_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<Ipv4Addr, RouteList, Fnv1aIpv4Hash> map_;
};

}  // namespace lyr::channel

template <>
struct std::hash<lyr::channel::RouteKey> {
  std::size_t operator()(const lyr::channel::RouteKey& key) const noexcept { return key.hash(); }
};

template <>
struct fmt::formatter<lyr::channel::ConnectProtocol> : fmt::formatter<std::string_view> {
  auto format(lyr::channel::ConnectProtocol p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(lyr::channel::to_string(p), ctx);
  }
};

template <>
struct fmt::formatter<lyr::channel::UseChannelType> : fmt::formatter<std::string_view> {
  auto format(lyr::channel::UseChannelType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(lyr::channel::to_string(t), ctx);
  }
};

template <>
struct fmt::formatter<lyr::channel::RouteKey> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const lyr::channel::RouteKey& k, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "RouteKey {{ protocol: {}, index: {}, addr: {} }}", k.protocol,
                          k.index, k.addr);
  }
};

template <>
struct fmt::formatter<lyr::channel::Route> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const lyr::channel::Route& r, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "Route {{ protocol: {}, index: {}, addr: {}, metric: {}, rt: {} }}",
                          r.protocol, r.index, r.addr, r.metric, r.rt);
  }
};
