/*
 * Rethrows the exception being handled to sort it by type; with none, `throw;` terminates.
 */
#include "util/exception_text.hpp"

#include <exception>

namespace lyr {

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace lyr
