/*
 * Gives each cipher model two fixed names, one for display and configuration and one for debug
 * output.
 */
#include "cipher/cipher_model.hpp"

namespace lyr::cipher {

// These strings feed the configuration's password hash, so changing one changes that hash.
std::string_view to_string(CipherModel model) {
  switch (model) {
    case CipherModel::AesGcm:
      return "aes_gcm";
    case CipherModel::Chacha20Poly1305:
      return "chacha20_poly1305";
    case CipherModel::Chacha20:
      return "chacha20";
    case CipherModel::Xor:
      return "xor";
    case CipherModel::None:
      return "none";
  }
  // Reached only for a value outside the enumerators, such as 7 cast from a byte.
  return "unknown";
}

std::string_view debug_name(CipherModel model) {
  switch (model) {
    case CipherModel::AesGcm:
      return "AesGcm";
    case CipherModel::Chacha20Poly1305:
      return "Chacha20Poly1305";
    case CipherModel::Chacha20:
      return "Chacha20";
    case CipherModel::Xor:
      return "Xor";
    case CipherModel::None:
      return "None";
  }
  return "Unknown";
}

}  // namespace lyr::cipher
