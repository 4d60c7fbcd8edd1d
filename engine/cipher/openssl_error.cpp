/*
 * Reduces the calling thread's OpenSSL error queue to one text, which openssl_fatal logs before
 * aborting.
 */
#include "cipher/openssl_error.hpp"

#include <openssl/err.h>

#include <cstdlib>

#include "util/log.hpp"

namespace lyr::cipher {
namespace {
const log::Logger kLog("lyr::cipher::openssl");
}  // namespace

std::string take_openssl_error(std::string_view fallback) {
  const unsigned long first = ERR_get_error();
  // ERR_get_error removes one entry; any left behind would be reported by a later, unrelated
  // failure.
  ERR_clear_error();
  if (first == 0) return std::string(fallback);
  // Null when OpenSSL has no text for the code; the numeric form below is used then.
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

void openssl_fatal(std::string_view what) {
  kLog.error("{}: {}", what, take_openssl_error("no OpenSSL error queued"));
  std::abort();
}

}  // namespace lyr::cipher
