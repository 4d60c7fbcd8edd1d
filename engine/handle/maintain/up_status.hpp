#pragma once
// The status report: one minute after the start and then every 10 minutes, the peers reached
// directly, the traffic totals and the NAT type go to the server. Sent unencrypted whatever the
// server-encryption setting (the server reads it before any session key is known).

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "handle/current_device.hpp"
#include "handle/maintain/task_common.hpp"
#include "protocol/net_packet.hpp"

namespace lyr::handle::maintain {

inline constexpr log::Logger kUpStatusLog("lyr::handle::maintain::up_status");
inline constexpr std::chrono::seconds kUpStatusFirst{60};
inline constexpr std::chrono::seconds kUpStatusInterval{600};

struct StatusFigures {
  std::vector<Ipv4Addr> p2p;
  std::uint64_t up_stream = 0;
  std::uint64_t down_stream = 0;
  bool cone = true;
};

// The Service/ClientStatusInfo packet from `source` to `gateway`, plain, data_len 12 + payload.
Result<OwnedPacket> up_status_packet(Ipv4Addr source, Ipv4Addr gateway,
                                     const StatusFigures& figures);

template <class Ctx>
StatusFigures status_figures(const Ctx& context) {
  StatusFigures f;
  for (const auto& [ip, route] : context->route_table().route_table_p2p()) f.p2p.push_back(ip);
  if (const auto& up = context->up_meter()) f.up_stream = up->total();
  if (const auto& down = context->down_meter()) f.down_stream = down->total();
  f.cone = context->is_cone();
  return f;
}

// One report, only while registered.
template <class Ctx>
void up_status1(const Ctx& context, const CurrentDeviceCell& device) {
  const CurrentDeviceInfo current = device.load();
  if (current.status != ConnectionStatus::Connected) return;
  auto packet =
      up_status_packet(current.virtual_ip, current.virtual_gateway, status_figures(context));
  if (!packet) {
    kUpStatusLog.warn("{}", packet.error().to_string());
    return;
  }
  if (auto sent = context->send_default(packet->buffer(), current.connect_server); !sent) {
    kUpStatusLog.warn("{}", sent.error().to_string());
  }
}

template <class Ctx>
void up_status0(const Scheduler& scheduler, Ctx context, SharedCurrentDevice device) {
  up_status1(context, *device);
  rearm(
      scheduler, kUpStatusInterval,
      [context = std::move(context), device = std::move(device)](Scheduler& s) mutable {
        up_status0(s, std::move(context), std::move(device));
      },
      kUpStatusLog);
}

// Schedules the first report 60 s from now.
template <class Ctx>
void up_status(const Scheduler& scheduler, Ctx context, SharedCurrentDevice device) {
  rearm(
      scheduler, kUpStatusFirst,
      [context = std::move(context), device = std::move(device)](Scheduler& s) mutable {
        up_status0(s, std::move(context), std::move(device));
      },
      kUpStatusLog);
}

}  // namespace lyr::handle::maintain
