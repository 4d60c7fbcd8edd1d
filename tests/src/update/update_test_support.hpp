#pragma once
// Temporary folders for update tests and an opener that records what it was given.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opener.hpp"
#include "tests/support/program_runner.hpp"

namespace vek::update::testing {

// A fresh folder under the system temporary folder, removed with everything in it.
using TempFolder = lyr::test::TempDir;

class RecordingOpener : public Opener {
 public:
  lyr::Status open(std::string_view target) override {
    opened.emplace_back(target);
    if (fail) return lyr::Error("no handler for this file");
    return lyr::ok();
  }
  std::vector<std::string> opened;
  bool fail = false;
};

}  // namespace vek::update::testing
