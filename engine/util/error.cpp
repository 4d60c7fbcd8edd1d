/*
 * Builds errors and turns them into text. An Error starts with one message, either the caller's
 * own or one made from an errno value, and each context() call appends another behind it.
 * to_string() then reads the chain backwards, so the newest layer comes first.
 */
#include "util/error.hpp"

#include <cerrno>
#include <cstring>

namespace lyr {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other:
      return "other";
    case ErrorKind::InvalidData:
      return "invalid data";
    case ErrorKind::InvalidInput:
      return "invalid input";
    case ErrorKind::WouldBlock:
      return "would block";
    case ErrorKind::NotFound:
      return "not found";
    case ErrorKind::TimedOut:
      return "timed out";
    case ErrorKind::Interrupted:
      return "interrupted";
    case ErrorKind::ConnectionRefused:
      return "connection refused";
    case ErrorKind::ConnectionReset:
      return "connection reset";
    case ErrorKind::AddrInUse:
      return "address in use";
    case ErrorKind::AddrNotAvailable:
      return "address not available";
    case ErrorKind::Unsupported:
      return "unsupported";
    case ErrorKind::Io:
      return "io";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

// The chain starts with one entry, which lets message() and root_cause() read back() and front()
// without a check.
Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  chain_.push_back(std::move(message));
}

namespace {
ErrorKind kind_of_errno(int err) {
  switch (err) {
    // On Linux EWOULDBLOCK is the same number, so a second case for it would not compile.
    case EAGAIN:
      return ErrorKind::WouldBlock;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case EINTR:
      return ErrorKind::Interrupted;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case ECONNRESET:
    // Writing to a connection whose other end has closed counts as a reset too.
    case EPIPE:
      return ErrorKind::ConnectionReset;
    case EADDRINUSE:
      return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return ErrorKind::AddrNotAvailable;
    case ENOENT:
    case ENODEV:
      return ErrorKind::NotFound;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case EOPNOTSUPP:
      return ErrorKind::Unsupported;
    default:
      return ErrorKind::Io;
  }
}
}  // namespace

Error Error::from_errno(int err, std::string_view what) {
  std::string message(what);
  if (!message.empty()) message += ": ";
  message += std::strerror(err);
  return Error(std::move(message), kind_of_errno(err));
}

Error Error::context(std::string message) && {
  chain_.push_back(std::move(message));
  return std::move(*this);
}

// Works on a copy, so the error it is called on keeps its chain.
Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string Error::to_string() const {
  std::string out;
  // A root "refused" wrapped in "connect" and then "start" gives "start: connect: refused".
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace lyr
