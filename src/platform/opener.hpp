#pragma once
// Hands a file or URL to the desktop's default handler (on Linux the desktop user's opener).
// open() returns once the handler has taken the target; it fails when none could be started.

#include <string>

#include "util/result.hpp"

namespace vek {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual lyr::Status open(const std::string& target) = 0;
};

}  // namespace vek
