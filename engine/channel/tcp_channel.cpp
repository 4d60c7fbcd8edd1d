/*
 * Gives a TCP connection its sending side and its end, and sets up the sockets that connections
 * run on. Registering a stream puts one end of a new queue into the context's map and leaves the
 * other with the writer. The writer cycles between taking a batch and sending it: it pops packets,
 * frames them into a buffer list, sends until the list is used up, then pops again. The batch
 * state belongs to the writer's strand, the socket and the close reason to the reader's, so
 * closing posts one task to each.
 */
#include "channel/tcp_channel.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace lyr::channel {

TcpConnection::TcpConnection(asio::ip::tcp::socket socket, asio::posix::stream_descriptor writer,
                             TcpStrand strand, RouteKey key, Result<SocketAddr> local,
                             ChannelContext context, QueueWaiter<std::vector<std::uint8_t>> queue)
    : socket_(std::move(socket)),
      writer_(std::move(writer)),
      strand_(std::move(strand)),
      key_(std::move(key)),
      local_(std::move(local)),
      context_(std::move(context)),
      queue_(std::move(queue)) {}

// Posted, not called: the caller may be on another strand, and the batch state is touched only on
// the writer's.
void TcpConnection::start_writer() {
  asio::post(writer_.get_executor(), [self = shared_from_this()] { self->write_next(); });
}

void TcpConnection::write_next() {
  if (out_failure_) {
    kTcpChannelLog.info("发送失败,tcp链接终止:{},{}", key_.addr, out_failure_->to_string());
    return end_writer();
  }
  std::size_t bytes = 0;
  // The iovecs built below point into out_ and out_headers_, so a new batch may be taken only once
  // write_out has nothing left to send.
  const auto [popped, taken] = queue_.try_pop_some(std::span(out_), [&](const auto& item) {
    bytes += kFrameHeaderLen + item.size();
    return bytes >= kBatchBytes;
  });
  if (popped == PacketQueue::Pop::Ended) return end_writer();
  if (popped == PacketQueue::Pop::Empty) {
    queue_.async_wait([self = shared_from_this()](bool woken) {
      if (woken) {
        self->write_next();
      } else {
        self->end_writer();
      }
    });
    return;
  }
  // A packet too long for a frame ends the writer once the packets before it are written.
  std::size_t count = 0;
  for (; count < taken; ++count) {
    auto header = encode_frame_header(out_[count].size());
    if (!header) {
      // Kept for the next call, which ends the writer; packets taken after this one are not sent.
      out_failure_ = std::move(header).error();
      break;
    }
    out_headers_[count] = *header;
    // Two buffers a packet, header then payload: three packets fill slots 0 to 5 and out_count_
    // becomes 6.
    out_buffers_[2 * count] = {out_headers_[count].data(), kFrameHeaderLen};
    out_buffers_[2 * count + 1] = {out_[count].data(), out_[count].size()};
  }
  if (count == 0) return write_next();  // the first packet was too long
  out_first_ = 0;
  out_count_ = 2 * count;
  write_out();
}

void TcpConnection::write_out() {
  while (out_count_ > 0) {
    msghdr message{};
    message.msg_iov = out_buffers_.data() + out_first_;
    message.msg_iovlen = out_count_;
    // MSG_DONTWAIT keeps a full socket from blocking a run-time thread, and MSG_NOSIGNAL turns a
    // write to a closed peer into EPIPE instead of a SIGPIPE that could end the process.
    const ssize_t n = ::sendmsg(writer_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // out_first_ and out_count_ keep the place in the batch, so the call after the wait goes on
      // at the first unsent byte.
      writer_.async_wait(asio::posix::stream_descriptor::wait_write,
                         [self = shared_from_this()](const asio::error_code& ec) {
                           if (!ec) return self->write_out();
                           kTcpChannelLog.info("发送失败,tcp链接终止:{},{}", self->key_.addr,
                                               from_asio(ec, "write").to_string());
                           self->end_writer();
                         });
      return;
    }
    // Zero counts as a failure too: it would make no progress and the loop would repeat the same
    // call.
    if (n <= 0) {
      const Error error = n < 0 ? Error::from_errno(errno, "write")
                                : Error("write: wrote zero bytes", ErrorKind::Io);
      kTcpChannelLog.info("发送失败,tcp链接终止:{},{}", key_.addr, error.to_string());
      return end_writer();
    }
    // Past the buffers sent whole, then into the one sent in part.
    auto left = static_cast<std::size_t>(n);
    // With buffers of 10 and 100 bytes and n = 60, the first is passed, left becomes 50, and the
    // second now starts 50 bytes in with 50 to go. When everything was sent, left is 0 and no
    // buffer past the end is touched.
    while (out_count_ > 0 && left >= out_buffers_[out_first_].iov_len) {
      left -= out_buffers_[out_first_].iov_len;
      ++out_first_;
      --out_count_;
    }
    if (left > 0) {
      iovec& part = out_buffers_[out_first_];
      part.iov_base = static_cast<std::uint8_t*>(part.iov_base) + left;
      part.iov_len -= left;
    }
  }
  write_next();
}

void TcpConnection::end_writer() {
  // Closed before the peer can see the end: from then on every send learns the writer is gone.
  queue_.close();
  // Shutdown acts on the socket itself, not just this descriptor, so the peer sees the end
  // although the reader's descriptor stays open; reading can go on. After close() the descriptor
  // may be gone already.
  if (writer_.is_open()) (void)::shutdown(writer_.native_handle(), SHUT_WR);
}

void TcpConnection::finish_reader(const Error& error) {
  const std::string local =
      local_ ? fmt::format("Ok({})", *local_) : fmt::format("Err({})", local_.error().to_string());
  // After close() the read fails merely because the socket was closed; the stored reason says why.
  const Error& why = close_reason_ ? *close_reason_ : error;
  kTcpChannelLog.warn("tcp_read {} {}-{}", why.to_string(), local, key_.addr);
  context_->remove_tcp_sender(key_);
}

void TcpConnection::close(Error reason) {
  asio::post(strand_, [self = shared_from_this(), reason = std::move(reason)]() mutable {
    // The first reason wins over later calls. It is set on the strand where finish_reader reads
    // it, so it needs no lock, and before the socket closes, so the reader's end finds it.
    if (!self->close_reason_) self->close_reason_ = std::move(reason);
    asio::error_code ignored;
    self->socket_.close(ignored);
  });
  // The writer's descriptor keeps the socket open too; a write waiting on it ends here.
  asio::post(writer_.get_executor(), [self = shared_from_this()] {
    asio::error_code ignored;
    self->writer_.close(ignored);
  });
}

namespace {

// A second descriptor of the socket for the writer: asio objects are not to be used from two
// strands at once, two descriptors of one socket are.
Result<asio::posix::stream_descriptor> writer_descriptor(const TcpStrand& strand, int fd) {
  LYR_TRY_ASSIGN(UniqueFd dup, duplicate_fd(fd));
  asio::posix::stream_descriptor descriptor(strand);
  asio::error_code ec;
  descriptor.assign(dup.get(), ec);
  if (ec) return from_asio(ec, "assign");
  // Until assign succeeds the UniqueFd owns the duplicate and closes it on an early return; from
  // here the descriptor does, and releasing prevents a double close.
  dup.release();
  return descriptor;
}

}  // namespace

std::shared_ptr<TcpConnection> register_tcp_stream(asio::io_context& io,
                                                   asio::ip::tcp::socket socket,
                                                   const SocketAddr& remote,
                                                   const ChannelContext& context) {
  asio::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);  // best effort
  Result<SocketAddr> local = local_addr(socket.native_handle());
  // The descriptor number tells apart several connections to one remote address. It must be read
  // before the socket is moved into the connection.
  const RouteKey key{ConnectProtocol::TCP, static_cast<std::size_t>(socket.native_handle()),
                     remote};

  auto queue = PacketSender::new_();
  TcpStrand strand = asio::make_strand(io);
  TcpStrand write_strand = asio::make_strand(io);
  // An error in the queue or the waiter is passed along into `writer`, so the one check below
  // covers all three steps. On failure nothing has entered the map, and the socket closes as the
  // parameter is destroyed.
  Result<QueueWaiter<std::vector<std::uint8_t>>> waiter =
      queue ? QueueWaiter<std::vector<std::uint8_t>>::new_(write_strand, queue->second)
            : Result<QueueWaiter<std::vector<std::uint8_t>>>(queue.error());
  Result<asio::posix::stream_descriptor> writer =
      waiter ? writer_descriptor(write_strand, socket.native_handle())
             : Result<asio::posix::stream_descriptor>(waiter.error());
  if (!writer) {
    kTcpChannelLog.warn("tcp_stream_handle {} {}", writer.error().to_string(), remote);
    return nullptr;
  }
  auto connection = std::make_shared<TcpConnection>(std::move(socket), std::move(writer).value(),
                                                    std::move(strand), key, std::move(local),
                                                    context, std::move(waiter).value());
  context->insert_tcp_sender(key, std::move(queue->first));
  connection->start_writer();
  return connection;
}

namespace tcp_detail {

bool is_passing_accept_error(const asio::error_code& ec) {
  // The cases below are errno values, which mean something else in another category. A cancelled
  // accept (ECANCELED) falls to the default and is not retried.
  if (ec.category() != asio::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    // Linux accept reports this when firewall rules forbid the connection.
    case EPERM:
      return true;
    default:
      return false;
  }
}

void keep_from_children(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // The other flags are kept. A failed read gives -1, which must not be written back as flags.
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tcp_detail

Result<UniqueFd> connect_tcp0(const SocketAddr& addr, std::uint16_t port, LocalInterface iface) {
  auto fd = create_tcp0(addr.is_ipv4(), port, iface);
  // With port 0 the system already picks the port, so a second try would only repeat the first.
  if (fd || port == 0) return fd;
  kTcpChannelLog.warn("{}", fd.error().to_string());
  return create_tcp0(addr.is_ipv4(), 0, iface);
}

}  // namespace lyr::channel
