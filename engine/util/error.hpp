#pragma once
// Errors are values: a kind, a root message and a chain of context messages added on the way up.
// Logs show every layer ("context: cause"); a command's error text is the outermost message only.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lyr {

// What callers branch on; the message says the rest.
enum class ErrorKind : std::uint8_t {
  Other,
  InvalidData,   // malformed bytes from outside
  InvalidInput,  // a caller's argument is unusable
  WouldBlock,    // try again later (or try the next route)
  NotFound,      // e.g. "route not found": expected, not logged
  TimedOut,
  Interrupted,
  ConnectionRefused,
  ConnectionReset,
  AddrInUse,
  AddrNotAvailable,
  Unsupported,
  Io,
};

std::string_view to_string(ErrorKind kind);

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  static Error invalid_data(std::string message) {
    return Error(std::move(message), ErrorKind::InvalidData);
  }
  // An OS error: the message is followed by strerror(err), the kind is derived from errno.
  static Error from_errno(int err, std::string_view what);

  // Wraps the error in one more layer of context.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  ErrorKind kind() const { return kind_; }
  // The outermost message: what a command shows the user.
  const std::string& message() const { return chain_.back(); }
  // The innermost message: what went wrong first.
  const std::string& root_cause() const { return chain_.front(); }
  // Every layer, outermost first, joined with ": ".
  std::string to_string() const;
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  ErrorKind kind_;
  std::vector<std::string> chain_;  // front: root cause, back: outermost context
};

}  // namespace lyr
