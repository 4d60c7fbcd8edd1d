#pragma once
// The server's RSA key as last learnt from a handshake answer, shared by the handshake sender
// (which names its fingerprint) and the server packet handler (which fills it).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cipher/rsa_cipher.hpp"

namespace lyr::handle {

class ServerKeySlot {
 public:
  std::optional<cipher::RsaCipher> get() const {
    std::lock_guard lock(mutex_);
    return key_;
  }
  void set(std::optional<cipher::RsaCipher> key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
  }
  // The fingerprint of the held key; the lock is held only for the copy.
  std::optional<std::string> finger() const {
    std::lock_guard lock(mutex_);
    if (!key_) return std::nullopt;
    return key_->finger();
  }
  // Runs f(std::optional<RsaCipher>&) under the lock, for a check and a replacement that must
  // not be split by another writer.
  template <class F>
  decltype(auto) with_key(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(key_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<cipher::RsaCipher> key_;
};

using SharedServerKey = std::shared_ptr<ServerKeySlot>;

}  // namespace lyr::handle
