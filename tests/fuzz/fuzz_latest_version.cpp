// Arbitrary bytes as the reply of GET /latest-version, and the version text it carries through
// the version order: the reader ends in a value or an error, the order is a total preorder on
// what it reads (a version equals itself; swapping the sides reverses the order).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/latest_version.hpp"
#include "update/version.hpp"

namespace {

void check_order(std::string_view a, std::string_view b) {
  using vek::update::compare_versions;
  if (compare_versions(a, a) != std::weak_ordering::equivalent) std::abort();
  const auto ab = compare_versions(a, b), ba = compare_versions(b, a);
  if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto latest = vek::update::read_latest_version(body);
  if (latest) {
    check_order(latest->latest_version, "0.3.1");
    check_order(latest->latest_version, "0.3.1-beta.2");
  }
  (void)vek::update::parse_version(body);
  const std::size_t half = size / 2;
  check_order(body.substr(0, half), body.substr(half));
  return 0;
}
