/*
 * Connects the punch algorithm to the real transport. A job goes from Punch to run_punch, which
 * gets its sends, address checks and pauses through Wire, while PunchState carries the position
 * from one job to the next. The cancel object is shared by all copies, so one call reaches the
 * jobs of each.
 */
#include "channel/punch.hpp"

#include <random>

#include "nat/random.hpp"

namespace lyr::channel {
namespace {

// The calling thread's generator for shuffles and guess budgets; nothing here needs to be
// unpredictable beyond not repeating across runs.
std::mt19937_64& thread_rng() {
  // Seeded at a thread's first call; later calls go on with the same sequence, and no lock is
  // needed because no generator is shared.
  thread_local std::mt19937_64 rng(nat::random_u64());
  return rng;
}

}  // namespace

Punch Punch::new_(ChannelContext context, nat::PunchModel punch_model, ConnectUtil connect,
                  nat::NatTest nat_test, OwnNetworkSource own_network) {
  PunchState state;
  state.port_list =
      std::make_shared<const std::vector<std::uint16_t>>(shuffled_port_list(thread_rng()));
  state.punch_model = punch_model;
  return Punch(Wire(std::move(context), std::move(connect), std::move(nat_test)), std::move(state),
               std::move(own_network));
}

Status Punch::punch(std::span<const std::uint8_t> packet, Ipv4Addr peer, nat::NatInfo info,
                    bool tcp, std::uint64_t count) {
  // Fetched once per job, so the network and its mask stay the same pair throughout.
  const OwnNetwork own = own_network_();
  return run_punch(wire_, state_, thread_rng(), own.network, own.netmask, packet, peer,
                   std::move(info), tcp, count);
}

void Punch::connect_tcp(std::span<const std::uint8_t> packet, const SocketAddr& addr) {
  punch_detail::connect_tcp(wire_, packet, addr);
}

Result<std::size_t> Punch::punch_symmetric(std::span<const std::uint16_t> ports,
                                           std::span<const std::uint8_t> packet,
                                           std::span<const Ipv4Addr> ips, std::uint32_t max) {
  // The qualified name is needed: a bare one would find this member function instead of the free
  // one.
  return channel::punch_symmetric(wire_, ports, packet, ips, max);
}

Status Punch::Wire::send_main_udp(std::size_t index, std::span<const std::uint8_t> packet,
                                  const SocketAddr& addr) {
  LYR_TRY(context_->send_main_udp(index, packet, addr));
  return ok();
}

void Punch::Wire::try_send_all(std::span<const std::uint8_t> packet, const SocketAddr& addr) {
  context_->try_send_all(packet, addr);
}

void Punch::Wire::connect_tcp_punch(std::span<const std::uint8_t> packet, const SocketAddr& addr) {
  connect_.try_connect_tcp_punch(packet, addr);
}

bool PunchCancel::sleep_for(std::chrono::milliseconds ms) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value: false after a full pause, true once cancelled, hence
  // the negation. The flag is tested before waiting and is not reset, so each pause after a cancel
  // ends at once.
  return !changed_.wait_for(lock, ms, [this] { return cancelled_; });
}

void PunchCancel::cancel() {
  {
    // Setting the flag under the mutex keeps a sleeper from missing the notification between its
    // test and its wait.
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

}  // namespace lyr::channel
