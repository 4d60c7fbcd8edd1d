#pragma once
// Opens a URL or a file with the desktop's default handler. The text is handed over as one
// argument, never through a shell. When the program runs as root on behalf of a desktop user, the
// handler runs as that user. open() blocks until the handler has accepted or refused the text and
// may be called from any thread.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace vek {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual lyr::Status open(std::string_view target) = 0;
  // The user the handler runs as when that is not this process's user: a file handed to open()
  // must be readable by that user.
  virtual std::optional<uid_t> handler_user() const { return std::nullopt; }
};

std::unique_ptr<Opener> make_desktop_opener();

}  // namespace vek
