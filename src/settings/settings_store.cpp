/*
 * Keeps the settings as a map from key to JSON value in memory, loaded by open and written back
 * whole by set. open reads the file through the checked folder and parses it; get, get_string and
 * values answer from memory under a shared lock. set changes the map first and then, one writer at
 * a time, copies it, serialises it and replaces the file. The values lock is not held during disk
 * work.
 */
#include "settings/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "settings/atomic_file.hpp"
#include "user_files/user_dir.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace vek {

struct SettingsStore::Shared {
  // Filled by open before the store exists and not changed afterwards, so it is read without a
  // lock.
  std::filesystem::path path;
  mutable std::shared_mutex values_mutex;
  SettingsStore::Values values;
  // One file write at a time; each writes the map as it is when its turn comes.
  std::mutex write_mutex;
};

namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::settings");

std::filesystem::path folder_of(const std::filesystem::path& path) {
  // A bare file name has an empty parent path and means the current folder: "settings.json" gives
  // ".".
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

lyr::Result<std::string> read_whole_file(int fd) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal broke the call off before any byte was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      return lyr::Error::from_errno(errno, "");
    }
    // Only zero marks the end of the file; a read shorter than the buffer does not, so the loop
    // goes on.
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

SettingsStore::Values parse_settings(std::string_view bytes) {
  SettingsStore::Values values;
  // Empty, broken or non-object content gives an empty map rather than an error; open then
  // succeeds without settings, and the next successful set replaces that file.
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
    // The outermost object opens at depth 0, so 128 levels pass and the 129th, at depth 128,
    // raises the flag. The flag stays up, so later events are refused too.
    if (opens && depth >= kMaxNesting) too_deep = true;
    return !too_deep;
  };
  // The last argument turns exceptions off: a syntax error comes back as a discarded value.
  const nlohmann::json parsed = nlohmann::json::parse(bytes, bounded, false);
  // too_deep is tested on its own because refusing an inner value drops just that value, and the
  // rest could still come out as an object.
  if (too_deep || parsed.is_discarded() || !parsed.is_object()) return values;
  for (const auto& [key, value] : parsed.items()) values.insert_or_assign(key, value);
  return values;
}

lyr::Result<std::string> serialize_settings(const SettingsStore::Values& values) {
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : values) object[key] = value;
    // dump throws for a string that is not valid UTF-8; the catch turns that into an error result.
    return object.dump(2);
  } catch (const nlohmann::json::exception&) {
    return lyr::Error("failed to serialize settings");
  }
}

namespace {

// The file's bytes; none when there is no file (or no folder). A file the program must not read
// (a link, another user's, not a regular file) fails like an unreadable one, with a warning.
lyr::Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& path) {
  // Wrapped in a lambda so that a failure of either step lands in bytes, where its kind is sorted
  // below.
  auto read = [&]() -> lyr::Result<std::string> {
    LYR_TRY_ASSIGN(const UserDir folder,
                   UserDir::open(folder_of(path), desktop_user(), UserDir::Create::No));
    LYR_TRY_ASSIGN(const lyr::UniqueFd fd,
                   folder.open_file(path.filename().string(), O_RDONLY | O_CLOEXEC));
    return read_whole_file(fd.get());
  };
  auto bytes = read();
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // A missing file is a normal start without settings. Other failures go to the caller, so open
  // yields no store that could write over a file it was unable to read.
  if (bytes.error().kind() == lyr::ErrorKind::NotFound) return std::optional<std::string>();
  kLog.warn("settings file {} is not used: {}", path.string(), bytes.error().to_string());
  return std::move(bytes).error().context("failed to read settings file: " + path.string());
}

}  // namespace

lyr::Result<SettingsStore> SettingsStore::open(std::filesystem::path path) {
  auto shared = std::make_shared<Shared>();
  LYR_TRY_ASSIGN(const auto bytes, read_settings_file(path));
  if (bytes) shared->values = parse_settings(*bytes);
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
  // A key holding a number or null is answered like a missing key.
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
    // Readers see the new value from here on, and a failed write below does not take it back.
    std::unique_lock lock(shared_->values_mutex);
    shared_->values.insert_or_assign(std::move(key), std::move(value));
  }
  // Taken after the values lock is let go, and the map is copied only once this one is held. If
  // one thread sets a and another sets b, whichever writes last copies a map with both, so the
  // file loses neither.
  std::lock_guard writing(shared_->write_mutex);
  const Values copy = values();
  const std::filesystem::path& path = shared_->path;
  const std::filesystem::path folder_path = folder_of(path);
  // Missing folders are created only for a write; loading opens with Create::No.
  auto folder = UserDir::open(folder_path, desktop_user(), UserDir::Create::Missing);
  if (!folder) {
    return std::move(folder).error().context("failed to create settings directory: " +
                                             folder_path.string());
  }
  LYR_TRY_ASSIGN(const std::string text, serialize_settings(copy));
  // replace_file_contents needs its callers to take turns, which write_mutex ensures for this
  // Shared.
  auto written = replace_file_contents(*folder, path.filename().string(), text);
  if (!written) {
    return std::move(written).error().context("failed to write settings file: " + path.string());
  }
  return lyr::ok();
}

}  // namespace vek
