/*
 * Adapts the update manager's results to command answers, passing on only an error's outermost
 * message.
 */
#include "commands/update_commands.hpp"

namespace vek {

// Version and download address must both be present, or nothing is returned.
std::optional<LatestClientVersion> response_to_latest_version(const UpdateCheckResponse& response) {
  if (!response.update_available || !response.latest_version || !response.download_url) {
    return std::nullopt;
  }
  return LatestClientVersion{*response.latest_version, *response.download_url};
}

GenericResult download_update(UpdateManager& updates, EventEmitter& events) {
  auto downloaded = updates.download(events);
  if (!downloaded) return GenericResult::failure(downloaded.error().message());
  return GenericResult::ok();
}

// The exit starts only after the installer has launched, so a failed launch leaves the application
// running; an empty callback is skipped.
GenericResult install_update(UpdateManager& updates, Opener& opener,
                             const std::function<void()>& start_exit) {
  auto launched = updates.launch_installer(opener);
  if (!launched) return GenericResult::failure(launched.error().message());
  if (start_exit) start_exit();
  return GenericResult::ok();
}

}  // namespace vek
