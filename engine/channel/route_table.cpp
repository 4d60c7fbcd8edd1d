/*
 * Keeps a list of routes per virtual address and answers which one to send over. Additions go
 * through one routine that applies the policy, compares hop counts, then updates the matching
 * route or appends a new one; the order it leaves in the list decides what lookups find first.
 * Adding and removing take the mutex exclusively, while lookups and receive-time stamps share it.
 * Queries hand out copies, so a caller holds nothing that points into a list a later change may
 * move.
 */
#include "channel/route_table.hpp"

#include <algorithm>
#include <mutex>

namespace lyr::channel {

std::string_view to_string(ConnectProtocol protocol) {
  switch (protocol) {
    case ConnectProtocol::UDP:
      return "UDP";
    case ConnectProtocol::TCP:
      return "TCP";
    case ConnectProtocol::WS:
      return "WS";
    case ConnectProtocol::WSS:
      return "WSS";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new enumerator lacks a case.
  return "Unknown";
}

std::string_view to_string(UseChannelType type) {
  switch (type) {
    case UseChannelType::Relay:
      return "Relay";
    case UseChannelType::P2p:
      return "P2p";
    case UseChannelType::All:
      return "All";
  }
  return "Unknown";
}

// Mixes in the same three fields that operator== compares, so equal keys get equal hashes. A field
// added to RouteKey may be left out here, but nothing may be hashed that equality ignores.
std::size_t RouteKey::hash() const {
  std::size_t h = addr.hash();
  // Boost-style combine of the two small fields into the address hash.
  h ^= std::hash<std::size_t>{}(index) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= static_cast<std::size_t>(protocol) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

std::size_t Fnv1aIpv4Hash::operator()(Ipv4Addr ip) const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t octet : ip.octets()) {
    // FNV-1a xors before it multiplies; the unsigned product wraps modulo 2^64 by design.
    h ^= octet;
    h *= 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h);
}

namespace {

template <class List>
std::size_t count_direct(const List& list) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [](const auto& e) { return e.route.is_p2p(); }));
}

template <class List>
void sort_by_rt(List& list) {
  // Stable, so routes with equal times, such as several still at 9999, keep their relative order.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.route.rt < b.route.rt; });
}

}  // namespace

RouteTable::RouteTable(UseChannelType use_channel_type, bool first_latency,
                       std::size_t wanted_direct_routes, NowFn now)
    : wanted_direct_routes_(wanted_direct_routes),
      use_channel_type_(use_channel_type),
      first_latency_(first_latency),
      now_(std::move(now)) {
  // Up to 64 addresses fit before an insert has to rehash under the exclusive lock.
  map_.reserve(kInitialAddresses);
}

// The pointer is good only while the caller holds mutex_: removing the address frees the list.
const RouteTable::RouteList* RouteTable::find_list(Ipv4Addr ip) const {
  auto it = map_.find(ip);
  return it == map_.end() ? nullptr : &it->second;
}

RouteTable::RouteList* RouteTable::find_list(Ipv4Addr ip) {
  // Lookups count as reads for concurrent use of the map, so this is sound under the shared lock.
  auto it = map_.find(ip);
  return it == map_.end() ? nullptr : &it->second;
}

bool RouteTable::add_route(Ipv4Addr ip, const Route& route) {
  return add_route_(ip, route, false);
}

bool RouteTable::add_route_if_absent(Ipv4Addr ip, const Route& route) {
  return add_route_(ip, route, true);
}

bool RouteTable::add_route_(Ipv4Addr ip, const Route& route, bool only_if_absent) {
  // Only the P2p policy filters here, refusing any metric other than 1; Relay and All let every
  // route through to the hop check.
  if (use_channel_type_ == UseChannelType::P2p && !route.is_p2p()) return false;
  const RouteKey key = route.route_key();
  // A first look under the shared lock lets the common repeat, a route already known, return
  // without blocking readers.
  if (only_if_absent) {
    std::shared_lock lock(mutex_);
    if (const RouteList* list = find_list(ip)) {
      for (const Entry& e : *list) {
        if (e.route.has_key(key)) return true;
      }
    }
  }

  // Another thread may add the same key between the two locks, so the loop below checks for it
  // again.
  std::unique_lock lock(mutex_);
  // The refusal in the loop needs an existing entry, so it cannot leave a freshly created list
  // empty in the map.
  auto [it, inserted] = map_.try_emplace(ip);
  RouteList& list = it->second;
  if (inserted) list.reserve(kInitialRoutesPerAddress);

  for (Entry& e : list) {
    // A path with more hops than a known one is not worth keeping, unless every path is kept.
    if (e.route.metric < route.metric && !first_latency_) return false;
    if (e.route.has_key(key)) {
      if (only_if_absent) return true;
      e.route.metric = route.metric;
      e.route.rt = route.rt;
      e.last_read.store(now_());
      // Sorting moves entries, so `e` may now name a different route; return without touching it
      // again.
      sort_by_rt(list);
      return true;
    }
  }

  if (!first_latency_ && route.is_p2p()) {
    // A new direct path evicts the relayed ones.
    list.erase(
        std::remove_if(list.begin(), list.end(), [](const Entry& e) { return !e.route.is_p2p(); }),
        list.end());
  }
  // The sort comes before the append, so a new route stands last whatever its time, until a later
  // add or update sorts the list.
  sort_by_rt(list);
  list.push_back(Entry{route, AtomicInstant(now_())});
  return true;
}

std::optional<Route> RouteTable::try_route_by_id(std::size_t index, Ipv4Addr ip) const {
  std::shared_lock lock(mutex_);
  const RouteList* list = find_list(ip);
  if (list == nullptr || list->empty()) return std::nullopt;
  if (first_latency_) return list->front().route;
  // Successive attempts rotate through the list: with 3 routes, index 5 picks entry 2. An
  // unmeasured pick gives way to the first measured route, and if none is measured the result is
  // empty although routes exist. With first_latency_ set, the index is ignored and even an
  // unmeasured front is returned.
  const Route& picked = (*list)[index % list->size()].route;
  if (picked.rt != Route::kUnmeasuredRt) return picked;
  for (const Entry& e : *list) {
    if (e.route.rt != Route::kUnmeasuredRt) return e.route;
  }
  return std::nullopt;
}

Result<Route> RouteTable::get_route_by_id(std::size_t index, Ipv4Addr ip) const {
  // Shares the choice with try_route_by_id; the error is built only on a miss.
  if (auto route = try_route_by_id(index, ip)) return *route;
  return Error("route not found", ErrorKind::NotFound);
}

std::optional<Route> RouteTable::route_one(Ipv4Addr ip) const {
  std::shared_lock lock(mutex_);
  const RouteList* list = find_list(ip);
  if (list == nullptr || list->empty()) return std::nullopt;
  return list->front().route;
}

std::optional<Route> RouteTable::route_one_p2p(Ipv4Addr ip) const {
  std::shared_lock lock(mutex_);
  if (const RouteList* list = find_list(ip)) {
    // A scan is needed because under first_latency_ relayed routes stay in the list and may come
    // before a direct one.
    for (const Entry& e : *list) {
      if (e.route.is_p2p()) return e.route;
    }
  }
  return std::nullopt;
}

std::vector<std::pair<Ipv4Addr, std::vector<Route>>> RouteTable::route_table() const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<Ipv4Addr, std::vector<Route>>> out;
  out.reserve(map_.size());
  for (const auto& [ip, list] : map_) {
    std::vector<Route> routes;
    routes.reserve(list.size());
    for (const Entry& e : list) routes.push_back(e.route);
    out.emplace_back(ip, std::move(routes));
  }
  return out;
}

std::vector<std::pair<Ipv4Addr, Route>> RouteTable::route_table_p2p() const {
  std::vector<std::pair<Ipv4Addr, Route>> out;
  // Reserved before locking, which keeps this allocation outside the lock.
  out.reserve(8);
  std::shared_lock lock(mutex_);
  for (const auto& [ip, list] : map_) {
    for (const Entry& e : list) {
      if (e.route.is_p2p()) {
        out.emplace_back(ip, e.route);
        break;
      }
    }
  }
  return out;
}

std::size_t RouteTable::p2p_num(Ipv4Addr ip) const {
  std::shared_lock lock(mutex_);
  const RouteList* list = find_list(ip);
  return list == nullptr ? 0 : count_direct(*list);
}

bool RouteTable::no_need_punch(Ipv4Addr ip) const {
  std::shared_lock lock(mutex_);
  const RouteList* list = find_list(ip);
  // An unknown address gives false even when the wanted number is 0.
  return list != nullptr && count_direct(*list) >= wanted_direct_routes_;
}

void RouteTable::update_read_time(Ipv4Addr ip, const RouteKey& key) {
  // The shared lock is enough: it keeps the list from being reshaped, and only the atomic time is
  // written.
  std::shared_lock lock(mutex_);
  RouteList* list = find_list(ip);
  if (list == nullptr) return;
  for (Entry& e : *list) {
    if (e.route.has_key(key)) {
      e.last_read.store(now_());  // atomic cell: fine under the shared lock
      return;
    }
  }
}

void RouteTable::remove_route(Ipv4Addr ip, const RouteKey& key) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(ip);
  if (it == map_.end()) return;
  RouteList& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&key](const Entry& e) { return e.route.has_key(key); }),
             list.end());
  // Dropping the empty list keeps route_table() from reporting an address without routes.
  if (list.empty()) map_.erase(it);
}

}  // namespace lyr::channel
