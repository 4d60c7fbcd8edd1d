#pragma once
// Body of close_window: a close request to the window "main", so the shell's close handling
// (minimise or exit, as closeBehavior says) decides; nothing is hidden or ended here. Answers as
// soon as the request is handed over. The application handle is a template parameter:
// `request_close_main_window() -> lyr::Status`, failing with "主窗口不存在" when there is no
// such window and with the shell's text when the request cannot be sent.

#include "types/generic_result.hpp"

namespace vek {

template <class AppHandle>
GenericResult close_window(AppHandle& app) {
  auto sent = app.request_close_main_window();
  if (!sent) return GenericResult::failure(sent.error().message());
  return GenericResult::ok();
}

}  // namespace vek
