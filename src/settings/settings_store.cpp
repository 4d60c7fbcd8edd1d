#include "settings/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "settings/atomic_file.hpp"
#include "util/unique_fd.hpp"

namespace vek {

struct SettingsStore::Shared {
  std::filesystem::path path;
  mutable std::shared_mutex values_mutex;
  SettingsStore::Values values;
  // One file write at a time; each writes the map as it is when its turn comes.
  std::mutex write_mutex;
};

namespace {

lyr::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  lyr::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return lyr::Error::from_errno(errno, "");
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lyr::Error::from_errno(errno, "");
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

SettingsStore::Values parse_settings(std::string_view bytes) {
  SettingsStore::Values values;
  if (bytes.empty()) return values;
  // A UTF-8 byte-order mark is not JSON.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return values;
  // Copying or writing a value back recurses once per level: a file nested deeper than any
  // setting needs is read like a broken one, and no tree of it is built.
  constexpr int kMaxNesting = 128;
  bool too_deep = false;
  const auto bounded = [&too_deep](int depth, nlohmann::json::parse_event_t event,
                                   nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxNesting) too_deep = true;
    return !too_deep;
  };
  const nlohmann::json parsed = nlohmann::json::parse(bytes, bounded, false);
  if (too_deep || parsed.is_discarded() || !parsed.is_object()) return values;
  for (const auto& [key, value] : parsed.items()) values.insert_or_assign(key, value);
  return values;
}

lyr::Result<std::string> serialize_settings(const SettingsStore::Values& values) {
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : values) object[key] = value;
    return object.dump(2);
  } catch (const nlohmann::json::exception&) {
    return lyr::Error("failed to serialize settings");
  }
}

lyr::Result<SettingsStore> SettingsStore::open(std::filesystem::path path) {
  auto shared = std::make_shared<Shared>();
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
      return std::move(bytes).error().context("failed to read settings file: " + path.string());
    }
    shared->values = parse_settings(*bytes);
  }
  shared->path = std::move(path);
  return SettingsStore(std::move(shared));
}

std::optional<nlohmann::json> SettingsStore::get(std::string_view key) const {
  std::shared_lock lock(shared_->values_mutex);
  const auto found = shared_->values.find(key);
  if (found == shared_->values.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> SettingsStore::get_string(std::string_view key) const {
  std::shared_lock lock(shared_->values_mutex);
  const auto found = shared_->values.find(key);
  if (found == shared_->values.end() || !found->second.is_string()) return std::nullopt;
  return found->second.get<std::string>();
}

SettingsStore::Values SettingsStore::values() const {
  std::shared_lock lock(shared_->values_mutex);
  return shared_->values;
}

const std::filesystem::path& SettingsStore::path() const {
  return shared_->path;
}

lyr::Status SettingsStore::set(std::string key, nlohmann::json value) {
  {
    std::unique_lock lock(shared_->values_mutex);
    shared_->values.insert_or_assign(std::move(key), std::move(value));
  }
  std::lock_guard writing(shared_->write_mutex);
  const Values copy = values();
  const std::filesystem::path& path = shared_->path;
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return lyr::Error(ec.message())
          .context("failed to create settings directory: " + folder.string());
    }
  }
  LYR_TRY_ASSIGN(const std::string text, serialize_settings(copy));
  auto written = replace_file_contents(path, text);
  if (!written) {
    return std::move(written).error().context("failed to write settings file: " + path.string());
  }
  return lyr::ok();
}

}  // namespace vek
