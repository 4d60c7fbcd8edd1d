/*
 * Wraps protobuf's parsing and serializing so that failures come back as error values with a
 * readable text. Both directions keep a ProtobufLogCapture alive around the protobuf call, since
 * the library may give its reason only in the log; failure_text prefers that captured text to a
 * fixed fallback.
 */
#include "proto/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "proto/protobuf_log.hpp"

namespace lyr::proto {
namespace {

// protobuf explains only some failures (through its log); the rest are wire-level faults.
std::string failure_text(std::string_view what, const google::protobuf::MessageLite& message,
                         const ProtobufLogCapture& capture, std::string_view fallback) {
  return fmt::format("failed to {} {}: {}", what, message.GetTypeName(),
                     capture.text().empty() ? fallback : std::string_view(capture.text()));
}

}  // namespace

Status decode_into(std::span<const std::uint8_t> payload, google::protobuf::MessageLite& message) {
  // ParseFromArray takes its length as an int, so a larger size must be turned away before the
  // cast below.
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
    message.Clear();
    return Error::invalid_data(fmt::format("failed to decode {}: {} bytes is too large",
                                           message.GetTypeName(), payload.size()));
  }
  ProtobufLogCapture capture;
  static constexpr std::uint8_t kEmpty = 0;
  // An empty span may carry a null pointer; the parser gets a valid address with length 0 instead,
  // which decodes to a message with no fields set.
  const void* data = payload.empty() ? &kEmpty : payload.data();
  if (!message.ParseFromArray(data, static_cast<int>(payload.size()))) {
    message.Clear();  // no half-decoded content for a caller that ignores the error
    return Error::invalid_data(failure_text("decode", message, capture, "malformed wire data"));
  }
  return ok();
}

std::size_t encoded_size(const google::protobuf::MessageLite& message) {
  return message.ByteSizeLong();
}

Result<std::size_t> encode_into(const google::protobuf::MessageLite& message,
                                std::span<std::uint8_t> out) {
  ProtobufLogCapture capture;
  const std::size_t size = message.ByteSizeLong();
  if (size > out.size()) {
    return Error(fmt::format("failed to encode {}: needs {} bytes, buffer has {}",
                             message.GetTypeName(), size, out.size()),
                 ErrorKind::InvalidInput);
  }
  // The length parameter is an int, so a larger buffer is offered only up to INT_MAX. The size
  // check above has already shown that the message fits in out.
  const int limit = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
  // protobuf still writes a string with invalid UTF-8 and only logs it: refuse it here.
  if (!message.SerializeToArray(out.data(), limit) || !capture.text().empty()) {
    return Error(failure_text("encode", message, capture, "serializer failed"),
                 ErrorKind::InvalidInput);
  }
  return size;
}

Status encode_into(const google::protobuf::MessageLite& message, std::string& out) {
  // Sized exactly first, so the span form has room and no bytes are left over after the encoding.
  // On failure the string is emptied, as it may already hold part of the output.
  out.resize(message.ByteSizeLong());
  auto written =
      encode_into(message, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  if (!written) {
    out.clear();
    return std::move(written).error();
  }
  return ok();
}

}  // namespace lyr::proto
