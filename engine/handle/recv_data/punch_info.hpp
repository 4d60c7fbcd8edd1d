#pragma once
// A peer's NAT description as carried in PunchInfo messages, and our own in the same form.

#include "nat/nat_info.hpp"
#include "proto/message.pb.h"

namespace lyr::handle::recv_data {

// The peer's picture: ports fall back to the single-port fields when the lists are empty, ports
// keep their low 16 bits, nat_type 1 is Cone and anything else Symmetric, an unknown punch model
// (above 6) is All, an IPv6 address counts only with exactly 16 bytes.
nat::NatInfo nat_info_from_punch_info(const PunchInfo& info);

// Our own picture as the answer to a peer's PunchInfo (reply set).
PunchInfo punch_reply_from_nat_info(const nat::NatInfo& info);

}  // namespace lyr::handle::recv_data
