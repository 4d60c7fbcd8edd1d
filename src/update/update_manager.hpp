#pragma once
// What the client knows about a newer version of itself between checking, downloading and
// installing it. A shared handle: copies share one state behind one mutex, which is held only
// for short reads and writes, never across a transfer, a file operation or the opener.
//
// - record_check: a found update replaces the available one (forgetting a downloaded installer
//   of another update); none found forgets both.
// - download: one at a time; streams the available update's installer into the private updates
//   folder (installer_folder.hpp) with "update-download-progress" events, and records it only
//   when the available update is still the one it started with. Whatever the outcome the
//   downloading flag is cleared, and a file not recorded as the installer is removed. The
//   installer is at most max_bytes long (the updates folder is in the temporary folder, often
//   memory): a longer declared length is refused before the file is made ("failed to start
//   update download": the download never began), a body without one is cut off there ("failed
//   to read update chunk": the body could not be read whole).
// - launch_installer: hands the recorded, re-checked installer path to the opener; when the
//   opener's handler runs as another user, the installer is made readable by that user alone
//   first (and taken back when the open fails).
// Error texts are the outermost messages the commands answer with.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/opener.hpp"
#include "runtime/event_emitter.hpp"
#include "types/update_records.hpp"
#include "util/result.hpp"

namespace vek {

// The largest installer a download takes.
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{1} << 30;

class UpdateManager {
 public:
  explicit UpdateManager(std::filesystem::path updates_folder);
  UpdateManager();  // the default updates folder

  UpdateStatusResponse status() const;

  void record_check(const std::optional<UpdateInfoPayload>& found);

  lyr::Status download(EventEmitter& events,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60),
                       std::uint64_t max_bytes = kMaxInstallerBytes);

  lyr::Status launch_installer(Opener& opener) const;

  // The recorded installer, if any.
  std::optional<std::filesystem::path> downloaded_path() const;
  bool downloading() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vek
