/*
 * Seals and opens packet payloads in place with AES-GCM. Encrypting lays the trailer behind the
 * plaintext, seals it, and with a finger tags the resulting ciphertext; decrypting walks the same
 * layout from the back, so the finger is checked before the GCM tag. The encrypt flag and data_len
 * change last, so a failed call leaves both as they were.
 */
#include "cipher/aes_gcm_cipher.hpp"

#include <fmt/format.h>

#include "cipher/random.hpp"
#include "util/log.hpp"

namespace lyr::cipher {
namespace {

const log::Logger kLog("lyr::cipher::aes_gcm::aes_gcm_cipher");

constexpr std::size_t kFillerLen = 12;
constexpr std::size_t kRandomLen = 4;

AeadAlgorithm algorithm_for(std::size_t key_len) {
  return key_len == 16 ? AeadAlgorithm::Aes128Gcm : AeadAlgorithm::Aes256Gcm;
}

}  // namespace

AesGcmCipher::AesGcmCipher(std::span<const std::uint8_t> key, std::optional<Finger> finger)
    : aead_(algorithm_for(key.size()), key), finger_(std::move(finger)) {}

Status AesGcmCipher::encrypt(RawPacket& p) {
  if (p.spare_len() < kGrowth) return Error::invalid_data("too short");
  const Nonce nonce = p.nonce();
  const std::size_t new_len = p.data_len + kGrowth;
  if (new_len > p.buf.size()) return Error::invalid_data("data_len invalid");
  // The unsigned subtraction relies on data_len covering the header, which on_raw checks before
  // Cipher calls in.
  if (new_len - protocol::kHeaderLen > kMaxPayload) {
    return Error::invalid_data("SecretBody length overflow");
  }
  const std::size_t plain = p.payload_len();
  std::size_t sealed = plain;  // length of the encrypted part
  // The filler stands in for the 12-byte finger, so both layouts grow by 32: a 100-byte payload is
  // sealed over 116 bytes without a finger and 104 with one, and ends at 132 either way.
  if (!finger_) {
    // The filler is discarded by the receiver; zeros keep old buffer contents out of it.
    std::fill_n(p.at(sealed, kFillerLen).begin(), kFillerLen, 0);
    sealed += kFillerLen;
  }
  packet_random_bytes(p.at(sealed, kRandomLen));
  sealed += kRandomLen;

  auto st = aead_.seal(nonce, p.at(0, sealed), p.at(sealed, Aead::kTagLen).first<Aead::kTagLen>());
  if (!st) return Error(fmt::format("加密失败:{}", st.error().message()));
  if (finger_) {
    const auto tag = finger_->calculate_finger(nonce, p.at(0, sealed + Aead::kTagLen));
    std::copy(tag.begin(), tag.end(), p.at(sealed + Aead::kTagLen, Finger::kLen).begin());
  }
  p.set_encrypt_flag(true);
  p.data_len = new_len;
  return ok();
}

Status AesGcmCipher::decrypt(RawPacket& p) {
  if (!p.is_encrypt()) return Error::invalid_data("not encrypt");
  const std::size_t len = p.payload_len();
  // Keeps the subtractions below from wrapping: at the minimum of 32, sealed is 16 without a
  // finger and 4 with one.
  if (len < kGrowth) {
    kLog.error("数据异常,长度小于{}", kGrowth);
    return Error::invalid_data("data err");
  }
  if (len > kMaxPayload) return Error::invalid_data("SecretBody length overflow");
  const Nonce nonce = p.nonce();
  std::size_t body = len;  // encrypted part and tag
  if (finger_) {
    body -= Finger::kLen;
    if (!finger_->check(nonce, p.at(0, body), p.at(body, Finger::kLen).first<Finger::kLen>())) {
      return Error::invalid_data("finger err");
    }
  }
  const std::size_t sealed = body - Aead::kTagLen;
  auto st = aead_.open(nonce, p.at(0, sealed), p.at(sealed, Aead::kTagLen).first<Aead::kTagLen>());
  if (!st) return Error::invalid_data(fmt::format("解密失败:{}", st.error().message()));
  p.set_encrypt_flag(false);
  p.data_len -= kGrowth;
  return ok();
}

}  // namespace lyr::cipher
