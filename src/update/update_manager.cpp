/*
 * Keeps track of the available update, downloads its installer and opens it. The expected order is
 * `record_check`, `download`, `launch_installer`, and each later step refuses to run without the
 * state left by the earlier one. One mutex guards that state but is released during the transfer
 * and the launch; the `downloading` flag keeps a second download or a launch out meanwhile.
 * Because a check may run during a transfer, `download` compares the update again before it
 * records the file.
 */
#include "update/update_manager.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "http/http_client.hpp"
#include "update/installer_folder.hpp"
#include "update/installer_name.hpp"
#include "util/log.hpp"

namespace vek {

namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::update");

constexpr std::string_view kProgressEvent = "update-download-progress";

// `total` must not be 0. The result is rounded, so 2 of 3 bytes give 67, and it is capped at 100
// for a body longer than announced.
int percent_of(std::uint64_t received, std::uint64_t total) {
  const double percent =
      std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return percent >= 100.0 ? 100 : static_cast<int>(percent);
}

void emit_progress(EventEmitter& events, int percent) {
  try {
    events.emit(kProgressEvent, percent);
  } catch (...) {
    // A progress event that cannot be sent does not stop the download.
  }
}

// write may accept only part of the bytes, so the loop goes on with the rest, and a call
// interrupted by a signal is repeated. On an error the bytes already written stay in the file.
lyr::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lyr::Error::from_errno(errno, "write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return lyr::ok();
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// One download's file: created once the response head names it, removed unless kept.
struct DownloadFile {
  // Empty until the file has been created, so the destructor cannot remove one that this download
  // did not make.
  std::filesystem::path path;
  lyr::UniqueFd fd;
  bool kept = false;

  DownloadFile() = default;
  // Copying is ruled out because each copy would delete the same path when it goes.
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile() {
    fd.reset();
    if (!path.empty() && !kept) remove_quietly(path);
  }
};

// Streams the installer into `file`; errors carry the command's texts.
lyr::Status transfer(const std::filesystem::path& folder, const UpdateInfoPayload& update,
                     std::chrono::milliseconds timeout, std::uint64_t max_bytes,
                     EventEmitter& events, DownloadFile& file) {
  http::Request request;
  request.url = update.download_url;
  request.timeout = timeout;
  request.follow_redirects = true;
  request.max_body_bytes = max_bytes;

  // These two flags choose the error text: a handler's own error is passed on as it is, a failure
  // without a head means the download never started, and any other is a broken read.
  bool head_seen = false;
  bool handler_failed = false;
  std::uint64_t total = 0, received = 0;
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) -> lyr::Status {
    head_seen = true;
    // Set in advance so that every early return below, including those inside the LYR_TRY macros,
    // counts as the handler's failure; the last step clears it.
    handler_failed = true;
    if (head.status >= 400) {
      return lyr::Error(fmt::format("HTTP {}", head.status))
          .context("update download request failed");
    }
    // Comes before the file is created because it also brings a folder left at 0711 back to 0700,
    // which `create_installer_file` insists on.
    LYR_TRY(update::ensure_private_folder(folder));
    const std::string name = update::installer_file_name(update, head);
    LYR_TRY_ASSIGN(file.fd, update::create_installer_file(folder, name));
    file.path = folder / name;
    // 0 stands for an unknown length and turns the per-chunk progress off, which also avoids a
    // division by zero.
    total = head.content_length.value_or(0);
    handler_failed = false;
    return lyr::ok();
  };
  handler.on_chunk = [&](std::string_view chunk) -> lyr::Status {
    received += chunk.size();
    if (auto written = write_all(file.fd.get(), chunk); !written) {
      handler_failed = true;
      return std::move(written).error().context(
          fmt::format("failed to write installer file: {}", file.path.string()));
    }
    if (total != 0) emit_progress(events, percent_of(received, total));
    return lyr::ok();
  };

  auto outcome = http::stream(request, handler);
  if (!outcome.ok()) {
    if (handler_failed) return std::move(outcome).error();
    if (!head_seen) return std::move(outcome).error().context("failed to start update download");
    return std::move(outcome).error().context("failed to read update chunk");
  }
  // Flushing here lets a late write error, such as a failing disk, fail the download before the
  // file is recorded as complete.
  if (::fsync(file.fd.get()) != 0) {
    return lyr::Error::from_errno(errno, "fsync")
        .context(fmt::format("failed to flush installer file: {}", file.path.string()));
  }
  file.fd.reset();
  // Sent in any case, so listeners see the end even when the length was unknown.
  emit_progress(events, 100);
  return lyr::ok();
}

}  // namespace

// Everything but the constant folder is read and written under the mutex. `downloaded_update` and
// `downloaded_path` are set together and cleared together; the first tells which update the file
// at the second belongs to.
struct UpdateManager::State {
  explicit State(std::filesystem::path folder) : updates_folder(std::move(folder)) {}

  const std::filesystem::path updates_folder;
  mutable std::mutex mutex;
  std::optional<UpdateInfoPayload> available_update;
  std::optional<UpdateInfoPayload> downloaded_update;
  std::optional<std::filesystem::path> downloaded_path;
  bool downloading = false;

  // Caller holds the mutex. The file itself stays on disk.
  void clear_downloaded_installer() {
    downloaded_update.reset();
    downloaded_path.reset();
  }
};

UpdateManager::UpdateManager(std::filesystem::path updates_folder)
    : state_(std::make_shared<State>(std::move(updates_folder))) {}

UpdateManager::UpdateManager() : UpdateManager(update::default_updates_folder()) {}

UpdateStatusResponse UpdateManager::status() const {
  std::lock_guard lock(state_->mutex);
  // Both fields are filled under one lock, so the flag always agrees with the info.
  UpdateStatusResponse response;
  response.success = true;
  response.update_available = state_->available_update.has_value();
  response.update_info = state_->available_update;
  return response;
}

void UpdateManager::record_check(const std::optional<UpdateInfoPayload>& found) {
  std::lock_guard lock(state_->mutex);
  if (found) {
    // Finding the same update again keeps its finished download; one that differs makes the old
    // installer useless.
    if (state_->available_update != found) state_->clear_downloaded_installer();
    state_->available_update = found;
  } else {
    state_->available_update.reset();
    state_->clear_downloaded_installer();
  }
}

lyr::Status UpdateManager::download(EventEmitter& events, std::chrono::milliseconds timeout,
                                    std::uint64_t max_bytes) {
  UpdateInfoPayload snapshot;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->downloading) return lyr::Error("更新已在下载中");
    if (!state_->available_update) return lyr::Error("没有可用的更新");
    // The transfer works on this copy, since a check may replace the available update while the
    // lock is free.
    snapshot = *state_->available_update;
    state_->downloading = true;
    // The new transfer may delete and recreate the very file recorded earlier, so its path must
    // not be offered for launch any more. After a failed download nothing is left to launch.
    state_->clear_downloaded_installer();
  }

  DownloadFile file;
  lyr::Status outcome = lyr::Error("update download failed");
  // A standard exception becomes an ordinary error so that `downloading` is still cleared below;
  // left set, it would refuse all later downloads and launches.
  try {
    outcome = transfer(state_->updates_folder, snapshot, timeout, max_bytes, events, file);
  } catch (const std::exception& e) {
    outcome = lyr::Error(e.what()).context("update download failed");
  }

  std::lock_guard lock(state_->mutex);
  state_->downloading = false;
  if (!outcome.ok()) {
    kLog.warn("update download failed: {}", outcome.error().to_string());
    return outcome;  // the partial file goes with `file`
  }
  // A check changed or cleared the update during the transfer. `kept` is still false, so the
  // finished file is removed.
  if (state_->available_update != snapshot) return lyr::Error("更新信息已变化，请重新下载最新版本");
  state_->downloaded_update = snapshot;
  state_->downloaded_path = file.path;
  // From here the file outlives `file` and belongs to the recorded state.
  file.kept = true;
  return lyr::ok();
}

// The state is checked and the path copied under the lock, which is released before the file
// checks and the handler run, so neither holds up other callers.
lyr::Status UpdateManager::launch_installer(Opener& opener) const {
  std::filesystem::path path;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->downloading) return lyr::Error("更新仍在下载中");
    if (!state_->downloaded_path) return lyr::Error("没有已下载的更新安装包");
    path = *state_->downloaded_path;
    if (!state_->downloaded_update) return lyr::Error("已下载的更新状态不完整，请重新下载更新");
    if (!state_->available_update) return lyr::Error("当前没有可安装的更新");
    if (state_->available_update != state_->downloaded_update) {
      return lyr::Error("已下载的安装包与当前更新不匹配，请重新下载更新");
    }
  }
  if (auto checked = update::check_installer_file(path); !checked) {
    return std::move(checked).error().context(
        fmt::format("更新安装包不存在，请重新下载更新: {}", path.string()));
  }
  const auto open_failed = [&](lyr::Error cause) {
    return std::move(cause).context(fmt::format("failed to open installer: {}", path.string()));
  };
  // A handler running as the desktop user could not read a file of root's private folder.
  const std::optional<uid_t> user = opener.handler_user();
  if (user) {
    // The handover repeats the file checks on open descriptors, because the check above went by
    // path.
    if (auto handed = update::hand_installer_to(path, *user); !handed) {
      return open_failed(std::move(handed).error());
    }
  }
  if (auto opened = opener.open(path.string()); !opened) {
    if (user) {
      // A failure here is only logged, so the caller still gets the reason the open failed. After
      // a successful open nothing is taken back, and the file stays with the desktop user.
      if (auto back = update::take_installer_back(path); !back) {
        kLog.warn("failed to take the installer back: {}", back.error().to_string());
      }
    }
    return open_failed(std::move(opened).error());
  }
  return lyr::ok();
}

// Returns a copy, which a later check or download can make out of date.
std::optional<std::filesystem::path> UpdateManager::downloaded_path() const {
  std::lock_guard lock(state_->mutex);
  return state_->downloaded_path;
}

bool UpdateManager::downloading() const {
  std::lock_guard lock(state_->mutex);
  return state_->downloading;
}

}  // namespace vek
