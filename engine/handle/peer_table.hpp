#pragma once
// The devices of the virtual network as the server last listed them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/ipv4_addr.hpp"

class DeviceInfo;  // the control message

namespace lyr::handle {

struct PeerDeviceInfo {
  std::string name;
  Ipv4Addr virtual_ip;
  std::uint8_t status = 0;  // 0 online, 1 offline
  bool client_secret = false;
  std::string client_secret_hash;
  bool wireguard = false;

  // From one device-list entry; unknown fields are dropped.
  static PeerDeviceInfo from_message(const ::DeviceInfo& info);
  bool operator==(const PeerDeviceInfo&) const = default;
};

// The host's view of one peer.
struct PeerClientInfo {
  std::string name;
  Ipv4Addr virtual_ip;
  std::uint8_t status = 0;
  bool client_secret = false;

  static PeerClientInfo from(const PeerDeviceInfo& info) {
    return PeerClientInfo{info.name, info.virtual_ip, info.status, info.client_secret};
  }
  bool operator==(const PeerClientInfo&) const = default;
};

class PeerTable {
 public:
  // Replaces the epoch and every entry.
  void replace(std::uint16_t epoch, const std::vector<PeerDeviceInfo>& devices) {
    std::lock_guard lock(mutex_);
    epoch_ = epoch;
    devices_.clear();
    for (const auto& d : devices) devices_[d.virtual_ip] = d;
  }
  // Forgets which list the table came from, so the next heartbeat answer asks for a new one.
  void set_epoch(std::uint16_t epoch) {
    std::lock_guard lock(mutex_);
    epoch_ = epoch;
  }
  std::uint16_t epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
  }
  std::vector<PeerDeviceInfo> devices() const {
    std::lock_guard lock(mutex_);
    std::vector<PeerDeviceInfo> out;
    out.reserve(devices_.size());
    for (const auto& [ip, d] : devices_) out.push_back(d);
    return out;
  }
  // Runs `f` on the entries while the lock is held, for readers on the packet path that must not
  // copy the table. `f` must not call back into the table.
  template <class F>
  decltype(auto) with_devices(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(devices_));
  }
  std::optional<PeerDeviceInfo> get(Ipv4Addr ip) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(ip);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::uint16_t epoch_ = 0;
  std::unordered_map<Ipv4Addr, PeerDeviceInfo> devices_;
};

using SharedPeerTable = std::shared_ptr<PeerTable>;

}  // namespace lyr::handle
