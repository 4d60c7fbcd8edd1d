// vek-peer-post tap PEER DEVICE | message PEER DEVICE TEXT: one send_tap or send_private_message
// command, its answer on stdout.

#include <cstdio>
#include <string>

#include "commands/peer_commands.hpp"

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  vek::GenericResult result;
  if (kind == "tap" && argc == 4) {
    result = vek::send_tap(vek::TapRequest{argv[2], argv[3]});
  } else if (kind == "message" && argc == 5) {
    result = vek::send_private_message(vek::PrivateMessageRequest{argv[2], argv[3], argv[4]});
  } else {
    std::fprintf(stderr, "usage: vek-peer-post tap PEER DEVICE | message PEER DEVICE TEXT\n");
    return 2;
  }
  vek::Json out;
  vek::to_json(out, result);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
