#pragma once
// The folder downloaded installers live in, and the checks that keep another local user from
// steering a download or a launch: the folder is private (owned by this process's user, a real
// folder and not a link, checked with lstat and again on the opened descriptor, nobody else may
// list or change it); an installer is created inside it exclusively without following links (an
// older file of that name is removed first), and launched only when lstat still shows a regular
// file of ours there.
//
// When the desktop's handler runs as another user (this process is root acting for the desktop
// user), the checked installer is handed to that user alone for the launch: the file becomes
// theirs and the folder lets others pass through to a name they know (mode 0711) but still not
// list or change it. A failed launch takes both back; the next download makes the folder 0700.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace vek::update {

// "vek-updates" in the system temporary folder.
std::filesystem::path default_updates_folder();

// Creates the folder (mode 0700) and any missing ancestors when missing, and checks it; a folder
// of ours left passable (0711) by a launch becomes 0700 again.
// Error: "failed to create update directory: {folder}" over the reason.
lyr::Status ensure_private_folder(const std::filesystem::path& folder);

// Creates `folder/name` for writing, mode 0600. Error: "failed to create installer file: {path}".
lyr::Result<lyr::UniqueFd> create_installer_file(const std::filesystem::path& folder,
                                                 std::string_view name);

// The installer at `path` is a regular file (not a link) owned by this user in a private folder.
lyr::Status check_installer_file(const std::filesystem::path& path);

// Makes the checked installer at `path` readable by `user` and nobody else. The file is opened
// inside the private folder without following links and checked again on its descriptor (a
// regular file of ours with no other name), so nothing swapped in after the check is handed over.
lyr::Status hand_installer_to(const std::filesystem::path& path, uid_t user);

// Undoes hand_installer_to: the file is ours again and the folder private.
lyr::Status take_installer_back(const std::filesystem::path& path);

}  // namespace vek::update
