/*
 * Writes the receive handler's two log lines through one file-local logger, so the class template
 * that calls them needs none of its own.
 */
#include "handle/recv_data/recv_data_handler.hpp"

#include "util/thread_name.hpp"

namespace lyr::handle::recv_data::detail {
namespace {

const log::Logger kLog("lyr::handle::recv_data");

}  // namespace

void log_handler_error(const channel::RouteKey& route_key, const Error& error) {
  kLog.error("[{}]-{}-{}", current_thread_name(), route_key.addr, error.to_string());
}

void log_bad_ttl(std::span<const std::uint8_t> head, const channel::RouteKey& route_key) {
  kLog.warn("丢弃过时包:{} {}", head_text(head), route_key.addr);
}

}  // namespace lyr::handle::recv_data::detail
