/*
 * Ties both NAT enums to the protobuf message enums at compile time and turns their values into
 * text. The static_asserts compare numbers, so a value renumbered on one side alone stops the
 * build instead of being misread by a peer.
 */
#include "nat/nat_types.hpp"

#include "proto/message.pb.h"

namespace lyr::nat {

// The numbers travel in PunchInfo and ClientStatusInfo; peers read them as the message enums.
static_assert(static_cast<int>(NatType::Symmetric) == ::Symmetric);
static_assert(static_cast<int>(NatType::Cone) == ::Cone);
static_assert(static_cast<int>(PunchModel::All) == ::All);
static_assert(static_cast<int>(PunchModel::IPv4) == ::IPv4);
static_assert(static_cast<int>(PunchModel::IPv6) == ::IPv6);
static_assert(static_cast<int>(PunchModel::IPv4Tcp) == ::IPv4Tcp);
static_assert(static_cast<int>(PunchModel::IPv4Udp) == ::IPv4Udp);
static_assert(static_cast<int>(PunchModel::IPv6Tcp) == ::IPv6Tcp);
static_assert(static_cast<int>(PunchModel::IPv6Udp) == ::IPv6Udp);

std::string_view to_string(NatType type) {
  switch (type) {
    case NatType::Symmetric:
      return "Symmetric";
    case NatType::Cone:
      return "Cone";
  }
  // Reached only for a number that is no enumerator, such as a 9 cast to NatType. With no default
  // in the switch, compilers can warn when a new enumerator lacks a text.
  return "Unknown";
}

std::string_view to_string(PunchModel model) {
  switch (model) {
    case PunchModel::All:
      return "All";
    case PunchModel::IPv4:
      return "IPv4";
    case PunchModel::IPv6:
      return "IPv6";
    case PunchModel::IPv4Tcp:
      return "IPv4Tcp";
    case PunchModel::IPv4Udp:
      return "IPv4Udp";
    case PunchModel::IPv6Tcp:
      return "IPv6Tcp";
    case PunchModel::IPv6Udp:
      return "IPv6Udp";
  }
  return "Unknown";
}

}  // namespace lyr::nat
