// Arbitrary bytes as a received packet through decrypt_ipv4 of every cipher model, with and
// without finger, keyed with fixed keys. The buffer is exactly the input, so any read past the
// packet is caught.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cipher/cipher.hpp"
#include "util/log.hpp"

namespace {

using lyr::cipher::Cipher;
using lyr::cipher::CipherModel;

std::vector<Cipher> build_ciphers() {
  std::vector<Cipher> out;
  const char* token = "fuzz-token";
  for (const char* password : {"short", "fuzz-password"}) {  // AES-128 and AES-256
    for (bool finger : {false, true}) {
      for (CipherModel m : {CipherModel::AesGcm, CipherModel::Chacha20Poly1305,
                            CipherModel::Chacha20, CipherModel::Xor, CipherModel::None}) {
        auto c = Cipher::new_password(
            m, password, finger ? std::optional<std::string_view>(token) : std::nullopt);
        if (c) out.push_back(std::move(c).value());
      }
    }
  }
  std::uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  out.push_back(Cipher::new_key(key, token));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lyr::log::set_level(lyr::log::Level::Off);  // "数据异常" lines would flood the output
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<Cipher> ciphers = build_ciphers();
  for (Cipher& c : ciphers) {
    auto p = lyr::OwnedPacket::new_(std::vector<std::uint8_t>(data, data + size));
    if (!p) return 0;
    const std::size_t before = p->data_len();
    if (c.decrypt_ipv4(*p) && p->data_len() > before) __builtin_trap();  // decryption never grows
  }
  return 0;
}
