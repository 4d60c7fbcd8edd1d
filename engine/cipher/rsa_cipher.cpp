/*
 * Loads an RSA public key and seals a packet payload with it. new_ decodes the given DER, encodes
 * the key again and decodes that result, so the stored key, DER bytes and fingerprint all stem
 * from one encoding. encrypt_raw extends the payload inside the caller's buffer with random bytes
 * and a check, encrypts the whole as a single RSA block, and puts the unencrypted header in front
 * of it in a new packet.
 */
#include "cipher/rsa_cipher.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "cipher/openssl_error.hpp"
#include "cipher/packet_nonce.hpp"
#include "cipher/random.hpp"
#include "cipher/sha256.hpp"

namespace lyr::cipher {
namespace {

constexpr std::size_t kRandomLen = 16;
constexpr std::size_t kCheckLen = 16;
// The payload must stay below this (with its 32 added bytes, the largest plaintext we build).
constexpr std::size_t kMaxPayload = 65464;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Exactly one DER SubjectPublicKeyInfo with an RSA key: d2i_PUBKEY alone would accept any bytes
// after the structure, and it accepts key types we cannot encrypt to.
Result<PkeyPtr> decode_rsa_spki(std::span<const std::uint8_t> der) {
  // d2i_PUBKEY takes its length as a long, so a larger size would not survive the cast below.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return Error::invalid_data("too long");
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Error::invalid_data(take_openssl_error("not a SubjectPublicKeyInfo"));
  // d2i_PUBKEY moves p just past the structure it parsed, so the distance from p to the end is the
  // number of trailing bytes.
  if (p != der.data() + der.size()) {
    return Error::invalid_data(fmt::format("{} bytes after the key", der.data() + der.size() - p));
  }
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return Error::invalid_data("not an RSA key");
  return key;
}

Result<std::vector<std::uint8_t>> encode_spki(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  // With out null, i2d_PUBKEY allocates the buffer itself. It belongs to us and must go back
  // through OPENSSL_free once copied.
  const int n = i2d_PUBKEY(key, &out);
  if (n <= 0) return Error(take_openssl_error("cannot encode the key"));
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

Result<std::string> base64_sha256(std::span<const std::uint8_t> bytes) {
  const Sha256Digest digest = sha256({bytes});
  // 32 digest bytes give 4 * ((32 + 2) / 3) = 44 characters. The extra byte holds the NUL that
  // EVP_EncodeBlock writes but leaves out of its returned count.
  unsigned char text[4 * ((std::tuple_size_v<Sha256Digest> + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, digest.data(), static_cast<int>(digest.size()));
  if (n <= 0) return Error(take_openssl_error("cannot encode the digest"));
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

}  // namespace

Result<RsaCipher> RsaCipher::new_(std::span<const std::uint8_t> der) {
  auto received = decode_rsa_spki(der);
  if (!received) return std::move(received).error().context("failed to decode the public key");
  auto encoded = encode_spki(received->get());
  if (!encoded) return std::move(encoded).error().context("failed to encode the public key");
  auto decoded = decode_rsa_spki(*encoded);
  if (!decoded) {
    return std::move(decoded).error().context("failed to decode the encoded public key");
  }
  auto finger = base64_sha256(*encoded);
  if (!finger) return std::move(finger).error().context("failed to compute the fingerprint");
  const int key_len = EVP_PKEY_get_size(decoded->get());
  if (key_len <= 0) {
    return Error::invalid_data("no modulus").context("failed to decode the encoded public key");
  }
  // release gives up the unique ownership, and PkeyFree then runs when the last RsaCipher sharing
  // the key is gone.
  return RsaCipher(std::shared_ptr<EVP_PKEY>(decoded->release(), PkeyFree{}), std::move(*encoded),
                   std::move(*finger), static_cast<std::size_t>(key_len));
}

Result<OwnedPacket> RsaCipher::encrypt_raw(std::span<std::uint8_t> buf,
                                           std::size_t& data_len) const {
  if (data_len < protocol::kHeaderLen || data_len > buf.size()) {
    return Error::invalid_data("data_len invalid");
  }
  // The check above guarantees data_len <= buf.size(), so this subtraction cannot wrap.
  if (buf.size() - data_len < kSpareNeeded) return Error::invalid_data("too short");
  const std::size_t plain = data_len - protocol::kHeaderLen;
  // plain is taken before this growth and keeps the original payload length. The caller sees the
  // new length even if a later step fails, and encrypt then applies it to the packet.
  data_len += kSpareNeeded;
  if (plain >= kMaxPayload) return Error::invalid_data("length overflow");

  const Nonce nonce = packet_nonce(buf);
  const auto payload = buf.subspan(protocol::kHeaderLen, plain);
  // With a 20-byte payload, the header fills bytes 0 to 11, the payload 12 to 31, the random bytes
  // 32 to 47 and the check 48 to 63.
  const auto random = buf.subspan(protocol::kHeaderLen + plain, kRandomLen);
  random_bytes(random);
  // The header itself is not encrypted; hashing the nonce ties the check to the header fields it
  // is built from.
  const Sha256Digest digest = sha256({payload, random, nonce});
  std::copy(digest.end() - kCheckLen, digest.end(), random.end());
  const auto plaintext = buf.subspan(protocol::kHeaderLen, plain + kRandomLen + kCheckLen);

  std::vector<std::uint8_t> out(protocol::kHeaderLen + key_len_);
  // Holds the capacity going in and the number of bytes written coming out.
  std::size_t sealed_len = key_len_;
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // PKCS #1 v1.5 padding needs at least 11 bytes, so longer input is refused here. A 256-byte
  // modulus takes 245 bytes, which leaves 213 for the payload after the 32 added ones.
  const bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx.get(), out.data() + protocol::kHeaderLen, &sealed_len,
                                   plaintext.data(), plaintext.size()) == 1 &&
                  sealed_len <= key_len_;
  if (!ok) {
    return Error(fmt::format("encrypt failed {}", take_openssl_error("rsa refused the input")));
  }
  // The ciphertext is a k-byte big-endian number: left-pad a shorter output with zeros.
  if (sealed_len < key_len_) {
    // With k = 256 and 254 bytes written, the output moves up by 2 and bytes 0 and 1 become zero.
    // The ranges overlap, hence memmove.
    std::uint8_t* body = out.data() + protocol::kHeaderLen;
    std::memmove(body + (key_len_ - sealed_len), body, sealed_len);
    std::fill_n(body, key_len_ - sealed_len, 0);
  }
  std::copy_n(buf.begin(), protocol::kHeaderLen, out.begin());
  return OwnedPacket::new_(std::move(out));
}

}  // namespace lyr::cipher
