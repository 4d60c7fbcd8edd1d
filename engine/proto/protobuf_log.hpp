#pragma once
// protobuf reports some failures (invalid UTF-8 in a string field, oversized messages) only as
// log lines. We route its log into ours and let a codec call take the lines its own thread
// produced, so they become the error text instead of stray output.

#include <string>

namespace lyr::proto {

// While alive, protobuf log lines written on this thread are collected here instead of logged.
class ProtobufLogCapture {
 public:
  ProtobufLogCapture();
  ~ProtobufLogCapture();
  ProtobufLogCapture(const ProtobufLogCapture&) = delete;
  ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

  // The collected lines joined with "; ", empty when protobuf said nothing.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string* outer_;  // the enclosing capture's lines, if any
};

// Installs the handler that sends protobuf's log lines to our logger; idempotent.
void install_protobuf_log_handler();

}  // namespace lyr::proto
