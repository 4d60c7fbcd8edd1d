/*
 * Seals and opens payloads in place with ChaCha20-Poly1305. Encryption varies the packet nonce
 * with a random word, seals under the varied nonce, then appends the word and, if configured, a
 * finger made with the unvaried nonce. Decryption checks the finger first, rebuilds the varied
 * nonce from the carried word and only then opens. Length and flag are updated after the last step
 * that can fail.
 */
#include "cipher/chacha20_poly1305_cipher.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace lyr::cipher {
namespace {

const log::Logger kLog("lyr::cipher::chacha20_poly1305::rs_chacha20_poly1305");

constexpr std::size_t kRandomLen = 4;
constexpr std::size_t kMinPayload = Aead::kTagLen;

}  // namespace

ChaCha20Poly1305Cipher::ChaCha20Poly1305Cipher(std::span<const std::uint8_t, 32> key,
                                               std::optional<Finger> finger)
    : aead_(AeadAlgorithm::Chacha20Poly1305, key), finger_(std::move(finger)) {}

std::size_t ChaCha20Poly1305Cipher::growth() const {
  // 20 bytes without a finger, 32 with one.
  return Aead::kTagLen + kRandomLen + (finger_ ? Finger::kLen : 0);
}

Status ChaCha20Poly1305Cipher::encrypt(RawPacket& p) {
  const Nonce nonce = p.nonce();
  const std::size_t new_len = p.data_len + growth();
  if (new_len > p.buf.size()) return Error::invalid_data("data_len invalid");
  const std::size_t new_payload = new_len - protocol::kHeaderLen;
  if (new_payload > kMaxPayload) {
    return Error::invalid_data(fmt::format("AEADSecretBody length overflow {}", new_payload));
  }
  const std::size_t plain = p.payload_len();
  Nonce varied = nonce;
  const auto word = Finger::gen_random_nonce(varied);
  auto st = aead_.seal(varied, p.at(0, plain), p.at(plain, Aead::kTagLen).first<Aead::kTagLen>());
  if (!st) return Error(fmt::format("rs CHACHA20_POLY1305 加密失败:{}", st.error().message()));
  std::copy(word.begin(), word.end(), p.at(plain + Aead::kTagLen, kRandomLen).begin());
  if (finger_) {
    const auto tag = finger_->calculate_finger(nonce, p.at(0, plain + Aead::kTagLen));
    std::copy(tag.begin(), tag.end(),
              p.at(plain + Aead::kTagLen + kRandomLen, Finger::kLen).begin());
  }
  p.set_encrypt_flag(true);
  p.data_len = new_len;
  return ok();
}

Status ChaCha20Poly1305Cipher::decrypt(RawPacket& p) {
  if (!p.is_encrypt()) return Error::invalid_data("not encrypt");
  const std::size_t len = p.payload_len();
  if (len < kMinPayload) {
    kLog.error("数据异常,长度小于{}", kMinPayload);
    return Error::invalid_data("data err");
  }
  // A payload of 16 or more bytes can still be shorter than the trailer: without a finger, 18
  // bytes pass the check above and fail here, which keeps plain from wrapping.
  if (len > kMaxPayload || len < growth()) {
    return Error::invalid_data(fmt::format("AEADSecretBody length overflow {}", len));
  }
  // With a finger, 132 bytes give plain 100, the tag at 100, the random word at 116 and the finger
  // at 120.
  const std::size_t plain = len - growth();
  const Nonce nonce = p.nonce();
  if (finger_ && !finger_->check(nonce, p.at(0, plain + Aead::kTagLen),
                                 p.at(len - Finger::kLen, Finger::kLen).first<Finger::kLen>())) {
    return Error::invalid_data("rs CHACHA20_POLY1305 finger err");
  }
  Nonce varied = nonce;
  mix_random_word(varied, p.at(plain + Aead::kTagLen, kRandomLen).first<kRandomLen>());
  // A changed random word gives another nonce, so the tag check fails here.
  auto st = aead_.open(varied, p.at(0, plain), p.at(plain, Aead::kTagLen).first<Aead::kTagLen>());
  if (!st) {
    return Error::invalid_data(
        fmt::format("rs CHACHA20_POLY1305 decrypt_ipv4 {}", st.error().message()));
  }
  p.set_encrypt_flag(false);
  p.data_len -= growth();
  return ok();
}

}  // namespace lyr::cipher
