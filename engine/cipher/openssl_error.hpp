#pragma once
// Turning OpenSSL's per-thread error queue into our error texts.

#include <string>
#include <string_view>

namespace lyr::cipher {

// The reason of the oldest queued OpenSSL error, or `fallback` when the queue is empty (a failed
// tag check queues nothing). Empties the queue so the next call starts clean.
std::string take_openssl_error(std::string_view fallback);

// For failures that leave no sane way on (a context that cannot be created, a digest that cannot
// run): logs "{what}: {openssl reason}" and aborts.
[[noreturn]] void openssl_fatal(std::string_view what);

}  // namespace lyr::cipher
