/*
 * Routes protobuf's log lines through one process-wide handler, which either appends them to the
 * current thread's active capture or passes them to the logger. A thread-local pointer to the
 * capture's string links the two, so captures on different threads do not mix.
 */
#include "proto/protobuf_log.hpp"

#include <google/protobuf/stubs/logging.h>

#include <mutex>

#include "util/log.hpp"

namespace lyr::proto {
namespace {

const lyr::log::Logger kLog("lyr::proto::protobuf");

thread_local std::string* t_capture_text = nullptr;

log::Level to_level(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return log::Level::Info;
    case google::protobuf::LOGLEVEL_WARNING:
      return log::Level::Warn;
    default:
      return log::Level::Error;
  }
}

void handle(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/,
            const std::string& message) {
  if (t_capture_text != nullptr) {
    if (!t_capture_text->empty()) t_capture_text->append("; ");
    t_capture_text->append(message);
    return;
  }
  kLog.log(to_level(level), "{}", message);
}

}  // namespace

void install_protobuf_log_handler() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&handle); });
}

// Remembers the enclosing capture before replacing it, so nested captures work as a stack: the
// inner one takes the lines until its destructor restores the outer. They must therefore end in
// reverse order, on the thread that created them.
ProtobufLogCapture::ProtobufLogCapture() : outer_(t_capture_text) {
  install_protobuf_log_handler();
  t_capture_text = &text_;
}

ProtobufLogCapture::~ProtobufLogCapture() {
  t_capture_text = outer_;
}

}  // namespace lyr::proto
