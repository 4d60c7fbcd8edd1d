#pragma once
// Tables of networks outside the virtual network. ExternalRoute: networks reached through a
// peer (the next hop), from the configuration's in_ips. AllowExternalRoute: local networks into
// which peers may send, from out_ips. Both are sorted by network, highest first, and keep the
// configured order among equal networks, so the first configured entry wins.

#include <optional>
#include <vector>

#include "util/ipv4_addr.hpp"

namespace lyr {

struct Ipv4Network {
  Ipv4Addr address;
  Ipv4Addr mask;
  bool operator==(const Ipv4Network&) const = default;
};

struct ExternalRouteEntry {
  Ipv4Addr destination;
  Ipv4Addr mask;
  Ipv4Addr next_hop;
  bool operator==(const ExternalRouteEntry&) const = default;
};

class ExternalRoute {
 public:
  ExternalRoute() = default;
  // Masks every destination, then sorts.
  static ExternalRoute new_(std::vector<ExternalRouteEntry> entries);

  // (destination, mask) of every entry, in table order: the routes to add to a new device.
  std::vector<Ipv4Network> to_route() const;
  // The next hop of the first entry whose network holds `ip`.
  std::optional<Ipv4Addr> next_hop(Ipv4Addr ip) const;

  const std::vector<ExternalRouteEntry>& entries() const { return entries_; }

 private:
  explicit ExternalRoute(std::vector<ExternalRouteEntry> entries) : entries_(std::move(entries)) {}
  std::vector<ExternalRouteEntry> entries_;
};

class AllowExternalRoute {
 public:
  AllowExternalRoute() = default;
  // Masks every network, then sorts.
  static AllowExternalRoute new_(std::vector<Ipv4Network> networks);

  // Whether some network holds `ip`; false for an empty table.
  bool allows(Ipv4Addr ip) const;

  const std::vector<Ipv4Network>& networks() const { return networks_; }

 private:
  explicit AllowExternalRoute(std::vector<Ipv4Network> networks) : networks_(std::move(networks)) {}
  std::vector<Ipv4Network> networks_;
};

}  // namespace lyr
