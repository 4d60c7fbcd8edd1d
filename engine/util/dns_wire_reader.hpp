#pragma once
// Reads a DNS message (RFC 1035) from the wire without trusting it: the header, the question
// section and the answer records, checking that every record the counts announce lies inside the
// message and that every name is well formed (labels of at most 63 bytes, at most 255 bytes in
// all, compression pointers only backwards, so that reading always ends). The authority and
// additional sections are checked the same way and then dropped: the engine reads no record
// from them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace lyr::dns {

struct WireQuestion {
  // The name in wire form (length-prefixed labels, then 0), letters in lower case, so two
  // names are the same exactly when these bytes are equal.
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

struct WireRecord {
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::vector<std::uint8_t> rdata;
};

struct WireMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<WireQuestion> questions;
  std::vector<WireRecord> answers;

  // The 4-bit response code of the header.
  int rcode() const { return flags & 0x0F; }
};

// Fails with an invalid-data error naming what was wrong; bytes after the last announced record
// are ignored.
Result<WireMessage> read_wire_message(std::span<const std::uint8_t> bytes);

}  // namespace lyr::dns
