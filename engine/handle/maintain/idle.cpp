/*
 * Looks the configured server name up again and moves the shared device record to the address
 * chosen from the answers. The record is read once at the start, and that snapshot is both the
 * fallback on failure and the expected value of the final swap.
 */
#include "handle/maintain/idle.hpp"

#include <fmt/format.h>

#include "util/address_choose.hpp"
#include "util/dns_query_all.hpp"

namespace lyr::handle::maintain {

namespace {

template <class T>
std::string list_text(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before every item but the first, so an empty list gives "[]".
    if (i != 0) out += ", ";
    out += fmt::format("{}", items[i]);
  }
  return out + "]";
}

}  // namespace

namespace detail {
std::string connect_error_text(const SocketAddr& server, const Error& error) {
  return fmt::format("connect:{},error:{}", server, error.to_string());
}
}  // namespace detail

CurrentDeviceInfo domain_request0(CurrentDeviceCell& device, const BaseConfigInfo& config,
                                  LocalInterface default_interface) {
  const CurrentDeviceInfo current = device.load();
  auto candidates = dns_query_all(config.server_addr, config.name_servers, default_interface);
  if (!candidates) {
    kIdleLog.error("域名解析失败:{},domain={}", candidates.error().to_string(), config.server_addr);
    return current;
  }
  kIdleLog.info("domain {} dns {} addr {}", config.server_addr, list_text(config.name_servers),
                list_text(*candidates));
  auto chosen = choose_server_address(std::move(candidates).value());
  if (!chosen) {
    kIdleLog.error("域名地址选择失败:{},domain={}", chosen.error().to_string(), config.server_addr);
    return current;
  }
  if (*chosen == current.connect_server) return current;
  CurrentDeviceInfo updated = current;
  updated.connect_server = *chosen;
  const bool swapped = device.compare_exchange(current, updated);
  kIdleLog.info("服务端地址变化,旧地址:{}，新地址:{},替换结果:{}", current.connect_server, *chosen,
                swapped);
  // After a lost swap the caller gets the snapshot from the start, not the record the other writer
  // stored.
  return swapped ? updated : current;
}

}  // namespace lyr::handle::maintain
