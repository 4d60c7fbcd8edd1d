#pragma once
// A private temporary folder for update tests and an opener that records what it was given.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opener.hpp"

namespace vek::update::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = "/tmp/cl-update-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
