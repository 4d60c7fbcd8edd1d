#pragma once
// The folder downloaded installers live in, and the checks that keep another local user from
// steering a download or a launch: the folder is private (mode 0700, owned by this process's
// user, a real folder and not a link, checked with lstat and again on the opened descriptor); an
// installer is created inside it exclusively without following links (an older file of that
// name is removed first), and launched only when lstat still shows a regular file of ours there.

#include <filesystem>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace vek::update {

// "vek-updates" in the system temporary folder.
std::filesystem::path default_updates_folder();

// Creates the folder (mode 0700) when missing and checks it.
// Error: "failed to create update directory: {folder}" over the reason.
lyr::Status ensure_private_folder(const std::filesystem::path& folder);

// Creates `folder/name` for writing, mode 0600. Error: "failed to create installer file: {path}".
lyr::Result<lyr::UniqueFd> create_installer_file(const std::filesystem::path& folder,
                                                 std::string_view name);

// The installer at `path` is a regular file (not a link) owned by this user in a private folder.
lyr::Status check_installer_file(const std::filesystem::path& path);

}  // namespace vek::update
