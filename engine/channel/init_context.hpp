#pragma once
// Opens every socket the engine listens on: the main UDP sockets (an IPv4 socket per configured
// port and, where the host has IPv6, an IPv6 twin on the same port number) and the TCP listener on
// the port of the first UDP socket; builds the channel context around the UDP sockets.

#include <cstdint>
#include <utility>
#include <vector>

#include "channel/context.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace lyr::channel {

inline constexpr int kMainRecvBufferSize = 2 * 1024 * 1024;
inline constexpr int kListenBacklog = 128;
// Extra attempts for a port-0 pair whose IPv6 twin finds the drawn port taken.
inline constexpr int kPairRetryBudget = 11;

// The listener comes back bound, listening, non-blocking and with no-delay. An empty port list
// is refused with "not channel".
Result<std::pair<ChannelContext, UniqueFd>> init_context(const std::vector<std::uint16_t>& ports,
                                                         ContextConfig config);

}  // namespace lyr::channel
