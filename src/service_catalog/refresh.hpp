#pragma once
// One refresh of the service catalog, its outcome written into the runtime state and answered.
// Not connected: the session is forgotten and the catalog emptied (a success). Connected
// without a session: the catalog emptied (a success). Otherwise the catalog request; its list
// with the time of the refresh, or its failure's outermost message, goes into the runtime state.
// No lock is held across the request.
//
// RuntimeState is the application's runtime state (snapshot().is_connected, set_service_catalog,
// set_service_catalog_failure, clear_service_catalog); tests pass their own.

#include "service_catalog/catalog_client.hpp"
#include "service_catalog/session_store.hpp"
#include "types/service_catalog_records.hpp"

namespace vek {

template <class RuntimeState>
RefreshServiceCatalogResponse refresh_service_catalog(RuntimeState& runtime_state,
                                                      ConnectedServerSessionStore& sessions,
                                                      const ServiceCatalogClient& client) {
  RefreshServiceCatalogResponse response;
  const bool connected = runtime_state.snapshot().is_connected;
  if (!connected) sessions.clear();
  const auto session = connected ? sessions.get() : std::nullopt;
  if (!session) {
    runtime_state.clear_service_catalog();
    response.success = true;
    return response;
  }
  auto services = client.fetch_services(*session);
  if (!services.ok()) {
    response.error = services.error().message();
    runtime_state.set_service_catalog_failure(*response.error);
    return response;
  }
  const std::int64_t now = service_catalog::current_timestamp_ms();
  runtime_state.set_service_catalog(*services, now);
  response.success = true;
  response.services = std::move(*services);
  response.updated_at = now;
  return response;
}

}  // namespace vek
