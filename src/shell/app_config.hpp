#pragma once
// The fixed application configuration: metadata, the one window "main" and what its page may do
// besides the program's own commands. Built into the program; nothing here is read at run time.

#include <array>
#include <string_view>

namespace vek::app_config {

inline constexpr std::string_view kProductName = "Tessaline";
inline constexpr std::string_view kVersion = "0.3.1-beta";
inline constexpr std::string_view kIdentifier = "com.dorvani.tessaline";
inline constexpr std::string_view kPackageName = "vek-desk-client";
inline constexpr std::string_view kDescription = "Tessaline桌面客户端";

struct WindowConfig {
  std::string_view label;
  std::string_view page;  // served from the embedded assets
  std::string_view title;
  int width;
  int height;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
};

inline constexpr WindowConfig kMainWindow{"main", "index.html", kProductName, 1000, 600,
                                          false,  false,        true,         true};

// Page operations outside the command table that the window "main" may ask for. Closing,
// hiding, showing, moving, resizing or retitling the window is not among them.
inline constexpr std::array<std::string_view, 3> kPageOperations{"listen", "unlisten", "minimize"};

constexpr bool page_operation_allowed(std::string_view operation) {
  for (auto allowed : kPageOperations) {
    if (allowed == operation) return true;
  }
  return false;
}

}  // namespace vek::app_config
