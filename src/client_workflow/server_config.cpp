/*
 * Turns an encrypted server config into a ServerConfig record. The two hex texts are decoded and
 * joined, a key is derived from the machine code and the number of the time window, and the joined
 * bytes are authenticated and decrypted before any of them is parsed as JSON. A failure at one
 * step ends the run, so later steps can rely on the earlier ones. The key text, the digest and the
 * plaintext are each tied to a scope guard that overwrites them on success and on failure alike.
 */
#include "client_workflow/server_config.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <ostream>
#include <vector>

#include "text/hex.hpp"
#include "types/record_reader.hpp"
#include "util/log.hpp"

#ifndef TESSALINE_KEY_WINDOW_MS
#error "TESSALINE_KEY_WINDOW_MS must be defined by the build"
#endif

namespace vek::client_workflow {
namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::client_workflow");

constexpr std::size_t kTagLength = 16;
constexpr std::size_t kNonceLength = 12;

// key_window_number divides by this value, so zero must not get past the build.
static_assert(TESSALINE_KEY_WINDOW_MS > 0, "the key window must be positive");

// Wipes a byte buffer when the scope ends, whatever way it ends.
template <class Buffer>
class Wipe {
 public:
  // Keeps a reference, so declare the guard after its buffer: it is then destroyed first, while
  // the buffer still exists. It wipes the size the buffer has at that moment, not the size it had
  // here.
  explicit Wipe(Buffer& buffer) : buffer_(buffer) {}
  ~Wipe() {
    if (!buffer_.empty()) OPENSSL_cleanse(buffer_.data(), buffer_.size());
  }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  Buffer& buffer_;
};

// Lets unique_ptr free the context on each early return of open_sealed.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Decrypts and authenticates `sealed` (ciphertext followed by its 16-byte tag) into `plain`.
bool open_sealed(const std::array<std::uint8_t, SHA256_DIGEST_LENGTH>& key,
                 std::vector<std::uint8_t>& sealed, std::vector<std::uint8_t>& plain) {
  // Input shorter than a tag must stop here, or the unsigned subtraction below would wrap. With 56
  // bytes, text_length becomes 40; with exactly 16 it is 0, which is valid.
  if (sealed.size() < kTagLength) return false;
  const std::size_t text_length = sealed.size() - kTagLength;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // The cipher is chosen first because the nonce length can only be set on a context that has one;
  // key and nonce follow in a second call. Both point at the digest, of which the nonce takes the
  // first 12 bytes.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLength),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), key.data()) != 1) {
    return false;
  }
  // Sized once, before anything is written: growing later could move the plaintext and leave an
  // old copy that the caller's Wipe never sees. The spare 16 bytes also keep data() usable when
  // the text is empty.
  plain.resize(text_length + kTagLength);
  int written = 0;
  if (text_length > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &written, sealed.data(),
                                           static_cast<int>(text_length)) != 1) {
    return false;
  }
  // The expected tag has to be in place before the final call, which compares against it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength),
                          sealed.data() + text_length) != 1) {
    return false;
  }
  int final_written = 0;
  // Until this succeeds the bytes in plain are unauthenticated, so a caller must ignore them when
  // the result is false.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) != 1) return false;
  plain.resize(static_cast<std::size_t>(written + final_written));
  return true;
}

}  // namespace

// Two configs whose tokens differ but are both non-empty print alike, so such a mismatch does not
// show in the text.
void PrintTo(const ServerConfig& config, std::ostream* out) {
  *out << "ServerConfig{" << config.server_id << ", " << config.server_name << ", "
       << config.server_ip << ":" << config.server_port << ", api " << config.server_api_port
       << ", token " << (config.token.empty() ? "empty" : "set") << ", password "
       << (config.password.empty() ? "empty" : "set") << "}";
}

std::int64_t key_window_ms() {
  return TESSALINE_KEY_WINDOW_MS;
}

// With a window of 60000, for example, 119999 gives 1 and 120000 gives 2.
std::int64_t key_window_number(std::int64_t server_time) {
  return server_time / key_window_ms();
}

// The strings are the names used in the JSON. A new field needs its own entry here and a larger
// array size.
lyr::Result<ServerConfig> ServerConfig::read(const Json& value) {
  static constexpr std::array<FieldSpec<ServerConfig>, 7> kFields{
      required_field<&ServerConfig::server_id>("server_id"),
      required_field<&ServerConfig::server_name>("server_name"),
      required_field<&ServerConfig::server_ip>("server_ip"),
      required_field<&ServerConfig::server_port>("server_port"),
      optional_field<&ServerConfig::server_api_port>("server_api_port"),
      required_field<&ServerConfig::token>("token"),
      required_field<&ServerConfig::password>("password"),
  };
  return read_fields(value, "ServerConfig", kFields);
}

// Duplicate-field errors are recognised by the start of the parser's message; if that wording
// changes, they fall back to the general text below.
lyr::Result<ServerConfig> read_server_config(std::string_view plaintext) {
  auto value = parse_json_refusing_duplicates(plaintext);
  if (!value) {
    // A syntax error quotes what the parser read last, which may be part of a secret.
    if (value.error().message().starts_with("duplicate field")) return std::move(value).error();
    return lyr::Error::invalid_data("the plaintext is not one JSON value");
  }
  return ServerConfig::read(*value);
}

lyr::Result<ServerConfig> decrypt_server_config(std::string_view machine_code,
                                                std::int64_t server_time,
                                                std::string_view encrypted_config_hex,
                                                std::string_view auth_tag_hex) {
  auto ciphertext = text::from_hex(encrypted_config_hex);
  if (!ciphertext) {
    return std::move(ciphertext).error().context("failed to decode encrypted config ciphertext");
  }
  auto tag = text::from_hex(auth_tag_hex);
  if (!tag) return std::move(tag).error().context("failed to decode encrypted config auth tag");

  // For example, machine code "abc", server time 125000 and a window of 60000 give the key text
  // "abc2". A time from another window gives another key, and decryption then fails at the tag
  // check.
  std::string key_text = std::string(machine_code) + std::to_string(key_window_number(server_time));
  const Wipe wipe_key_text(key_text);
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};  // the key; its head is the nonce
  const Wipe wipe_digest(digest);
  SHA256(reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size(), digest.data());

  // Builds the layout open_sealed expects, with the tag as the last 16 bytes.
  std::vector<std::uint8_t> sealed = std::move(*ciphertext);
  sealed.insert(sealed.end(), tag->begin(), tag->end());
  std::vector<std::uint8_t> plain;
  const Wipe wipe_plain(plain);
  if (!open_sealed(digest, sealed, plain)) return lyr::Error("failed to decrypt config payload");

  auto config = read_server_config(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!config) return std::move(config).error().context("failed to parse decrypted server config");
  kLog.debug("loaded server config {} ({})", config->server_name, config->server_id);
  return config;
}

}  // namespace vek::client_workflow
