/*
 * Works out which user the process serves from its effective uid and, for root, from the
 * environment, and looks up that user's primary group.
 */
#include "user_files/desktop_user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vek {
namespace {

gid_t primary_group(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid is reported as success with a null entry, so both results are tested.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return static_cast<gid_t>(-1);
  }
  return found->pw_gid;
}

// The uid a privilege tool left in the environment; 0 when none is set or it is not a number.
uid_t uid_from_environment() {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(value, &end, 10);
    // The bound leaves out (uid_t)-1, which chown calls read as "leave unchanged". A value that
    // fails here lets the next variable be tried.
    if (end != nullptr && *end == '\0' && uid <= static_cast<uid_t>(-2)) {
      return static_cast<uid_t>(uid);
    }
  }
  return 0;
}

}  // namespace

bool DesktopUser::root_for_other() const {
  return ::geteuid() == 0 && uid != 0;
}

DesktopUser desktop_user() {
  DesktopUser user;
  user.uid = ::geteuid() == 0 ? uid_from_environment() : ::geteuid();
  user.gid = user.uid == ::geteuid() ? ::getegid() : primary_group(user.uid);
  return user;
}

}  // namespace vek
