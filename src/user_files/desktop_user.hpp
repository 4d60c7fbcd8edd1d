#pragma once
// The user the program works for. A copy started as root through pkexec (or sudo) works for the
// user named by PKEXEC_UID (else SUDO_UID); a root copy without either works for root; any other
// copy works for its own effective user. Root and that user are the only owners the program
// trusts for the files and folders it uses, and for the processes it talks to.

#include <sys/types.h>

namespace vek {

struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = static_cast<gid_t>(-1);  // the user's primary group; -1 when unknown

  bool trusts(uid_t owner) const { return owner == 0 || owner == uid; }
  // True for a root copy working for another user: what it creates there is given to that user.
  bool root_for_other() const;
};

// Read from the process's identity and environment each time.
DesktopUser desktop_user();

}  // namespace vek
