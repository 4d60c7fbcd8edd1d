// Arbitrary text as a command's argument: the JSON parsers and every request record's reader must
// end in a value or an error, never a crash, a throw or an out-of-bounds read. Refusing repeated
// keys only ever refuses more; a record read once reads the same from its own re-parsed dump.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/connect_records.hpp"
#include "types/json_read.hpp"
#include "types/lyr_records.hpp"
#include "types/peer_message_records.hpp"
#include "types/speed_test_records.hpp"

namespace {

template <class Record>
void read_and_check(const vek::Json& value) {
  const auto record = Record::read(value);
  if (!record) {
    if (record.error().message().empty()) std::abort();
    return;
  }
  const auto again = vek::parse_json(value.dump());
  if (!again) std::abort();
  const auto reread = Record::read(*again);
  if (!reread || !(*reread == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = vek::parse_json_refusing_duplicates(text);
  const auto lenient = vek::parse_json(text);
  if (strict && !lenient) std::abort();
  if (!lenient) return 0;
  read_and_check<vek::StartLyrRequest>(*lenient);
  read_and_check<vek::ConnectServerRequest>(*lenient);
  read_and_check<vek::TapRequest>(*lenient);
  read_and_check<vek::PrivateMessageRequest>(*lenient);
  read_and_check<vek::SpeedTestRequest>(*lenient);
  return 0;
}
