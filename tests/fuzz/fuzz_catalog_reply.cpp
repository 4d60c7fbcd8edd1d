// Arbitrary bytes as the body of a service-catalog reply. What the reader accepts must survive
// the writer: every item written and read back is the same item.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/json_read.hpp"
#include "types/service_catalog_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto envelope = vek::ServiceCatalogEnvelope::parse(body);
  if (!envelope) {
    if (envelope.error().message().empty()) std::abort();
    return 0;
  }
  for (const auto& item : envelope->services) {
    vek::Json written;
    to_json(written, item);
    const auto reread = vek::PublishedServiceCatalogItem::read(written);
    if (!reread || !(*reread == item)) std::abort();
  }
  return 0;
}
