#pragma once
// Replaces a file's whole content so that readers (and a crash) see either the old content or
// the new one, never a part: the bytes go to a temporary file in the same folder, are flushed to
// disk, and the temporary file is renamed over the target; then the folder is flushed. On
// failure the temporary file is removed and the target is untouched. Everything happens relative
// to the checked folder, without following links: the new file keeps the permission bits and
// owner of the old one when that is a regular file the folder may hold (0644 and the folder's
// rule for a new file). Not safe against two concurrent writers of one file: callers serialise
// their writes.

#include <string_view>

#include "user_files/user_dir.hpp"
#include "util/result.hpp"

namespace vek {

lyr::Status replace_file_contents(const UserDir& folder, std::string_view name,
                                  std::string_view bytes);

}  // namespace vek
