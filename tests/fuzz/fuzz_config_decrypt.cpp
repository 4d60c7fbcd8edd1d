// Arbitrary server times and hex texts as the encrypted config of GET /config/{id}: decryption
// ends in a config or one of its own four errors, never a crash. The machine code is the one the
// seeds (the test vectors of tests/src/client_workflow) were sealed for.
// Input: 8 bytes of server time, 2 bytes splitting the rest into ciphertext and tag texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "client_workflow/server_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  std::int64_t server_time = 0;
  std::memcpy(&server_time, data, sizeof server_time);
  const std::string_view rest(reinterpret_cast<const char*>(data + 10), size - 10);
  const std::size_t split = (data[8] | std::size_t{data[9]} << 8) % (rest.size() + 1);
  const auto config = vek::client_workflow::decrypt_server_config(
      "3f7a1c9e5b2d4f608a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071", server_time,
      rest.substr(0, split), rest.substr(split));
  if (config) return 0;
  const std::string message = config.error().message();
  if (message != "failed to decode encrypted config ciphertext" &&
      message != "failed to decode encrypted config auth tag" &&
      message != "failed to decrypt config payload" &&
      message != "failed to parse decrypted server config")
    std::abort();
  return 0;
}
