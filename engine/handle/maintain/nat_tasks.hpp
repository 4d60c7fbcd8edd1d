#pragma once
// Keeping the NAT picture fresh (not run with the Relay policy):
//
// retrieve_nat_type: every 10 minutes a full STUN re-test on a short-lived thread "natTest", then
// the socket layout follows the NAT type (cone: main sockets only; symmetric: sub sockets too).
// addr_request: address checks from the IPv4 main sockets in turn, so each socket's public port
// is learned; the answers are taken off the receive path by the NAT tester.

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "handle/current_device.hpp"
#include "handle/maintain/task_common.hpp"
#include "nat/local_addr.hpp"
#include "nat/nat_test.hpp"
#include "util/thread_name.hpp"

namespace lyr::handle::maintain {

inline constexpr log::Logger kReNatTypeLog("lyr::handle::maintain::re_nat_type");
inline constexpr log::Logger kAddrRequestLog("lyr::handle::maintain::addr_request");
inline constexpr std::chrono::seconds kReNatInterval{600};

// One re-test, on the calling thread; a result switches the socket layout through `sender`.
template <class Ctx, class Sender>
void re_test_nat(nat::NatTest& nat_test, const Ctx& context, const Sender& sender) {
  if (!nat_test.can_update()) return;
  const std::optional<Ipv4Addr> local_ipv4 =
      nat_test.update_local_ipv4() ? nat::local_ipv4() : std::nullopt;
  const std::optional<nat::Ipv6Octets> local_ipv6 = nat::local_ipv6();
  auto info = nat_test.re_test(local_ipv4, local_ipv6, context->default_interface());
  if (!info) {
    kReNatTypeLog.warn("nat re_test {}", info.error().to_string());
  } else {
    kReNatTypeLog.info("当前nat信息:{}", *info);
    if (auto switched = context->switch_(info->nat_type == nat::NatType::Cone, sender); !switched) {
      kReNatTypeLog.warn("{}", switched.error().to_string());
    }
  }
  kReNatTypeLog.info("刷新nat结束");
}

// Starts one re-test thread now and schedules the next run in 10 minutes. A thread the system
// refuses is logged; the picture then simply stays as it is until the next run.
template <class Ctx, class Sender>
void retrieve_nat_type(const Scheduler& scheduler, Ctx context, nat::NatTest nat_test,
                       Sender sender) {
  try {
    std::thread([context, nat_test, sender]() mutable {
      set_current_thread_name("natTest");
      re_test_nat(nat_test, context, sender);
    }).detach();
  } catch (const std::system_error& e) {
    kReNatTypeLog.warn("natTest thread {}", e.what());
  }
  (void)scheduler.timeout(
      kReNatInterval, [context = std::move(context), nat_test = std::move(nat_test),
                       sender = std::move(sender)](Scheduler& s) mutable {
        retrieve_nat_type(s, std::move(context), std::move(nat_test), std::move(sender));
      });
}

// How long until the next address check after one from socket `index`.
std::chrono::seconds addr_request_delay(const nat::NatInfo& info, std::size_t index,
                                        std::size_t ipv4_socket_count);

// One address-check run from main socket count mod ipv4_socket_count; returns the delay before
// the next.
template <class Ctx>
std::chrono::seconds pub_address_request0(const Ctx& context, const CurrentDeviceCell& device,
                                          nat::NatTest& nat_test, std::size_t count) {
  const std::size_t sockets = context->ipv4_socket_count();
  const std::size_t index = sockets == 0 ? 0 : count % sockets;
  if (device.load().status == ConnectionStatus::Connected) {
    auto request = nat_test.send_data();
    if (!request) {
      kAddrRequestLog.warn("{}", request.error().to_string());
    } else if (auto sent = context->send_main_udp(index, request->first, request->second); !sent) {
      kAddrRequestLog.warn("{}", sent.error().to_string());
    }
  }
  return addr_request_delay(nat_test.nat_info(), index, sockets);
}

template <class Ctx>
void pub_address_request(const Scheduler& scheduler, Ctx context, SharedCurrentDevice device,
                         nat::NatTest nat_test, std::size_t count) {
  const auto delay = pub_address_request0(context, *device, nat_test, count);
  rearm(
      scheduler, delay,
      [context = std::move(context), device = std::move(device), nat_test = std::move(nat_test),
       count](Scheduler& s) mutable {
        pub_address_request(s, std::move(context), std::move(device), std::move(nat_test),
                            count + 1);
      },
      kAddrRequestLog);
}

template <class Ctx>
void addr_request(const Scheduler& scheduler, Ctx context, SharedCurrentDevice device,
                  nat::NatTest nat_test) {
  pub_address_request(scheduler, std::move(context), std::move(device), std::move(nat_test), 0);
}

}  // namespace lyr::handle::maintain
