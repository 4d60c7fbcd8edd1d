/*
 * Writes a command's outcome as a fresh object, replacing whatever `out` held.
 */
#include "types/generic_result.hpp"

#include "types/json_write.hpp"

namespace vek {

void to_json(Json& out, const GenericResult& value) {
  out = Json::object();
  out["success"] = value.success;
  put_if_present(out, "error", value.error);
}

}  // namespace vek
