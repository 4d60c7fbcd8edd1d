#pragma once
// The TCP channel: accepts connections on the listener, makes outgoing ones on request, gives each
// connection a write queue (its PacketSender in the context's map) and a reader that feeds every
// framed packet to the receive handler, exactly as the UDP listeners do. All of it runs on the
// private run time of the "tcpChannel" thread; the stop signal drops it whole.
//
// The handler is bound at compile time (see udp_channel.hpp); every reader owns its own copy.

#include <sys/uio.h>

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "channel/connect_util.hpp"
#include "channel/context.hpp"
#include "channel/receive_batch.hpp"
#include "channel/tcp_frame.hpp"
#include "channel/tcp_pending.hpp"
#include "channel/tcp_runtime.hpp"
#include "util/exception_text.hpp"
#include "util/log.hpp"
#include "util/notify.hpp"
#include "util/thread_name.hpp"

namespace lyr::channel {

inline constexpr log::Logger kTcpChannelLog("lyr::channel::tcp_channel");
inline constexpr std::chrono::seconds kTcpConnectTimeout{3};

// One live connection: the socket its reader reads on the read strand, and the writer, which
// drains the connection's write queue onto a second descriptor of the same socket on a strand
// of its own. Reading and writing thus run on both run-time threads at once: a reader busy with
// a large batch of frames never holds back the packets waiting to go out, and a writer waiting
// for room in the socket never holds back the reader. The socket closes when the last task
// holding the connection ends.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(asio::ip::tcp::socket socket, asio::posix::stream_descriptor writer,
                TcpStrand strand, RouteKey key, Result<SocketAddr> local, ChannelContext context,
                QueueWaiter<std::vector<std::uint8_t>> queue);

  asio::ip::tcp::socket& socket() { return socket_; }
  // The reader's strand.
  const TcpStrand& strand() const { return strand_; }
  const RouteKey& key() const { return key_; }
  const ChannelContext& context() const { return context_; }

  void start_writer();
  // The reader's end: logs why (the reason given to close, if any, else `error`) and forgets the
  // connection's sender, so the writer ends too. On the strand.
  void finish_reader(const Error& error);
  // Closes the socket on both strands; the reader then ends with `reason`. From any thread.
  void close(Error reason);

 private:
  void write_next();
  // Sends what is left of the taken batch; waits for room in the socket when it has none.
  void write_out();
  void end_writer();

  asio::ip::tcp::socket socket_;
  // The writer's descriptor of the socket, used only on the writer's strand (the queue's).
  asio::posix::stream_descriptor writer_;
  TcpStrand strand_;
  const RouteKey key_;
  const Result<SocketAddr> local_;
  const ChannelContext context_;
  QueueWaiter<std::vector<std::uint8_t>> queue_;
  // One write carries every packet waiting in the queue, up to these limits, so a busy link
  // costs one system call per batch instead of one per packet. The buffers keep their room from
  // batch to batch (they swap with the queue's slots).
  static constexpr std::size_t kBatchPackets = 32;
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  std::array<std::vector<std::uint8_t>, kBatchPackets> out_;
  std::array<FrameHeader, kBatchPackets> out_headers_{};
  std::array<iovec, 2 * kBatchPackets> out_buffers_{};
  // The part of out_buffers_ still to send: first buffer and how many.
  std::size_t out_first_ = 0;
  std::size_t out_count_ = 0;
  // A packet too long for a frame ends the writer once the packets before it are written.
  std::optional<Error> out_failure_;
  // Why the connection was closed from outside its reader.
  std::optional<Error> close_reason_;
};

// Registers an accepted or connected stream under {TCP, descriptor, remote}: its sender goes into
// the context's map (replacing an older one under the same key), then the writer and reader
// start. Returns the connection, or none when its write queue could not be made.
std::shared_ptr<TcpConnection> register_tcp_stream(asio::io_context& io,
                                                   asio::ip::tcp::socket socket,
                                                   const SocketAddr& remote,
                                                   const ChannelContext& context);

// The socket of an outgoing connection, tied to the context's interface and bound to `port` (a
// port that cannot be used warns and falls back to any port).
Result<UniqueFd> connect_tcp0(const SocketAddr& addr, std::uint16_t port, LocalInterface iface);

// `pending` is set for accepted connections: they count as pending until their first valid
// frame, and are closed when none comes within `limits.pending_timeout`.
template <class H>
void tcp_stream_handle(asio::io_context& io, asio::ip::tcp::socket stream, const SocketAddr& remote,
                       const H& handler, const ChannelContext& context,
                       std::shared_ptr<TcpPendingSet> pending = nullptr,
                       const TcpLimits& limits = {});
template <class H>
void connect_tcp_handle(asio::io_context& io, TcpConnectRequest request, std::uint16_t port,
                        const H& handler, const ChannelContext& context);

namespace tcp_detail {

// Reads as much of the stream as has arrived (up to the read area's size) and hands every
// complete frame in it to the handler, so a busy link costs one system call for many packets.
// Frames are handled in stream order and checked as they come, as if each were read on its own.
// The buffers are made only once the first bytes have arrived: an idle connection costs a
// socket, not 320 KiB.
template <class H>
class TcpReader : public std::enable_shared_from_this<TcpReader<H>> {
 public:
  // Room for several full frames: one frame never has to wait for a second read to make room.
  static constexpr std::size_t kReadArea = 4 * (kFrameHeaderLen + kMaxReadFrame);

  // With `pending` set the connection leaves it at its first valid frame, and is closed when
  // that does not come within `pending_timeout`.
  TcpReader(std::shared_ptr<TcpConnection> connection, H handler,
            std::shared_ptr<TcpPendingSet> pending, std::chrono::milliseconds pending_timeout)
      : connection_(std::move(connection)),
        handler_(std::move(handler)),
        pending_(std::move(pending)),
        pending_timeout_(pending_timeout),
        pending_timer_(connection_->strand()) {}

  void start() {
    asio::post(connection_->strand(), [self = this->shared_from_this()] {
      self->arm_pending_timer();
      self->wait_for_data();
    });
  }

 private:
  void arm_pending_timer() {
    if (!pending_) return;
    pending_timer_.expires_after(pending_timeout_);
    pending_timer_.async_wait(asio::bind_executor(
        connection_->strand(), [self = this->shared_from_this()](const asio::error_code& ec) {
          if (ec || !self->pending_) return;
          self->connection_->close(
              Error(fmt::format("no valid frame within {} ms", self->pending_timeout_.count()),
                    ErrorKind::TimedOut));
        }));
  }

  void wait_for_data() {
    connection_->socket().async_wait(
        asio::ip::tcp::socket::wait_read,
        asio::bind_executor(connection_->strand(),
                            [self = this->shared_from_this()](const asio::error_code& ec) {
                              if (ec) return self->end(from_asio(ec, "read"));
                              self->buffer_.resize(kReadArea + kMaxReadFrame);
                              self->read_more();
                            }));
  }

  // The connection has proven itself: no longer pending, no time limit.
  void proven() {
    if (!pending_) return;
    pending_->remove(connection_.get());
    pending_.reset();
    pending_timer_.cancel();
  }

  void end(const Error& error) {
    proven();
    connection_->finish_reader(error);
  }

  void read_more() {
    connection_->socket().async_read_some(
        asio::buffer(buffer_.data() + filled_, kReadArea - filled_),
        asio::bind_executor(connection_->strand(), [self = this->shared_from_this()](
                                                       const asio::error_code& ec, std::size_t n) {
          self->on_read(ec, n);
        }));
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    if (ec) return end(from_asio(ec, "read"));
    filled_ += n;
    std::size_t at = 0;
    const ReceiveBatch<H> batch(handler_);
    while (filled_ - at >= kFrameHeaderLen) {
      auto len = decode_frame_header(
          std::span<const std::uint8_t, kFrameHeaderLen>(buffer_.data() + at, kFrameHeaderLen),
          connection_->key().addr);
      if (!len) return end(len.error());
      if (filled_ - at < kFrameHeaderLen + *len) break;
      proven();
      try {
        handler_.handle(std::span<std::uint8_t>(buffer_.data() + at + kFrameHeaderLen, *len),
                        std::span<std::uint8_t>(extension_area(), kMaxReadFrame),
                        connection_->key(), connection_->context());
      } catch (...) {
        // A handler or host callback that throws costs this frame; the stream stays in step.
        kTcpChannelLog.error("[{}]-{}-handler failed: {}", current_thread_name(),
                             connection_->key().addr, current_exception_text());
      }
      at += kFrameHeaderLen + *len;
    }
    // The part of a frame still to come moves to the front.
    if (at > 0) {
      std::memmove(buffer_.data(), buffer_.data() + at, filled_ - at);
      filled_ -= at;
    }
    read_more();
  }

  std::uint8_t* extension_area() { return buffer_.data() + kReadArea; }

  std::shared_ptr<TcpConnection> connection_;
  H handler_;
  std::shared_ptr<TcpPendingSet> pending_;  // null once proven, and for outgoing connections
  const std::chrono::milliseconds pending_timeout_;
  asio::steady_timer pending_timer_;
  // The read area (frames as they arrived), then the handler's 64 KiB extension area.
  std::vector<std::uint8_t> buffer_;
  std::size_t filled_ = 0;
};

// Accept failures that pass: a full descriptor table or memory shortage (which closing
// connections relieves) and connections that died in the queue. Accepting waits a moment and
// goes on, instead of ending for good and leaving the listener deaf.
bool is_passing_accept_error(const asio::error_code& ec);

// Asio accepts without close-on-exec: a process the host starts would inherit the connection and
// hold it open after we close it.
void keep_from_children(int fd);
inline constexpr std::chrono::milliseconds kAcceptRetry{200};

template <class H>
class TcpAcceptLoop : public std::enable_shared_from_this<TcpAcceptLoop<H>> {
 public:
  TcpAcceptLoop(asio::io_context& io, asio::ip::tcp::acceptor acceptor, H handler,
                ChannelContext context, const TcpLimits& limits)
      : io_(io),
        acceptor_(std::move(acceptor)),
        handler_(std::move(handler)),
        context_(std::move(context)),
        limits_(limits),
        pending_(std::make_shared<TcpPendingSet>(limits.max_pending)),
        retry_(io) {}

  void next() {
    acceptor_.async_accept(peer_, [self = this->shared_from_this()](const asio::error_code& ec,
                                                                    asio::ip::tcp::socket stream) {
      if (ec) return self->failed(ec);
      self->failing_ = false;
      keep_from_children(stream.native_handle());
      tcp_stream_handle(self->io_, std::move(stream), from_endpoint(self->peer_), self->handler_,
                        self->context_, self->pending_, self->limits_);
      self->next();
    });
  }

 private:
  void failed(const asio::error_code& ec) {
    // One line per run of failures: a full descriptor table can last.
    if (!std::exchange(failing_, true)) {
      kTcpChannelLog.warn("tcp_listen {}", from_asio(ec, "accept").to_string());
    }
    if (!is_passing_accept_error(ec)) return;
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([self = this->shared_from_this()](const asio::error_code& timer_ec) {
      if (!timer_ec) self->next();
    });
  }

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint peer_;
  H handler_;
  ChannelContext context_;
  const TcpLimits limits_;
  std::shared_ptr<TcpPendingSet> pending_;
  asio::steady_timer retry_;
  bool failing_ = false;
};

template <class H>
class TcpConnectOp : public std::enable_shared_from_this<TcpConnectOp<H>> {
 public:
  TcpConnectOp(asio::io_context& io, TcpConnectRequest request, H handler, ChannelContext context)
      : io_(io),
        strand_(asio::make_strand(io)),
        socket_(strand_),
        timer_(strand_),
        request_(std::move(request)),
        handler_(std::move(handler)),
        context_(std::move(context)) {}

  void start(UniqueFd fd) {
    asio::dispatch(strand_, [self = this->shared_from_this(), fd = std::move(fd)]() mutable {
      self->connect(std::move(fd));
    });
  }

 private:
  void connect(UniqueFd fd) {
    const SocketAddr& addr = request_.addr;
    asio::error_code ec;
    socket_.assign(addr.is_ipv4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd.get(), ec);
    if (ec) return fail(from_asio(ec, "assign"));
    fd.release();
    timer_.expires_after(kTcpConnectTimeout);
    timer_.async_wait([self = this->shared_from_this()](const asio::error_code& timer_ec) {
      if (timer_ec) return;
      self->timed_out_ = true;
      asio::error_code ignored;
      self->socket_.close(ignored);
    });
    socket_.async_connect(to_endpoint(addr),
                          [self = this->shared_from_this()](const asio::error_code& connect_ec) {
                            self->on_connect(connect_ec);
                          });
  }

  void on_connect(const asio::error_code& ec) {
    timer_.cancel();
    if (timed_out_) return fail(Error("deadline has elapsed", ErrorKind::TimedOut));
    if (ec) return fail(from_asio(ec, "connect"));
    auto header = encode_frame_header(request_.first_packet.size());
    if (!header) return fail(std::move(header).error());
    header_ = *header;
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header_),
                                                  asio::buffer(request_.first_packet)};
    asio::async_write(
        socket_, frame,
        [self = this->shared_from_this()](const asio::error_code& write_ec, std::size_t) {
          if (write_ec) return self->fail(from_asio(write_ec, "write"));
          tcp_stream_handle(self->io_, std::move(self->socket_), self->request_.addr,
                            self->handler_, self->context_);
        });
  }

  void fail(const Error& error) {
    kTcpChannelLog.warn("连接失败,链接终止:{},{}", request_.addr, error.to_string());
  }

  asio::io_context& io_;
  TcpStrand strand_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  TcpConnectRequest request_;
  H handler_;
  ChannelContext context_;
  FrameHeader header_{};
  bool timed_out_ = false;
};

template <class H>
class TcpConnectLoop : public std::enable_shared_from_this<TcpConnectLoop<H>> {
 public:
  TcpConnectLoop(asio::io_context& io, QueueWaiter<TcpConnectRequest> queue, H handler,
                 ChannelContext context, std::uint16_t listener_port)
      : io_(io),
        queue_(std::move(queue)),
        handler_(std::move(handler)),
        context_(std::move(context)),
        listener_port_(listener_port) {}

  void next() {
    for (;;) {
      switch (queue_.try_pop(request_)) {
        case ConnectQueue::Pop::Item: {
          const std::uint16_t port = request_.local_port.value_or(listener_port_);
          connect_tcp_handle(io_, std::move(request_), port, handler_, context_);
          request_ = TcpConnectRequest{};
          continue;
        }
        case ConnectQueue::Pop::Empty:
          queue_.async_wait([self = this->shared_from_this()](bool woken) {
            if (woken) self->next();
          });
          return;
        case ConnectQueue::Pop::Ended:
          return;
      }
    }
  }

 private:
  asio::io_context& io_;
  QueueWaiter<TcpConnectRequest> queue_;
  H handler_;
  ChannelContext context_;
  const std::uint16_t listener_port_;
  TcpConnectRequest request_;
};

}  // namespace tcp_detail

// Registers one connection and starts its reader (with its own copy of the handler) and writer.
template <class H>
void tcp_stream_handle(asio::io_context& io, asio::ip::tcp::socket stream, const SocketAddr& remote,
                       const H& handler, const ChannelContext& context,
                       std::shared_ptr<TcpPendingSet> pending, const TcpLimits& limits) {
  std::shared_ptr<TcpConnection> connection =
      register_tcp_stream(io, std::move(stream), remote, context);
  if (!connection) return;
  if (pending) {
    if (auto pushed_out = pending->add(connection)) {
      pushed_out->close(
          Error(fmt::format("no valid frame before {} newer connections", limits.max_pending),
                ErrorKind::ConnectionReset));
    }
  }
  std::make_shared<tcp_detail::TcpReader<H>>(std::move(connection), handler, std::move(pending),
                                             limits.pending_timeout)
      ->start();
}

// One outgoing connection: socket from local port `port`, connect within 3 s, the first packet as
// one frame, then the connection behaves like an accepted one. Failures log one warn line.
template <class H>
void connect_tcp_handle(asio::io_context& io, TcpConnectRequest request, std::uint16_t port,
                        const H& handler, const ChannelContext& context) {
  auto fd = connect_tcp0(request.addr, port, context->default_interface());
  if (!fd) {
    kTcpChannelLog.warn("连接失败,链接终止:{},{}", request.addr, fd.error().to_string());
    return;
  }
  std::make_shared<tcp_detail::TcpConnectOp<H>>(io, std::move(request), handler, context)
      ->start(std::move(fd).value());
}

// The root task: starts the accept loop on the listener and the connect loop on the queue.
template <class H>
void tcp_listen(asio::io_context& io, UniqueFd listener, H handler, ChannelContext context,
                std::shared_ptr<ConnectQueue> connect_queue, std::uint16_t listener_port,
                const TcpLimits& limits = {}) {
  auto connect_waiter = QueueWaiter<TcpConnectRequest>::new_(io.get_executor(), connect_queue);
  if (connect_waiter) {
    std::make_shared<tcp_detail::TcpConnectLoop<H>>(io, std::move(connect_waiter).value(), handler,
                                                    context, listener_port)
        ->next();
  } else {
    connect_queue->close();
    kTcpChannelLog.warn("tcp connect loop {}", connect_waiter.error().to_string());
  }

  auto local = local_addr(listener.get());
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  if (local) {
    acceptor.assign(local->is_ipv4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), listener.get(),
                    ec);
  }
  if (!local || ec) {
    const Error error = local ? from_asio(ec, "register listener") : local.error();
    kTcpChannelLog.warn("tcp_listen {}", error.to_string());
    return;
  }
  listener.release();
  std::make_shared<tcp_detail::TcpAcceptLoop<H>>(io, std::move(acceptor), std::move(handler),
                                                 std::move(context), limits)
      ->next();
}

// The body of the "tcpChannel" thread without its stop-manager wiring: runs the channel on
// `runtime` until the stop signal, then shuts the run time down, which closes every connection.
template <class H>
void run_tcp_channel(TcpRuntime& runtime, UniqueFd listener, H handler, ChannelContext context,
                     std::shared_ptr<ConnectQueue> connect_queue, std::uint16_t listener_port,
                     StopSignal& stop, const TcpLimits& limits = {}) {
  asio::post(runtime.io(),
             [&io = runtime.io(), listener = std::move(listener), handler = std::move(handler),
              context = std::move(context), connect_queue = std::move(connect_queue), listener_port,
              limits]() mutable {
               tcp_listen(io, std::move(listener), std::move(handler), std::move(context),
                          std::move(connect_queue), listener_port, limits);
             });
  stop.wait();
  runtime.shutdown();
}

// Starts the "tcpChannel" thread with its private run time and the stop listener "tcpChannel",
// which sends the thread's stop signal. The thread ends by stopping the whole engine. The util is
// how the engine asks for outgoing connections.
template <class H>
Result<std::pair<std::thread, ConnectUtil>> start_tcp_channel(const StopManager& stop,
                                                              UniqueFd listener,
                                                              std::uint16_t listener_port,
                                                              H handler, ChannelContext context) {
  LYR_TRY_ASSIGN(auto connect, ConnectUtil::new_());
  auto [signal_sender, signal] = StopSignal::new_();
  auto sender = std::make_shared<StopSignal::Sender>(std::move(signal_sender));
  // A worker that cannot go on ends the channel, and so the engine, instead of leaving
  // connections that are never read again.
  LYR_TRY_ASSIGN(std::unique_ptr<TcpRuntime> runtime,
                 TcpRuntime::new_(TcpRuntime::kWorkers, [signal = signal] {
                   signal->fire();
                 }).context("tcp runtime build failed"));
  LYR_TRY_ASSIGN(Worker worker, stop.add_listener("tcpChannel", [sender] { sender->send(); }));
  try {
    std::thread thread([runtime = std::move(runtime), listener = std::move(listener),
                        handler = std::move(handler), context = std::move(context),
                        queue = std::move(connect.second), listener_port, signal = signal,
                        worker = std::move(worker)]() mutable {
      set_current_thread_name("tcpChannel");
      try {
        run_tcp_channel(*runtime, std::move(listener), std::move(handler), std::move(context),
                        std::move(queue), listener_port, *signal);
      } catch (...) {
        kTcpChannelLog.error("tcpChannel failed: {}", current_exception_text());
      }
      std::move(worker).stop_all();
    });
    return std::pair{std::move(thread), std::move(connect.first)};
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value(), "spawn").context("tcp thread build failed");
  }
}

}  // namespace lyr::channel
