// Arbitrary bytes as settings.json: the reading gives a map (empty for anything but one object),
// and that map written out and read again is the same map.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto values = vek::parse_settings(bytes);
  const auto text = vek::serialize_settings(values);
  if (!text) return 0;  // e.g. a string that is not UTF-8 cannot be written back
  if (vek::parse_settings(*text) != values) std::abort();
  return 0;
}
