/*
 * Writes the inputs to a temporary file as length-prefixed records, runs a Python script over it
 * and reads back 16-bit sums; a failure gives an empty result, so callers must compare sizes
 * before indexing.
 */
#pragma once
// RFC 1071 computed by Python, independent of our code: one checksum per input, in order.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/support/program_runner.hpp"

namespace lyr::packet::test {

inline std::vector<std::uint16_t> python_checksums(
    const std::vector<std::vector<std::uint8_t>>& inputs) {
  ::lyr::test::TempDir dir;
  std::vector<std::uint8_t> file;
  for (const auto& in : inputs) {
    // Big-endian, as the script's '!I' reads it; 1500 becomes 00 00 05 DC. An empty input still
    // writes its four length bytes and so keeps its place.
    for (int shift = 24; shift >= 0; shift -= 8) {
      file.push_back(static_cast<std::uint8_t>(in.size() >> shift));
    }
    file.insert(file.end(), in.begin(), in.end());
  }
  if (!dir.valid() || !::lyr::test::write_file(dir.file("in.bin"), file)) return {};
  const char* script = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
i, out = 0, []
while i < len(data):
    n = struct.unpack('!I', data[i:i + 4])[0]; b = data[i + 4:i + 4 + n]; i += 4 + n
    if len(b) % 2: b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16: s = (s >> 16) + (s & 0xFFFF)
    out.append(struct.pack('!H', ~s & 0xFFFF))
sys.stdout.buffer.write(b''.join(out))
)";
  auto r = ::lyr::test::run_program(dir, {"/usr/bin/python3", "-c", script, dir.file("in.bin")});
  std::vector<std::uint16_t> sums;
  if (r.exit_code != 0) return sums;
  // The script packs each sum high byte first.
  for (std::size_t i = 0; i + 1 < r.out.size(); i += 2) {
    sums.push_back(static_cast<std::uint16_t>((r.out[i] << 8) | r.out[i + 1]));
  }
  return sums;
}

}  // namespace lyr::packet::test
