#pragma once
// AppRuntimeState: the shared, in-memory runtime state of the application (never persisted).
//
// A cheap-to-copy handle: every copy shares one snapshot and one event emitter slot. Every
// mutator compares its new values with the stored ones field by field and, only when something
// really changed, sends the whole snapshot to the page as "app-runtime-state-updated" (never a
// delta). Mutations made before set_app_handle are stored but not announced.
//
// Threads: any. The snapshot lock and the emitter lock are never held together; the event is
// sent with only the emitter lock held. Two mutations racing to publish never leave an older
// snapshot as the page's last event: a snapshot older than one already sent is not sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/event_emitter.hpp"
#include "runtime_state/app_runtime_state_snapshot.hpp"
#include "types/lyr_records.hpp"

namespace vek {

inline constexpr const char* kAppRuntimeStateUpdatedEvent = "app-runtime-state-updated";

class AppRuntimeState {
 public:
  AppRuntimeState();

  void set_app_handle(std::shared_ptr<EventEmitter> emitter);
  AppRuntimeStateSnapshot snapshot() const;

  void set_servers(std::vector<ServerSummary> servers);
  void set_device_name(std::string name);
  void apply_connect(std::string server_id, std::string server_name, std::optional<std::string> ip);
  void apply_disconnect();
  // Brings the connection fields in line with an engine-state record.
  void sync_from_lyr_state(const LyrInfoResponse& info);
  void set_connected_server_name(std::string name);
  void set_manual_disconnect(bool manual);
  void set_has_tried_auto_connect_on_startup(bool tried);
  void set_latest_client_version(std::optional<LatestClientVersion> version);
  void set_service_catalog(std::vector<PublishedServiceCatalogItem> services,
                           std::optional<std::int64_t> updated_at);
  void set_service_catalog_failure(std::string message);
  void clear_service_catalog();

 private:
  struct Shared;
  template <class Change>
  void mutate(Change&& change);

  std::shared_ptr<Shared> shared_;
};

// Milliseconds since the Unix epoch by the system clock; 0 for a clock set before 1970.
std::int64_t now_unix_millis();

}  // namespace vek
