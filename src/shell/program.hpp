#pragma once
// The program's start: logging, the window with the embedded front end, the setup hook, the
// close rules and the command dispatcher. Returns the process's exit status.
//   --automation   let WebKitWebDriver drive the window

namespace vek {

int run(int argc, char** argv);

}  // namespace vek
