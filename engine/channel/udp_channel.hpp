#pragma once
// The two UDP receive loops. The main listener serves the context's main sockets through
// duplicates of their descriptors; the sub listener serves the symmetric-mode sub sockets it gets
// through the hand-over queue. Both read every ready socket until it would block and give each
// datagram to the receive handler with the route key naming the socket and the sender.
//
// The handler is bound at compile time: any type with
//   void handle(std::span<std::uint8_t> packet, std::span<std::uint8_t> extend,
//               const RouteKey& key, const ChannelContext& context);

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "channel/accept_notify.hpp"
#include "channel/context.hpp"
#include "channel/datagram_io.hpp"
#include "channel/poller.hpp"
#include "channel/receive_batch.hpp"
#include "util/exception_text.hpp"
#include "util/log.hpp"
#include "util/notify.hpp"
#include "util/sockopt.hpp"
#include "util/thread_name.hpp"

namespace lyr::channel {

inline constexpr log::Logger kUdpChannelLog("lyr::channel::udp_channel");

namespace udp_detail {

inline constexpr std::size_t kBufferLen = 65536;
inline constexpr std::size_t kSubEventCapacity = 1024;
inline constexpr std::size_t kSubSocketReserve = 100;
// Messages taken per receive call: a burst costs one system call per batch, not per datagram.
// Where the system joins datagrams a message holds up to 64 KiB of them: four such are about as
// many packets as four reads of the TUN device on the other side, and only they fill their
// buffers (the memory the batch really takes).
inline constexpr std::size_t kReceiveBatch = 8;
inline constexpr std::size_t kJoinedReceiveBatch = 4;

// Receive buffers for one listener thread: a batch of message buffers, and one extension
// buffer the handler reuses for each datagram in turn.
struct Buffers {
  Buffers() : receiver(kReceiveBatch), extend(kBufferLen) {}
  DatagramReceiver receiver;
  std::vector<std::uint8_t> extend;
};

// A socket a listener reads, with its run of read errors and the messages a receive call takes.
struct ListenedSocket {
  UniqueFd fd;
  bool failing = false;
  std::size_t batch = kReceiveBatch;
};

// Asks the system to join the datagrams that arrive together; a socket that cannot goes on
// receiving them one by one.
inline ListenedSocket listened(UniqueFd fd) {
  auto joined = enable_receive_joining(fd.get());
  if (!joined) kUdpChannelLog.debug("{}", joined.error().to_string());
  const bool joining = joined && *joined;
  return {std::move(fd), false, joining ? kJoinedReceiveBatch : kReceiveBatch};
}

// Reads `fd` until it would block, handing each datagram over under route index `index`. A batch
// that comes back short means the socket is drained for now (the poller reports it again when
// more arrives). Any other error ends the reading of this socket for this event instead of
// reading again at once: a lasting error can then neither spin here nor keep the other sockets
// and the stop wake waiting. `failing` keeps the log to one line per run of errors on the socket.
// Datagrams the system joined are handed over one by one, each with its sender.
template <class H, class LogError>
void drain_socket(ListenedSocket& sock, std::size_t index, Buffers& buffers, H& handler,
                  const ChannelContext& context, LogError&& log_error) {
  DatagramReceiver& receiver = buffers.receiver;
  for (;;) {
    auto received = receiver.receive(sock.fd.get(), sock.batch);
    if (!received) {
      if (received.error().kind() == ErrorKind::WouldBlock) {
        sock.failing = false;
        return;
      }
      if (!std::exchange(sock.failing, true)) log_error(received.error());
      return;
    }
    sock.failing = false;
    const std::size_t n = *received;
    const ReceiveBatch<H> batch(handler);
    for (std::size_t i = 0; i < n; ++i) {
      const auto sender = receiver.sender(i);
      if (!sender) continue;
      const RouteKey key{ConnectProtocol::UDP, index, *sender};
      receiver.for_each_datagram(i, [&](std::span<std::uint8_t> datagram) {
        try {
          handler.handle(datagram, std::span<std::uint8_t>(buffers.extend), key, context);
        } catch (...) {
          // A handler or host callback that throws costs this datagram, not the listener.
          kUdpChannelLog.error("[{}]-{}-handler failed: {}", current_thread_name(), key.addr,
                               current_exception_text());
        }
      });
    }
    if (n < sock.batch) return;
  }
}

inline bool has_waker_event(const std::vector<PollEvent>& events) {
  for (const PollEvent& event : events) {
    if (event.token == Waker::kToken) return true;
  }
  return false;
}

// Waits for events; an interrupted wait comes back as an empty list.
inline Status wait_events(Poller& poller, std::vector<PollEvent>& events) {
  auto waited = poller.wait(events, -1);
  if (!waited) {
    events.clear();
    return ignore_io_interrupted(std::move(waited).error());
  }
  return {};
}

// Applies one hand-over message to the sub listener's socket list.
Status apply_hand_over(Poller& poller, std::vector<ListenedSocket>& subs, SocketHandOver message);

// Starts a listener thread that runs `loop`, logs its error and then stops the whole engine.
template <class Loop>
Result<std::thread> spawn_listener(std::string_view name, Worker worker, Loop loop) {
  try {
    return std::thread([name, worker = std::move(worker), loop = std::move(loop)]() mutable {
      set_current_thread_name(name);
      // Whatever ends the loop, an error or an exception, ends the engine with it: a listener
      // that is gone must not leave the engine half alive.
      Status ended;
      try {
        ended = loop();
      } catch (...) {
        ended = Error(fmt::format("{} failed: {}", name, current_exception_text()));
      }
      if (!ended) kUdpChannelLog.error("{}", ended.error().to_string());
      std::move(worker).stop_all();
    });
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value(), "spawn");
  }
}

inline void log_wake_failure(const Status& woken) {
  if (!woken) kUdpChannelLog.error("{}", woken.error().to_string());
}

}  // namespace udp_detail

// The main listener's loop: returns success when its waker fires, an error when a wait fails.
// Datagrams still pending when the waker fires stay unread.
template <class H>
Status main_udp_listen0(Poller poller, H handler, const ChannelContext& context) {
  const std::size_t count = context->main_socket_count();
  std::vector<udp_detail::ListenedSocket> duplicates;
  duplicates.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    LYR_TRY_ASSIGN(UniqueFd dup, duplicate_fd(context->main_socket(i)));
    LYR_TRY(set_nonblocking(dup.get()));
    LYR_TRY(poller.add(dup.get(), i + 1));
    duplicates.push_back(udp_detail::listened(std::move(dup)));
  }
  // One slot more than the sockets, so a wake is seen in the same wait as a burst on each.
  std::vector<PollEvent> events;
  events.reserve(count + 1);
  udp_detail::Buffers buffers;
  for (;;) {
    LYR_TRY(udp_detail::wait_events(poller, events));
    if (udp_detail::has_waker_event(events)) return {};
    for (const PollEvent& event : events) {
      const std::uint64_t token = event.token;
      if (token > count) {
        kUdpChannelLog.error("{}", event.to_string());
        continue;
      }
      const std::size_t index = token - 1;
      udp_detail::ListenedSocket& sock = duplicates[index];
      udp_detail::drain_socket(sock, index, buffers, handler, context, [&](const Error& error) {
        kUdpChannelLog.error("main_udp_listen_{}={}", index, error.to_string());
      });
    }
  }
}

// The sub listener's loop: applies hand-overs when woken with one pending, returns success when
// woken with the stop flag, an error when a wait or a registration fails. Whatever it leaves
// behind is closed: its sockets, and the messages still queued (the queue refuses later ones).
template <class H>
Status sub_udp_listen0(Poller poller, H handler, const ChannelContext& context, AcceptNotify notify,
                       std::shared_ptr<HandOverQueue> receiver) {
  struct CloseQueue {
    HandOverQueue& queue;
    ~CloseQueue() { queue.close(); }
  } close_queue{*receiver};

  const std::size_t main_count = context->main_socket_count();
  std::vector<udp_detail::ListenedSocket> subs;
  subs.reserve(udp_detail::kSubSocketReserve);
  std::vector<PollEvent> events;
  events.reserve(udp_detail::kSubEventCapacity);
  udp_detail::Buffers buffers;
  for (;;) {
    LYR_TRY(udp_detail::wait_events(poller, events));
    for (const PollEvent& event : events) {
      const std::uint64_t token = event.token;
      if (token == Waker::kToken) {
        if (notify->is_stop()) return {};
        if (!notify->take_pending()) continue;
        while (std::optional<SocketHandOver> message = receiver->try_recv()) {
          LYR_TRY(udp_detail::apply_hand_over(poller, subs, std::move(*message)));
        }
        continue;
      }
      const std::size_t position = token - 1;
      // A socket replaced earlier in this same batch of events.
      if (position >= subs.size()) continue;
      udp_detail::ListenedSocket& sock = subs[position];
      udp_detail::drain_socket(
          sock, main_count + position, buffers, handler, context,
          [](const Error& error) { kUdpChannelLog.error("{}", error.to_string()); });
    }
  }
}

// Starts the "mainUdp" thread with the stop listener "main_udp", which wakes its poller.
template <class H>
Result<std::thread> start_main_udp_listen(const StopManager& stop, H handler,
                                          ChannelContext context) {
  LYR_TRY_ASSIGN(Poller poller, Poller::new_());
  LYR_TRY_ASSIGN(std::shared_ptr<Waker> waker, Waker::new_(poller));
  LYR_TRY_ASSIGN(Worker worker, stop.add_listener("main_udp", [waker] {
    udp_detail::log_wake_failure(waker->wake());
  }));
  return udp_detail::spawn_listener("mainUdp", std::move(worker),
                                    [poller = std::move(poller), handler = std::move(handler),
                                     context = std::move(context)]() mutable {
                                      return main_udp_listen0(std::move(poller), std::move(handler),
                                                              context);
                                    });
}

// Starts the "subUdp" thread with the stop listener "sub_udp_listen". The sender is what the
// context's switch_ hands socket sets through.
template <class H>
Result<std::pair<std::thread, AcceptSocketSender>> start_sub_udp_listen(const StopManager& stop,
                                                                        H handler,
                                                                        ChannelContext context) {
  auto queue = std::make_shared<HandOverQueue>(AcceptSocketSender::kCapacity);
  LYR_TRY_ASSIGN(Poller poller, Poller::new_());
  LYR_TRY_ASSIGN(std::shared_ptr<Waker> waker, Waker::new_(poller));
  const AcceptNotify notify = AcceptNotify::new_(std::move(waker));
  LYR_TRY_ASSIGN(Worker worker, stop.add_listener("sub_udp_listen", [notify] {
    udp_detail::log_wake_failure(notify->stop());
  }));
  LYR_TRY_ASSIGN(
      std::thread thread,
      udp_detail::spawn_listener("subUdp", std::move(worker),
                                 [poller = std::move(poller), handler = std::move(handler),
                                  context = std::move(context), notify, queue]() mutable {
                                   return sub_udp_listen0(std::move(poller), std::move(handler),
                                                          context, notify, queue);
                                 }));
  return std::pair{std::move(thread), AcceptSocketSender(queue, notify)};
}

}  // namespace lyr::channel
