#pragma once
// Records of the connected server's service catalog.
//
// PublishedServiceCatalogItem: camelCase keys serverId, serverName, publisherDeviceName,
// publisherVekIp, serviceId, serviceName, description, accessMode (strings, required), endpoints
// (array of strings; missing gives an empty list), updatedAt (signed 64-bit milliseconds since
// the Unix epoch, required). Unknown keys are ignored; null or another type in any field refuses
// the item. The writer always writes all ten keys in that order.
// ServiceCatalogEnvelope: the catalog reply body, {"services": [item...]}; missing `services` is
// an empty list, other keys are ignored. parse() reads it from the reply text and refuses a key
// given twice anywhere in it.
// RefreshServiceCatalogResponse: {"success","services","updatedAt","error"}: `services` always
// written, `updatedAt` and `error` left out when none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json_read.hpp"

namespace vek {

struct PublishedServiceCatalogItem {
  std::string server_id;
  std::string server_name;
  std::string publisher_device_name;
  std::string publisher_vek_ip;
  std::string service_id;
  std::string service_name;
  std::string description;
  std::string access_mode;  // "http", "https", "ssh", "tcp", "udp", "custom", or any other text
  std::vector<std::string> endpoints;
  std::int64_t updated_at = 0;

  static lyr::Result<PublishedServiceCatalogItem> read(const Json& value);
  bool operator==(const PublishedServiceCatalogItem&) const = default;
};

struct ServiceCatalogEnvelope {
  std::vector<PublishedServiceCatalogItem> services;

  static lyr::Result<ServiceCatalogEnvelope> read(const Json& value);
  static lyr::Result<ServiceCatalogEnvelope> parse(std::string_view body);
  bool operator==(const ServiceCatalogEnvelope&) const = default;
};

struct RefreshServiceCatalogResponse {
  bool success = false;
  std::vector<PublishedServiceCatalogItem> services;
  std::optional<std::int64_t> updated_at;  // milliseconds since the Unix epoch
  std::optional<std::string> error;

  bool operator==(const RefreshServiceCatalogResponse&) const = default;
};

void to_json(Json& out, const PublishedServiceCatalogItem& value);
void to_json(Json& out, const RefreshServiceCatalogResponse& value);

}  // namespace vek
