/*
 * Encrypts and decrypts by the same step, XORing a ChaCha20 key stream over the payload. A random
 * word varies the packet nonce for the stream and travels behind the ciphertext, so the receiver
 * can rebuild the varied nonce. The finger is computed with the unvaried packet nonce on both
 * sides.
 */
#include "cipher/chacha20_cipher.hpp"

#include <fmt/format.h>

namespace lyr::cipher {
namespace {
constexpr std::size_t kRandomLen = 4;
}  // namespace

ChaCha20Cipher::ChaCha20Cipher(std::span<const std::uint8_t, 32> key, std::optional<Finger> finger)
    : stream_(key), finger_(std::move(finger)) {}

std::size_t ChaCha20Cipher::growth() const {
  return kRandomLen + (finger_ ? Finger::kLen : 0);
}

Status ChaCha20Cipher::encrypt(RawPacket& p) {
  const Nonce nonce = p.nonce();
  const std::size_t new_len = p.data_len + growth();
  if (new_len > p.buf.size()) return Error::invalid_data("data_len invalid");
  const std::size_t new_payload = new_len - protocol::kHeaderLen;
  if (new_payload > kMaxPayload) {
    return Error::invalid_data(fmt::format("IVSecretBody length overflow {}", new_payload));
  }
  const std::size_t plain = p.payload_len();
  Nonce varied = nonce;
  // Changes varied in place and returns the word to be sent, so it has to run before apply.
  const auto word = Finger::gen_random_nonce(varied);
  LYR_TRY(stream_.apply(varied, p.at(0, plain)));
  std::copy(word.begin(), word.end(), p.at(plain, kRandomLen).begin());
  if (finger_) {
    const auto tag = finger_->calculate_finger(nonce, p.at(0, plain));
    std::copy(tag.begin(), tag.end(), p.at(plain + kRandomLen, Finger::kLen).begin());
  }
  p.set_encrypt_flag(true);
  p.data_len = new_len;
  return ok();
}

Status ChaCha20Cipher::decrypt(RawPacket& p) {
  if (!p.is_encrypt()) return Error::invalid_data("not encrypt");
  const std::size_t len = p.payload_len();
  if (len > kMaxPayload || len < growth()) {
    return Error::invalid_data(fmt::format("IVSecretBody length overflow {}", len));
  }
  // With a finger, a 116-byte payload gives plain 100, the random word at 100 to 103 and the
  // finger at 104 to 115.
  const std::size_t plain = len - growth();
  const Nonce nonce = p.nonce();
  // Checked before the key stream is applied, so a mismatch leaves the payload still encrypted.
  if (finger_ && !finger_->check(nonce, p.at(0, plain),
                                 p.at(len - Finger::kLen, Finger::kLen).first<Finger::kLen>())) {
    return Error::invalid_data("ChaCha20 finger err");
  }
  Nonce varied = nonce;
  mix_random_word(varied, p.at(plain, kRandomLen).first<kRandomLen>());
  LYR_TRY(stream_.apply(varied, p.at(0, plain)));
  p.set_encrypt_flag(false);
  p.data_len -= growth();
  return ok();
}

}  // namespace lyr::cipher
