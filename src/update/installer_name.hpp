#pragma once
// Where a downloaded installer is saved: "{version}-{name}" inside the updates folder, the name
// taken from the response's Content-Disposition, else from the last segment of the download URL,
// else "vek-installer.{ext}", with an extension from the Content-Type when the name has none.
// Every component passes through sanitize_file_component, so a name from the network can never
// hold a path separator, a control character or climb out of the folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "http/http_client.hpp"
#include "types/update_records.hpp"

namespace vek::update {

// One safe file-name component: trimmed, control characters, bytes that are not UTF-8 and
// " * / : < > ? \ | replaced by "_", dots and spaces trimmed from the ends, reserved device names
// prefixed with "_"; the fallback (unchanged) when nothing is left.
std::string sanitize_file_component(std::string_view text, std::string_view fallback);

// The file name (without folder) for this update and download response.
std::string installer_file_name(const UpdateInfoPayload& update, const http::ResponseHead& head);

// installer_file_name inside `folder`.
std::filesystem::path installer_path(const std::filesystem::path& folder,
                                     const UpdateInfoPayload& update,
                                     const http::ResponseHead& head);

}  // namespace vek::update
