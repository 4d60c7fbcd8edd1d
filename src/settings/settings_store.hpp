#pragma once
// The user's settings: text keys to JSON values, kept in memory and persisted whole as one
// pretty-printed JSON object (keys sorted byte-wise, two-space indent, no final line feed).
//
// Copies share one store. Any thread may call it: reads take the map's lock shared; set()
// changes the map under the exclusive lock, then writes the file with no map lock held.
// Writes are one at a time and each writes the map as it is when its turn comes, into a
// temporary file in the same folder that is flushed to disk and renamed over settings.json:
// a crash or a full disk leaves the previous file whole, and an older copy never lands last.
// When the write fails the new value stays in memory; only the file is behind.

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vek {

class SettingsStore {
 public:
  using Values = std::map<std::string, nlohmann::json, std::less<>>;

  // Reads the file once. A missing, empty or unparsable file gives an empty store; a file that
  // exists but cannot be read fails with "failed to read settings file: {path}".
  static lyr::Result<SettingsStore> open(std::filesystem::path path);

  std::optional<nlohmann::json> get(std::string_view key) const;
  // The value's text when it is a JSON string; none otherwise.
  std::optional<std::string> get_string(std::string_view key) const;
  // Stores the value, then rewrites the file.
  lyr::Status set(std::string key, nlohmann::json value);

  // A copy of every entry.
  Values values() const;
  const std::filesystem::path& path() const;

 private:
  struct Shared;
  explicit SettingsStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The file's text for a map: "{}" when empty, else pretty JSON as described above.
lyr::Result<std::string> serialize_settings(const SettingsStore::Values& values);

// The map a file's bytes give: members of one JSON object (a repeated key: the later wins);
// anything else gives an empty map.
SettingsStore::Values parse_settings(std::string_view bytes);

}  // namespace vek
