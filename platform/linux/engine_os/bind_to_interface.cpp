// Interface binding on Linux: SO_BINDTOIFINDEX takes the index as it is.

#include "util/bind_to_interface.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace lyr {

Status bind_to_interface_v4(int fd, std::uint32_t index) {
  // An index past INT_MAX becomes negative, which the kernel refuses.
  const auto value = static_cast<int>(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) {
    return Error::from_errno(errno, "SO_BINDTOIFINDEX");
  }
  return {};
}

}  // namespace lyr
