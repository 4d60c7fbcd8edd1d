/*
 * Holds one connection snapshot in memory and pushes it whole to the page when an edit really
 * alters it. A mutator hands mutate a callable that edits the snapshot and reports whether a field
 * differed. mutate runs it under the snapshot lock, numbers the change, copies the snapshot, lets
 * that lock go and sends the copy under the emitter lock. The numbers settle which of two racing
 * senders has the newer state. Connection fields are filled by apply_connect, corrected by
 * sync_from_lyr_state and reset by clear_connection_state.
 */
#include "runtime_state/app_runtime_state.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "util/log.hpp"

namespace vek {
namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::runtime_state");

// Compare-and-replace: true when the field changed.
template <class T>
bool assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

// The connection fields back to their disconnected values; true when any of them changed.
bool clear_connection_state(AppRuntimeStateSnapshot& s) {
  // Results are joined with |= and not ||, because || would stop calling assign after the first
  // true and leave the later fields unset. The server list, device name, client version and the
  // manual and startup flags are not touched here and survive a disconnect.
  bool changed = false;
  changed |= assign(s.is_connected, false);
  changed |= assign(s.connected_time, std::optional<std::int64_t>());
  changed |= assign(s.connected_server_id, std::optional<std::string>());
  changed |= assign(s.connected_server_name, std::optional<std::string>());
  changed |= assign(s.connected_ip, std::optional<std::string>());
  changed |= assign(s.lyr_devices, std::vector<LyrDevice>());
  changed |= assign(s.lyr_connected_status, LyrConnectedStatus::disconnected);
  changed |= assign(s.published_services, std::vector<PublishedServiceCatalogItem>());
  changed |= assign(s.service_catalog_error, std::optional<std::string>());
  changed |= assign(s.service_catalog_updated_at, std::optional<std::int64_t>());
  return changed;
}

// An absent status equals neither word, so it ends as disconnected, as does unknown text or other
// capitalisation such as "Connected".
LyrConnectedStatus status_of(const std::optional<std::string>& status) {
  if (status == "connected") return LyrConnectedStatus::connected;
  if (status == "connecting") return LyrConnectedStatus::connecting;
  return LyrConnectedStatus::disconnected;
}

}  // namespace

std::int64_t now_unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The two locks serve two jobs: reads and edits need only snapshot_mutex, so a slow emit does not
// hold up snapshot().
struct AppRuntimeState::Shared {
  std::mutex snapshot_mutex;
  AppRuntimeStateSnapshot snapshot;
  std::uint64_t version = 0;  // counts changes; under snapshot_mutex

  std::mutex handle_mutex;
  std::shared_ptr<EventEmitter> emitter;
  std::uint64_t sent_version = 0;  // the newest version sent; under handle_mutex
};

AppRuntimeState::AppRuntimeState() : shared_(std::make_shared<Shared>()) {}

void AppRuntimeState::set_app_handle(std::shared_ptr<EventEmitter> emitter) {
  std::lock_guard lock(shared_->handle_mutex);
  shared_->emitter = std::move(emitter);
}

AppRuntimeStateSnapshot AppRuntimeState::snapshot() const {
  std::lock_guard lock(shared_->snapshot_mutex);
  return shared_->snapshot;
}

// `change` edits the snapshot under its lock and tells whether anything changed; a change is
// then published with only the emitter lock held.
template <class Change>
void AppRuntimeState::mutate(Change&& change) {
  AppRuntimeStateSnapshot copy;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(shared_->snapshot_mutex);
    // Called once per mutate, so the lambdas may move their captured arguments out. A false result
    // leaves without a new version or an event.
    if (!change(shared_->snapshot)) return;
    // Numbered under the same lock as the edit, so a higher version already includes the edits of
    // the lower ones.
    version = ++shared_->version;
    copy = shared_->snapshot;
  }
  std::lock_guard lock(shared_->handle_mutex);
  // Two threads may arrive here in either order. Say one made version 5 and the other 6: if 6 is
  // sent first, sent_version is 6 and 5 is dropped, which loses nothing because copy 6 holds that
  // edit too. Without an emitter sent_version stays as it is.
  if (!shared_->emitter || version < shared_->sent_version) return;
  shared_->sent_version = version;
  // The emitter runs with handle_mutex held, so it must not change this state or call
  // set_app_handle from inside emit on the same thread; reading snapshot() is fine. A
  // std::exception is logged and dropped: the edit stays stored, and the next change sends the
  // full snapshot again.
  try {
    shared_->emitter->emit(kAppRuntimeStateUpdatedEvent, Json(copy));
  } catch (const std::exception& e) {
    kLog.debug("failed to emit app runtime state update: {}", e.what());
  }
}

void AppRuntimeState::set_servers(std::vector<ServerSummary> servers) {
  mutate([&](AppRuntimeStateSnapshot& s) { return assign(s.servers, std::move(servers)); });
}

void AppRuntimeState::set_device_name(std::string name) {
  mutate([&](AppRuntimeStateSnapshot& s) { return assign(s.device_name, std::move(name)); });
}

void AppRuntimeState::apply_connect(std::string server_id, std::string server_name,
                                    std::optional<std::string> ip) {
  mutate([&](AppRuntimeStateSnapshot& s) {
    bool changed = false;
    changed |= assign(s.is_connected, true);
    // Takes the present time, so connecting again to the same server restarts the connected time
    // and normally counts as a change.
    changed |= assign(s.connected_time, std::optional<std::int64_t>(now_unix_millis()));
    changed |= assign(s.connected_server_id, std::optional<std::string>(std::move(server_id)));
    changed |= assign(s.connected_server_name, std::optional<std::string>(std::move(server_name)));
    // Passing no address clears the former one. The devices and catalog of the previous connection
    // go as well, until later calls fill them.
    changed |= assign(s.connected_ip, std::move(ip));
    changed |= assign(s.lyr_devices, std::vector<LyrDevice>());
    changed |= assign(s.lyr_connected_status, LyrConnectedStatus::connected);
    changed |= assign(s.service_catalog_error, std::optional<std::string>());
    changed |= assign(s.published_services, std::vector<PublishedServiceCatalogItem>());
    changed |= assign(s.service_catalog_updated_at, std::optional<std::int64_t>());
    return changed;
  });
}

void AppRuntimeState::apply_disconnect() {
  mutate(clear_connection_state);
}

void AppRuntimeState::sync_from_lyr_state(const LyrInfoResponse& info) {
  // Status and device list are prepared before mutate, which keeps that work outside the snapshot
  // lock.
  const LyrConnectedStatus status = status_of(info.status);
  std::vector<LyrDevice> devices;
  devices.reserve(info.other_devices.size());
  for (const auto& peer : info.other_devices)
    devices.push_back({peer.device_name, peer.ip, peer.ping});

  mutate([&](AppRuntimeStateSnapshot& s) {
    // A failed record counts as disconnected even when its status text says "connected".
    if (!info.success || status == LyrConnectedStatus::disconnected) {
      return clear_connection_state(s);
    }
    bool changed = false;
    changed |= assign(s.lyr_connected_status, status);
    changed |= assign(s.lyr_devices, std::move(devices));
    // A record without an address keeps the one already known rather than blanking it.
    if (info.current_ip) changed |= assign(s.connected_ip, info.current_ip);
    // A "connecting" record updates status, devices and address but leaves is_connected and
    // connected_time as they were.
    if (status == LyrConnectedStatus::connected) {
      changed |= assign(s.is_connected, true);
      // Starts the clock only when no earlier call has: a time of 1000 stays 1000 in a sync at
      // 5000.
      if (!s.connected_time) {
        s.connected_time = now_unix_millis();
        changed = true;
      }
    }
    return changed;
  });
}

void AppRuntimeState::set_connected_server_name(std::string name) {
  mutate([&](AppRuntimeStateSnapshot& s) {
    return assign(s.connected_server_name, std::optional<std::string>(std::move(name)));
  });
}

void AppRuntimeState::set_manual_disconnect(bool manual) {
  mutate([&](AppRuntimeStateSnapshot& s) {
    bool changed = assign(s.is_manual_disconnect, manual);
    if (manual) changed |= assign(s.has_manually_disconnected_this_session, true);
    return changed;
  });
}

void AppRuntimeState::set_has_tried_auto_connect_on_startup(bool tried) {
  mutate([&](AppRuntimeStateSnapshot& s) {
    return assign(s.has_tried_auto_connect_on_startup, tried);
  });
}

void AppRuntimeState::set_latest_client_version(std::optional<LatestClientVersion> version) {
  mutate([&](AppRuntimeStateSnapshot& s) {
    return assign(s.latest_client_version, std::move(version));
  });
}

void AppRuntimeState::set_service_catalog(std::vector<PublishedServiceCatalogItem> services,
                                          std::optional<std::int64_t> updated_at) {
  mutate([&](AppRuntimeStateSnapshot& s) {
    bool changed = false;
    changed |= assign(s.published_services, std::move(services));
    changed |= assign(s.service_catalog_error, std::optional<std::string>());
    changed |= assign(s.service_catalog_updated_at, updated_at);
    return changed;
  });
}

void AppRuntimeState::set_service_catalog_failure(std::string message) {
  mutate([&](AppRuntimeStateSnapshot& s) {
    bool changed = false;
    // The old list and its time go with the failure, so an error is not stored beside services
    // from an earlier refresh.
    changed |= assign(s.published_services, std::vector<PublishedServiceCatalogItem>());
    changed |= assign(s.service_catalog_error, std::optional<std::string>(std::move(message)));
    changed |= assign(s.service_catalog_updated_at, std::optional<std::int64_t>());
    return changed;
  });
}

void AppRuntimeState::clear_service_catalog() {
  mutate([&](AppRuntimeStateSnapshot& s) {
    bool changed = false;
    changed |= assign(s.published_services, std::vector<PublishedServiceCatalogItem>());
    // No error is left, which tells an emptied catalog from a failed one.
    changed |= assign(s.service_catalog_error, std::optional<std::string>());
    changed |= assign(s.service_catalog_updated_at, std::optional<std::int64_t>());
    return changed;
  });
}

}  // namespace vek
