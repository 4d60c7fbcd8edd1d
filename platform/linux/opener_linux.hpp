#pragma once
// The Linux opener, visible to its tests: the program to run and the user to run it as.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opener.hpp"

namespace vek {

class XdgOpener final : public Opener {
 public:
  XdgOpener(std::string program, std::optional<uid_t> run_as);
  lyr::Status open(std::string_view target) override;
  std::optional<uid_t> handler_user() const override { return run_as_; }
  std::vector<std::string> command_line(std::string_view target) const;

 private:
  std::string program_;
  std::optional<uid_t> run_as_;
};

// The desktop user this root process acts for (PKEXEC_UID, else SUDO_UID); none when not root.
std::optional<uid_t> desktop_user_uid();

}  // namespace vek
