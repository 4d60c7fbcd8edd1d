#pragma once
// Body of refresh_service_catalog: the refresh of service_catalog/refresh.hpp over the
// application's runtime state, session store and catalog client. Blocking (one request of at
// most 10 seconds); always answers a response record.

#include "service_catalog/refresh.hpp"

namespace vek {

template <class RuntimeState>
RefreshServiceCatalogResponse refresh_service_catalog_command(RuntimeState& runtime_state,
                                                              ConnectedServerSessionStore& sessions,
                                                              const ServiceCatalogClient& client) {
  return refresh_service_catalog(runtime_state, sessions, client);
}

}  // namespace vek
