#pragma once
// Replaces a file's whole content so that readers (and a crash) see either the old content or
// the new one, never a part: the bytes go to a temporary file in the same folder, are flushed to
// disk, and the temporary file is renamed over the target; then the folder is flushed. On
// failure the temporary file is removed and the target is untouched. The new file keeps the
// old file's permission bits (0644 for a new file). Not safe against two concurrent writers of
// one path: callers serialise their writes.

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace vek {

lyr::Status replace_file_contents(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vek
