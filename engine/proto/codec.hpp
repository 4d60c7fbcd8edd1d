#pragma once
// Encoding and decoding of control messages (the classes of proto/message.pb.h) with errors as
// values. Decoding takes exactly the payload bytes; encoding writes into the caller's storage.

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/result.hpp"

namespace lyr::proto {

// Replaces the content of `message` with the decoding of all of `payload`. Fails (InvalidData)
// on malformed wire data or a string field that is not UTF-8; the text names the message type.
Status decode_into(std::span<const std::uint8_t> payload, google::protobuf::MessageLite& message);

template <class M>
Result<M> decode(std::span<const std::uint8_t> payload) {
  M message;
  LYR_TRY(decode_into(payload, message));
  return message;
}

std::size_t encoded_size(const google::protobuf::MessageLite& message);

// Writes the encoding at the start of `out` and returns its length. Fails (InvalidInput) when
// `out` is too small or a string field is not UTF-8 (no peer could decode it).
Result<std::size_t> encode_into(const google::protobuf::MessageLite& message,
                                std::span<std::uint8_t> out);

// Replaces the content of `out` with the encoding; fails like the span form.
Status encode_into(const google::protobuf::MessageLite& message, std::string& out);

}  // namespace lyr::proto
