/*
 * Reads the service catalog from reply text and writes catalog items and refresh replies back as
 * JSON. Text enters at parse, which builds a tree and hands it to the envelope's read; the vector
 * reader then calls the item's read for each element. The first bad item therefore fails the whole
 * envelope, and no partial list comes out.
 */
#include "types/service_catalog_records.hpp"

#include <array>

#include "types/json_write.hpp"
#include "types/record_reader.hpp"

namespace vek {

lyr::Result<PublishedServiceCatalogItem> PublishedServiceCatalogItem::read(const Json& value) {
  using Item = PublishedServiceCatalogItem;
  // Only endpoints may be absent. In the array form it sits at index 8, before the required
  // updatedAt, so an array of 8 elements passes over index 8 and fails at the next with "invalid
  // length 9".
  static constexpr std::array<FieldSpec<Item>, 10> kFields{
      required_field<&Item::server_id>("serverId"),
      required_field<&Item::server_name>("serverName"),
      required_field<&Item::publisher_device_name>("publisherDeviceName"),
      required_field<&Item::publisher_vek_ip>("publisherVekIp"),
      required_field<&Item::service_id>("serviceId"),
      required_field<&Item::service_name>("serviceName"),
      required_field<&Item::description>("description"),
      required_field<&Item::access_mode>("accessMode"),
      optional_field<&Item::endpoints>("endpoints"),
      required_field<&Item::updated_at>("updatedAt"),
  };
  return read_fields(value, "PublishedServiceCatalogItem", kFields);
}

lyr::Result<ServiceCatalogEnvelope> ServiceCatalogEnvelope::read(const Json& value) {
  static constexpr std::array<FieldSpec<ServiceCatalogEnvelope>, 1> kFields{
      optional_field<&ServiceCatalogEnvelope::services>("services"),
  };
  return read_fields(value, "ServiceCatalogEnvelope", kFields);
}

lyr::Result<ServiceCatalogEnvelope> ServiceCatalogEnvelope::parse(std::string_view body) {
  // Repeated keys have to be refused while parsing, because the finished tree holds one value per
  // key and read could no longer notice them.
  auto value = parse_json_refusing_duplicates(body);
  if (!value) return std::move(value).error();
  return read(*value);
}

void to_json(Json& out, const PublishedServiceCatalogItem& value) {
  out = Json::object();
  out["serverId"] = value.server_id;
  out["serverName"] = value.server_name;
  out["publisherDeviceName"] = value.publisher_device_name;
  out["publisherVekIp"] = value.publisher_vek_ip;
  out["serviceId"] = value.service_id;
  out["serviceName"] = value.service_name;
  out["description"] = value.description;
  out["accessMode"] = value.access_mode;
  // An item read without endpoints is written with an empty array here.
  out["endpoints"] = value.endpoints;
  out["updatedAt"] = value.updated_at;
}

void to_json(Json& out, const RefreshServiceCatalogResponse& value) {
  out = Json::object();
  out["success"] = value.success;
  out["services"] = value.services;
  put_if_present(out, "updatedAt", value.updated_at);
  put_if_present(out, "error", value.error);
}

}  // namespace vek
