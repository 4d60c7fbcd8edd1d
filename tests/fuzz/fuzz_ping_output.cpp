// Arbitrary bytes as what the system ping tool printed. The reading must classify every output
// and its UTF-8 repair must give valid UTF-8 (checked by nlohmann::json's own encoder).
// Input: 1 byte picking the wait status, 1 byte splitting the rest into standard output and
// standard error (each as large as the 64 KiB a run captures).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ping/ping_output.hpp"

namespace {

void require_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Exit 0, exit 1, exit 2, killed by SIGKILL (waitpid's encoding).
  constexpr int kStatuses[] = {0, 1 << 8, 2 << 8, 9};
  const int status = kStatuses[data[0] % 4];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t split = rest.empty() ? 0 : data[1] % (rest.size() + 1);
  const auto out = rest.substr(0, split), err = rest.substr(split);

  require_utf8(vek::ping::decode_utf8_lossy(rest));
  const auto response = vek::ping::build_ping_response(status, out, err);
  if (response.success) {
    // A clean exit; the latency is there or said to be missing.
    if (status != 0 || response.timeout) std::abort();
    if (response.ping.has_value() == response.error.has_value()) std::abort();
    if (response.error && *response.error != "latency unavailable") std::abort();
  } else {
    if (response.ping || !response.error) std::abort();
    if (*response.error != (response.timeout ? "timeout" : "host unreachable")) std::abort();
  }
  return 0;
}
