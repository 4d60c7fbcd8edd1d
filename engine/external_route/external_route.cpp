/*
 * Builds and queries two address tables: one yields a next hop for an outside address, the other
 * says whether an address is permitted. Both factories mask the stored addresses before sorting,
 * and lookups scan linearly, masking the queried address with each entry's own mask.
 */
#include "external_route/external_route.hpp"

#include <algorithm>

namespace lyr {

namespace {

Ipv4Addr masked(Ipv4Addr ip, Ipv4Addr mask) {
  return Ipv4Addr(ip.to_u32() & mask.to_u32());
}

template <class T, class Key>
void sort_descending(std::vector<T>& items, Key key) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return key(a) > key(b); });
}

}  // namespace

ExternalRoute ExternalRoute::new_(std::vector<ExternalRouteEntry> entries) {
  for (auto& e : entries) e.destination = masked(e.destination, e.mask);
  sort_descending(entries, [](const ExternalRouteEntry& e) { return e.destination; });
  return ExternalRoute(std::move(entries));
}

std::vector<Ipv4Network> ExternalRoute::to_route() const {
  std::vector<Ipv4Network> routes;
  routes.reserve(entries_.size());
  for (const auto& e : entries_) routes.push_back({e.destination, e.mask});
  return routes;
}

std::optional<Ipv4Addr> ExternalRoute::next_hop(Ipv4Addr ip) const {
  for (const auto& e : entries_) {
    // Works only because new_ already cleared the host bits of the destination.
    if (masked(ip, e.mask) == e.destination) return e.next_hop;
  }
  return std::nullopt;
}

AllowExternalRoute AllowExternalRoute::new_(std::vector<Ipv4Network> networks) {
  for (auto& n : networks) n.address = masked(n.address, n.mask);
  sort_descending(networks, [](const Ipv4Network& n) { return n.address; });
  return AllowExternalRoute(std::move(networks));
}

bool AllowExternalRoute::allows(Ipv4Addr ip) const {
  for (const auto& n : networks_) {
    if (masked(ip, n.mask) == n.address) return true;
  }
  return false;
}

}  // namespace lyr
