// fast_relay: a relay server fast enough not to limit the tunnel benchmark, and its load client.
//
// A protocol peer of the engine, written on its own: it links nothing of the engine. It serves
// sessions without server encryption only (lyr-probe --no-server-encrypt): plaintext answers to
// the handshake, registration, device-list query, heartbeat and address query, and the relay of
// peer packets between registered devices with the TTL decremented. Every packet without the
// gateway flag is a peer's and is relayed whatever its protocol: IP data, peer heartbeats and the
// punch negotiation (PunchInfoRelay both ways) alike. One thread, epoll, TCP.
//
//   fast_relay serve --listen IP:PORT --token TOKEN --gateway A.B.C.D --netmask A.B.C.D
//                    [--lifetime SECONDS]
//       prints "ready IP:PORT" on stdout once listening; runs until SIGTERM/SIGINT or the
//       lifetime (default 3600 s). On SIGUSR1 it prints one line of its counters so far:
//       stats {"relayed": packets, "relayed_bytes": B, "dropped": N, "encrypted_dropped": N,
//       "paused": N}   (relayed_bytes: the relayed packets' lengths, without the frame prefix)
//   fast_relay load --server IP:PORT --token TOKEN [--seconds S] [--size N]
//       registers two devices and sends IP-data packets of N bytes (default 1400) from the first
//       to the second through the server for S seconds (default 3); prints one JSON line with
//       the relayed rate. Every packet received is checked (TTL decremented, source, length).
//   fast_relay check --server IP:PORT --token TOKEN
//       a short correctness run: numbered packets arrive in order, intact, TTL decremented, a
//       packet with one hop left is not relayed, the punch negotiation and peer heartbeats pass
//       as they are. Prints "check passed" and a line {"relayed": packets, "relayed_bytes": B}
//       of what its receivers got. Exit status 0 when all holds.
//
// Not served (a session needing them fails visibly): server encryption (encrypted packets are
// dropped and counted), the secret handshake, broadcasts and ServerBroadcast, gateway pings.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Overlay protocol numbers.
constexpr std::uint8_t kService = 1, kControl = 3, kIpTurn = 4, kOtherTurn = 5;
// These numbers only have a meaning within their protocol: kRegReq, kHeartbeat and kPunchInfoRelay
// are all 1, kHsReq and kAddrQuery both 5. Every dispatch therefore has to test protocol and
// transport together.
constexpr std::uint8_t kRegReq = 1, kRegResp = 2, kListQuery = 3, kPushList = 4, kHsReq = 5,
                       kHsResp = 6;
constexpr std::uint8_t kHeartbeat = 1, kHeartbeatAck = 2, kAddrQuery = 5, kAddrReply = 6;
constexpr std::uint8_t kIpv4Data = 4;
constexpr std::uint8_t kPunchInfoRelay = 1;
// Both flags share the first header byte with a low part that is 2 in the frames built here, so
// 0x42 is a gateway packet and 0x82 an encrypted peer packet.
constexpr std::uint8_t kFlagEncrypt = 0x80, kFlagGateway = 0x40;
// Four single bytes (flags, protocol, transport, TTL pair), then source and destination with four
// bytes each.
constexpr std::size_t kHeader = 12;
// Bounds the packet with its header but without the 4-byte frame prefix. It must stay well below
// the 1 MiB read buffer of a connection, which has to hold one whole frame.
constexpr std::size_t kMaxFrame = 65536;
// A target whose unsent bytes pass the high mark stops its senders being read until it drains
// below the low mark: backpressure instead of drops.
constexpr std::size_t kHighMark = 4u << 20;
constexpr std::size_t kLowMark = 1u << 20;
// Last resort when the pause comes too late: transmit drops a frame that would push a connection's
// unsent bytes past this. A sender's pause stops its further reads, but frames it already
// delivered in the current read are still relayed.
constexpr std::size_t kHardCap = 64u << 20;

// The handlers only set flags, because printing and closing are not async-signal-safe; the loop in
// Server::run does the work when it next looks at them.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_report = 0;
void on_signal(int) {
  g_stop = 1;
}
void on_report(int) {
  g_report = 1;
}

// Prints errno, so it has to be called right after the failing call. The exit status is 2, while a
// client that gets a wrong answer exits with 1.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fast_relay: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// Header addresses are big-endian on the wire and host-order numbers in memory: the bytes 01 02 03
// 04 become 0x01020304. Masks, comparisons and the count in pick_address rely on that.
std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

std::optional<std::uint32_t> parse_ip(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Splits at the last colon. Port 0 is accepted, in which case the kernel picks a port for the
// listener and the "ready" line tells which.
std::optional<sockaddr_in> parse_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto ip = parse_ip(text.substr(0, colon));
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (!ip || port < 0 || port > 65535) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(*ip);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return sa;
}

// ------------------------------------------------------------------ Protocol Buffers, by hand

void pb_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set on all but the last byte. 300 is
  // written as 0xAC 0x02: the low seven bits 0x2C with the top bit, then 300 >> 7 = 2.
  while (v >= 0x80) {
    out.push_back(std::uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(std::uint8_t(v));
}
// A zero is left out, as proto3 does for default values, so a reader has to take a missing field
// as zero. The key is the field number shifted by three, plus wire type 0.
void pb_uint(std::vector<std::uint8_t>& out, int field, std::uint64_t v) {
  if (v == 0) return;
  pb_varint(out, std::uint64_t(field) << 3);
  pb_varint(out, v);
}
// Wire type 5 is little-endian, unlike the addresses in the packet header. 0x01020304 goes out as
// 04 03 02 01, so store_be32 must not be used for it.
void pb_fixed32(std::vector<std::uint8_t>& out, int field, std::uint32_t v) {
  if (v == 0) return;
  pb_varint(out, std::uint64_t(field) << 3 | 5);
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
// `always` writes the field even with length zero. device_infos needs that: each entry of a
// repeated message stands for one device, and dropping an empty one would lose the device.
void pb_bytes(std::vector<std::uint8_t>& out, int field, const std::uint8_t* p, std::size_t n,
              bool always = false) {
  if (n == 0 && !always) return;
  pb_varint(out, std::uint64_t(field) << 3 | 2);
  pb_varint(out, n);
  out.insert(out.end(), p, p + n);
}
void pb_string(std::vector<std::uint8_t>& out, int field, const std::string& s) {
  pb_bytes(out, field, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// One parsed field. `data` points into the message that was parsed and is valid only as long as
// that buffer is. Wire types 0 and 5 fill `value`, type 2 fills `data` and `len`; readers check
// `wire` first, since the other members keep their defaults.
struct PbField {
  int number = 0;
  int wire = 0;
  std::uint64_t value = 0;  // varint or fixed32
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;  // length-delimited
};

// Moves p past the bytes it reads, also on failure. It fails when the input ends inside a number
// or when the tenth byte still asks for more (shifts 0 to 63 allow ten bytes).
bool pb_read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const std::uint8_t b = *p++;
    v |= std::uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Splits a message into its fields; false on malformed input.
bool pb_fields(const std::uint8_t* p, std::size_t n, std::vector<PbField>& out) {
  // Appends the fields in the order they stand in the message, repeated ones included. On failure
  // `out` may already hold the fields before the bad one, so callers drop the whole message.
  const std::uint8_t* end = p + n;
  while (p < end) {
    std::uint64_t key = 0;
    if (!pb_read_varint(p, end, key)) return false;
    PbField f;
    f.number = int(key >> 3);
    f.wire = int(key & 7);
    switch (f.wire) {
      case 0:
        if (!pb_read_varint(p, end, f.value)) return false;
        break;
      case 1:
        if (end - p < 8) return false;
        // A 64-bit value is stepped over but still listed, with `value` left at zero.
        p += 8;
        break;
      case 2: {
        std::uint64_t len = 0;
        // The length is compared with the bytes that are left instead of forming p + len first,
        // which could overflow for a huge length.
        if (!pb_read_varint(p, end, len) || len > std::uint64_t(end - p)) return false;
        f.data = p;
        f.len = std::size_t(len);
        p += len;
        break;
      }
      case 5:
        if (end - p < 4) return false;
        f.value = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                  std::uint32_t(p[3]) << 24;
        p += 4;
        break;
      default:
        return false;
    }
    out.push_back(f);
  }
  return true;
}

// ------------------------------------------------------------------ overlay packets

struct Head {
  // The two TTL values share header byte 3: the high half is the initial TTL, the low half the
  // hops left. 0x66 means 6 of 6, and after one relay it is 0x65.
  std::uint8_t flags, protocol, transport, initial_ttl, ttl;
  std::uint32_t source, destination;
};
// Reads twelve bytes without a length check. The server's caller has already refused shorter
// frames in `readable`.
Head head_of(const std::uint8_t* p) {
  return Head{p[0],
              p[1],
              p[2],
              std::uint8_t(p[3] >> 4),
              std::uint8_t(p[3] & 0x0F),
              load_be32(p + 4),
              load_be32(p + 8)};
}

// A frame: [0, 24-bit length] then the packet.
std::vector<std::uint8_t> frame(std::uint8_t byte0, std::uint8_t protocol, std::uint8_t transport,
                                std::uint8_t ttl, std::uint32_t source, std::uint32_t destination,
                                const std::vector<std::uint8_t>& payload) {
  // The length covers header and payload but not the prefix itself. A payload of 1388 bytes gives
  // 1400 = 0x578, so the prefix is 00 00 05 78 and the vector has 1404 bytes.
  const std::size_t len = kHeader + payload.size();
  std::vector<std::uint8_t> f(4 + len);
  f[0] = 0;
  f[1] = std::uint8_t(len >> 16);
  f[2] = std::uint8_t(len >> 8);
  f[3] = std::uint8_t(len);
  std::uint8_t* p = f.data() + 4;
  p[0] = byte0;
  p[1] = protocol;
  p[2] = transport;
  p[3] = ttl;
  store_be32(p + 4, source);
  store_be32(p + 8, destination);
  if (!payload.empty()) std::memcpy(p + kHeader, payload.data(), payload.size());
  return f;
}

// Turns off Nagle's algorithm so that a short answer is not held back waiting for an
// acknowledgement. Small packets are gathered by the write queue and by the load client's batches
// instead.
void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ------------------------------------------------------------------ server

struct Conn {
  // A connection slot; its index in conns_ is the connection's id. fd -1 marks it free for reuse.
  // The first rlen bytes of rbuf are input not yet parsed, and wbuf from woff on is output not yet
  // sent.
  int fd = -1;
  std::vector<std::uint8_t> rbuf;
  std::size_t rlen = 0;
  std::vector<std::uint8_t> wbuf;
  std::size_t woff = 0;
  int device = -1;
  bool paused = false;   // its reads wait for a target to drain
  bool writing = false;  // EPOLLOUT armed
  bool dirty = false;    // has frames queued since the last flush
  std::uint32_t peer_ip = 0;
  std::uint16_t peer_port = 0;
  std::size_t pending() const { return wbuf.size() - woff; }
};

// Kept after its connection closes, so a device that registers again under the same id gets its
// old address back. `conn` here and `device` in Conn point at each other and have to be changed
// together.
struct Device {
  std::string id, name;
  std::uint32_t vip = 0;
  int conn = -1;  // -1: offline
};

// encrypted_dropped is a part of dropped, not an addition to it. `paused` counts how often a
// sender was stopped, not for how long.
struct Counters {
  std::uint64_t relayed = 0, relayed_bytes = 0, dropped = 0, encrypted_dropped = 0, paused = 0;
};

// A vector indexed by the int ids the relay hands out (-1 stands for none and is never indexed).
template <class T>
struct IdVector : std::vector<T> {
  T& operator[](int id) { return std::vector<T>::operator[](static_cast<std::size_t>(id)); }
  // The int overloads hide the operator[] of std::vector, so the size_t ones are declared again
  // for the loops that count with an index.
  T& operator[](std::size_t i) { return std::vector<T>::operator[](i); }
  const T& operator[](int id) const {
    return std::vector<T>::operator[](static_cast<std::size_t>(id));
  }
  const T& operator[](std::size_t i) const { return std::vector<T>::operator[](i); }
};

// A single-threaded relay around one epoll loop. Input goes from `readable` through `packet` to
// either `relay` or one of the server's own answers, and both end in `transmit`, which only
// queues. The queues are written by flush_dirty once a round of events is handled, and by EPOLLOUT
// when a socket had no room. Ids are indices into conns_ and devices_, so entries are reused or
// kept but never erased.
class Server {
 public:
  Server(std::string token, std::uint32_t gateway, std::uint32_t netmask)
      : token_(std::move(token)), gateway_(gateway), netmask_(netmask) {
    // With a 24-bit mask and a gateway ending in .1, the network ends in .0 and the broadcast
    // address in .255. pick_address hands out neither of them.
    network_ = gateway_ & netmask_;
    broadcast_ = network_ | ~netmask_;
  }

  // Serves until a stop signal or until the lifetime is over, then closes the connections and
  // prints the totals on stderr. Setup errors end the process through `die`.
  int run(const sockaddr_in& listen_at, int lifetime) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) die("socket");
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&listen_at), sizeof listen_at) != 0) {
      die("bind");
    }
    if (listen(listener_, 128) != 0) die("listen");
    sockaddr_in bound{};
    socklen_t bl = sizeof bound;
    // Asks for the address really bound, since the port may have been given as 0.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &bl);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
    std::printf("ready %s:%u\n", text, unsigned(ntohs(bound.sin_port)));
    // stdout is block-buffered when it is a pipe; without the flush a script waiting for the
    // "ready" line would not see it. Clients may connect from here on: the listen backlog holds
    // them until the loop starts.
    std::fflush(stdout);

    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) die("epoll_create1");
    watch(listener_, EPOLLIN, -1, EPOLL_CTL_ADD);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    epoll_event events[64];
    while (!g_stop && std::chrono::steady_clock::now() < deadline) {
      if (g_report) {
        g_report = 0;
        report();
      }
      // The 500 ms limit makes sure that the flags and the deadline are looked at even without
      // traffic. A signal usually ends the wait earlier with EINTR, and `continue` then goes back
      // to those tests.
      const int n = epoll_wait(ep_, events, 64, 500);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        const int id = int(events[i].data.u64) - 1;
        if (id < 0) {
          accept_all();
          continue;
        }
        if (id >= int(conns_.size()) || conns_[id].fd < 0) continue;
        // epoll reports these two even for a paused connection that asked for no events. Input
        // still waiting in the socket is given up.
        if (events[i].events & (EPOLLERR | EPOLLHUP)) {
          close_conn(id);
          continue;
        }
        if (events[i].events & EPOLLOUT) flush(id);
        // The flush just before may have closed the connection, so fd is tested again.
        if (conns_[id].fd >= 0 && (events[i].events & EPOLLIN)) readable(id);
      }
      // After the whole round, so frames that several senders queued for one target leave
      // together.
      flush_dirty();
    }
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      if (conns_[i].fd >= 0) close_conn(int(i));
    }
    std::fprintf(stderr,
                 "fast_relay: relayed %llu packets, %llu bytes; dropped %llu (encrypted %llu); "
                 "paused %llu times\n",
                 static_cast<unsigned long long>(counters_.relayed),
                 static_cast<unsigned long long>(counters_.relayed_bytes),
                 static_cast<unsigned long long>(counters_.dropped),
                 static_cast<unsigned long long>(counters_.encrypted_dropped),
                 static_cast<unsigned long long>(counters_.paused));
    close(ep_);
    close(listener_);
    return 0;
  }

 private:
  void report() const {
    std::printf(
        "stats {\"relayed\": %llu, \"relayed_bytes\": %llu, \"dropped\": %llu, "
        "\"encrypted_dropped\": %llu, \"paused\": %llu}\n",
        static_cast<unsigned long long>(counters_.relayed),
        static_cast<unsigned long long>(counters_.relayed_bytes),
        static_cast<unsigned long long>(counters_.dropped),
        static_cast<unsigned long long>(counters_.encrypted_dropped),
        static_cast<unsigned long long>(counters_.paused));
    std::fflush(stdout);
  }

  void watch(int fd, std::uint32_t events, int id, int op) {
    epoll_event ev{};
    ev.events = events;
    // Shifted by one so that the listener, watched with id -1, is stored as 0 and connection slot
    // 0 as 1. `run` subtracts the one again.
    ev.data.u64 = std::uint64_t(id + 1);
    if (epoll_ctl(ep_, op, fd, &ev) != 0) die("epoll_ctl");
  }
  // EPOLL_CTL_MOD replaces the whole event mask, so it is rebuilt from both flags. Change `paused`
  // or `writing` first, then call this.
  void rearm(int id) {
    Conn& c = conns_[id];
    std::uint32_t ev =
        (c.paused ? 0u : std::uint32_t(EPOLLIN)) | (c.writing ? std::uint32_t(EPOLLOUT) : 0u);
    watch(c.fd, ev, id, EPOLL_CTL_MOD);
  }

  void accept_all() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      // Normally EAGAIN: the queue is empty. Other errors end the loop too; epoll is
      // level-triggered here and reports the listener again while connections wait.
      if (fd < 0) return;
      set_nodelay(fd);
      int id = -1;
      // Reusing a closed slot keeps conns_ from growing with every reconnect. Slots cannot be
      // erased instead, because that would shift the ids held by devices and by epoll.
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        if (conns_[i].fd < 0) id = int(i);
      }
      if (id < 0) {
        // May move all of conns_ and so invalidate every Conn reference. That works because `run`
        // calls accept_all while it holds none.
        conns_.emplace_back();
        id = int(conns_.size()) - 1;
      }
      Conn& c = conns_[id];
      // Clears what close_conn leaves behind in the slot, such as rlen, `paused` and `writing`. An
      // old rlen would put the new stream behind leftover bytes.
      c = Conn{};
      c.fd = fd;
      c.rbuf.resize(1u << 20);
      c.peer_ip = ntohl(peer.sin_addr.s_addr);
      c.peer_port = ntohs(peer.sin_port);
      watch(fd, EPOLLIN, id, EPOLL_CTL_ADD);
    }
  }

  // Frees the slot and takes its device offline; a second call does nothing. The epoch changes
  // with it, so later heartbeat answers show that the device list is different.
  void close_conn(int id) {
    Conn& c = conns_[id];
    if (c.fd < 0) return;
    close(c.fd);
    c.fd = -1;
    if (c.device >= 0 && devices_[c.device].conn == id) {
      devices_[c.device].conn = -1;
      ++epoch_;
    }
    c.device = -1;
    c.wbuf.clear();
    c.woff = 0;
    // The closed connection may have been the full target that senders were waiting for, and it
    // will have no later flush to wake them.
    resume_paused();
  }

  // Does one recv per event and handles every complete frame in the buffer. A frame that is cut
  // off stays at the front of rbuf until the next read completes it.
  void readable(int id) {
    Conn& c = conns_[id];
    const ssize_t n = recv(c.fd, c.rbuf.data() + c.rlen, c.rbuf.size() - c.rlen, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      close_conn(id);
      return;
    }
    if (n < 0) return;
    c.rlen += std::size_t(n);
    std::size_t at = 0;
    // `c` stays valid across the packet handlers because they never add to conns_. A new handler
    // must keep to that, or fetch the reference again.
    while (conns_[id].fd >= 0 && c.rlen - at >= 4) {
      const std::uint8_t* f = c.rbuf.data() + at;
      const std::size_t len = std::size_t(f[1]) << 16 | std::size_t(f[2]) << 8 | f[3];
      // Nothing in the stream marks where a frame begins, so after a bad prefix there is no way to
      // find the next one and the connection is closed.
      if (f[0] != 0 || len < kHeader || len > kMaxFrame) {
        close_conn(id);
        return;
      }
      if (c.rlen - at < 4 + len) break;
      packet(id, c.rbuf.data() + at + 4, len);
      at += 4 + len;
    }
    if (conns_[id].fd < 0) return;
    if (at > 0) {
      // What is left is always less than one whole frame, at most 65539 bytes, so the 1 MiB buffer
      // has room for the next recv. With no room recv would return 0, which reads as end of
      // stream.
      std::memmove(c.rbuf.data(), c.rbuf.data() + at, c.rlen - at);
      c.rlen -= at;
    }
  }

  // Queues one frame (header bytes then the packet) on a connection; it goes out with the
  // others queued while the current read is handled (one send per read, not one per packet).
  void transmit(int id, const std::uint8_t* packet, std::size_t len) {
    Conn& c = conns_[id];
    if (c.fd < 0) return;
    if (c.pending() + len > kHardCap) {
      ++counters_.dropped;
      return;
    }
    const std::uint8_t prefix[4] = {0, std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                                    std::uint8_t(len)};
    // Everything queued before has been sent, so the buffer starts again at the front instead of
    // growing behind the sent bytes.
    if (c.pending() == 0) {
      c.wbuf.clear();
      c.woff = 0;
    }
    c.wbuf.insert(c.wbuf.end(), prefix, prefix + 4);
    c.wbuf.insert(c.wbuf.end(), packet, packet + len);
    // The flag keeps an id in dirty_ once, however many frames are queued for it in a round.
    if (!c.dirty) {
      c.dirty = true;
      dirty_.push_back(id);
    }
  }

  void flush_dirty() {
    for (std::size_t i = 0; i < dirty_.size(); ++i) {
      const int id = dirty_[i];
      conns_[id].dirty = false;
      // A connection with EPOLLOUT armed has already found its socket full; the event will call
      // `flush` when there is room, and trying now would mostly cost a system call.
      if (conns_[id].fd >= 0 && !conns_[id].writing) flush(id);
    }
    dirty_.clear();
  }

  // Sends until the queue is empty or the socket takes no more. It may close the connection, so
  // callers have to look at fd again afterwards.
  void flush(int id) {
    Conn& c = conns_[id];
    while (c.pending() > 0) {
      const ssize_t n = send(c.fd, c.wbuf.data() + c.woff, c.pending(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        close_conn(id);
        return;
      }
      c.woff += std::size_t(n);
    }
    if (c.pending() == 0) {
      c.wbuf.clear();
      c.woff = 0;
      // EPOLLOUT is armed only while bytes are left. With level-triggered epoll an idle writable
      // socket would otherwise wake the loop without end.
      if (c.writing) {
        c.writing = false;
        rearm(id);
      }
    } else if (!c.writing) {
      c.writing = true;
      rearm(id);
    }
    // Sent bytes are cut off only once more than 8 MiB have piled up, because erasing moves all
    // the bytes behind them. Doing it after every partial send would copy a long queue again and
    // again.
    if (c.pending() > 0 && c.woff > (8u << 20)) {
      c.wbuf.erase(c.wbuf.begin(), c.wbuf.begin() + std::ptrdiff_t(c.woff));
      c.woff = 0;
    }
    if (c.pending() < kLowMark) resume_paused();
  }

  // Wakes every paused connection, because nothing records who waits for which target. A sender
  // whose target is still over the high mark is paused again in `relay` with its next packet.
  void resume_paused() {
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      if (c.fd >= 0 && c.paused) {
        c.paused = false;
        rearm(int(i));
      }
    }
  }

  void reply(int id, std::uint8_t protocol, std::uint8_t transport, std::uint32_t source,
             std::uint32_t destination, const std::vector<std::uint8_t>& payload) {
    // The TTL byte 0xFF stands for 15 of 15 hops. `frame` puts its own prefix in front, and
    // `transmit` adds one too, so the first four bytes are skipped below.
    const auto f =
        frame(0x02 | kFlagGateway, protocol, transport, 0xFF, source, destination, payload);
    transmit(id, f.data() + 4, f.size() - 4);
  }

  void packet(int id, std::uint8_t* p, std::size_t len) {
    const Head h = head_of(p);
    // More hops left than the packet started with cannot be right: 0x56 would be 6 of 5. A packet
    // with none left is refused as well.
    if (h.ttl < 1 || h.ttl > h.initial_ttl) {
      ++counters_.dropped;
      return;
    }
    // This test comes before the one for encryption, so peer packets sealed end to end are relayed
    // although the server itself handles no encrypted packets.
    if (!(h.flags & kFlagGateway)) {
      relay(id, h, p, len);
      return;
    }
    if (h.flags & kFlagEncrypt) {  // server encryption is not served
      ++counters_.encrypted_dropped;
      ++counters_.dropped;
      return;
    }
    const std::uint8_t* payload = p + kHeader;
    const std::size_t n = len - kHeader;
    Conn& c = conns_[id];
    // Before registration the client has no address of its own, so the answer just swaps the two
    // addresses it sent. Afterwards the registered address and the gateway are used, whatever the
    // header says.
    const std::uint32_t to_device = c.device >= 0 ? devices_[c.device].vip : h.source;
    const std::uint32_t from_server = c.device >= 0 ? gateway_ : h.destination;
    if (h.protocol == kService && h.transport == kHsReq) {
      handshake(id, h, payload, n);
    } else if (h.protocol == kService && h.transport == kRegReq) {
      registration(id, h, payload, n);
    } else if (h.protocol == kControl && h.transport == kAddrQuery) {
      std::vector<std::uint8_t> body(6);
      // The client's endpoint as this server sees it: four address bytes, then the port with its
      // high byte first, so port 5000 is 0x13 0x88. It is answered without registration.
      store_be32(body.data(), c.peer_ip);
      body[4] = std::uint8_t(c.peer_port >> 8);
      body[5] = std::uint8_t(c.peer_port);
      reply(id, kControl, kAddrReply, from_server, to_device, body);
    } else if (c.device < 0) {
      // The branches from here on read the device, so a connection that has not registered gets no
      // answer to them.
      ++counters_.dropped;
    } else if (h.protocol == kService && h.transport == kListQuery) {
      std::vector<std::uint8_t> body;
      pb_uint(body, 1, epoch_);
      device_infos(body, 2, c.device);
      reply(id, kService, kPushList, gateway_, to_device, body);
    } else if (h.protocol == kControl && h.transport == kHeartbeat && n >= 4) {
      // The first two payload bytes come back unchanged, so the sender can measure the round trip.
      // The epoch follows with its high byte first: 258 is sent as 01 02.
      std::vector<std::uint8_t> body = {payload[0], payload[1], std::uint8_t(epoch_ >> 8),
                                        std::uint8_t(epoch_)};
      reply(id, kControl, kHeartbeatAck, gateway_, to_device, body);
    }
    // Status reports and everything else need no answer.
  }

  // Answers with a version text and the client's own secret flag. If field 2 occurs more than
  // once, the last one counts, and a false flag is left out of the answer by pb_uint.
  void handshake(int id, const Head& h, const std::uint8_t* payload, std::size_t n) {
    std::vector<PbField> fields;
    if (!pb_fields(payload, n, fields)) {
      ++counters_.dropped;
      return;
    }
    bool secret = false;
    for (const auto& f : fields) {
      if (f.number == 2 && f.wire == 0) secret = f.value != 0;
    }
    // No public key: the client keeps its server encryption off.
    std::vector<std::uint8_t> body;
    pb_string(body, 1, "fast-relay-1");
    pb_uint(body, 2, secret ? 1 : 0);
    reply(id, kService, kHsResp, h.destination, h.source, body);
  }

  // Checks the token, finds or creates the device for the given id, ties it to this connection and
  // answers with its address, the network and the other devices. A refusal leaves the connection
  // open, so the client may try again.
  void registration(int id, const Head& h, const std::uint8_t* payload, std::size_t n) {
    std::vector<PbField> fields;
    if (!pb_fields(payload, n, fields)) {
      ++counters_.dropped;
      return;
    }
    std::string token, device_id, name;
    std::uint32_t wanted = 0;
    for (const auto& f : fields) {
      // `data` is null for fields that are not length-delimited; the zero length then gives an
      // empty text.
      const std::string text(reinterpret_cast<const char*>(f.data), f.data ? f.len : 0);
      if (f.number == 1 && f.wire == 2) token = text;
      if (f.number == 2 && f.wire == 2) device_id = text;
      if (f.number == 3 && f.wire == 2) name = text;
      if (f.number == 6 && f.wire == 5) wanted = std::uint32_t(f.value);
    }
    constexpr std::uint8_t kErrorProtocol = 2, kTokenError = 1, kAddressExhausted = 3;
    if (token != token_ || device_id.empty()) {
      reply(id, kErrorProtocol, kTokenError, h.destination, h.source, {});
      return;
    }
    int d = -1;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      // A known id keeps its address; the wanted one only matters for a new device.
      if (devices_[i].id == device_id) d = int(i);
    }
    if (d < 0) {
      const std::uint32_t vip = pick_address(wanted);
      if (vip == 0) {
        reply(id, kErrorProtocol, kAddressExhausted, h.destination, h.source, {});
        return;
      }
      devices_.push_back(Device{device_id, name, vip, -1});
      d = int(devices_.size()) - 1;
    }
    // Taken only after the push_back above, which may move devices_.
    Device& dev = devices_[d];
    // The newest connection wins. The older one stays open but has no device any more, so what it
    // sends to peers is dropped in `relay`.
    if (dev.conn >= 0 && dev.conn != id) conns_[dev.conn].device = -1;
    dev.conn = id;
    dev.name = name;
    conns_[id].device = d;
    ++epoch_;
    std::vector<std::uint8_t> body;
    pb_fixed32(body, 1, dev.vip);
    pb_fixed32(body, 2, gateway_);
    pb_fixed32(body, 3, netmask_);
    pb_uint(body, 4, epoch_);
    device_infos(body, 5, d);
    pb_fixed32(body, 6, conns_[id].peer_ip);
    pb_uint(body, 7, conns_[id].peer_port);
    reply(id, kService, kRegResp, h.destination, h.source, body);
  }

  // Grants the wanted address if it lies in the network and is free, otherwise the lowest free one
  // from network + 2. Offline devices still hold theirs. With a 24-bit mask and the gateway at .1,
  // the addresses .2 to .254 can be given out, 253 in all; 0 means that none is left.
  std::uint32_t pick_address(std::uint32_t wanted) const {
    auto taken = [&](std::uint32_t a) {
      for (const auto& d : devices_) {
        if (d.vip == a) return true;
      }
      return a == gateway_ || a == network_ || a == broadcast_;
    };
    if (wanted != 0 && (wanted & netmask_) == network_ && !taken(wanted)) return wanted;
    for (std::uint32_t a = network_ + 2; a < broadcast_; ++a) {
      if (!taken(a)) return a;
    }
    return 0;
  }

  // Every device but `except`, offline ones with status 1.
  void device_infos(std::vector<std::uint8_t>& out, int field, int except) const {
    // Each device is built as a message of its own first, because its length has to stand before
    // its bytes. An online device has status 0, which pb_uint leaves out.
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      if (int(i) == except) continue;
      std::vector<std::uint8_t> info;
      pb_string(info, 1, devices_[i].name);
      pb_fixed32(info, 2, devices_[i].vip);
      pb_uint(info, 3, devices_[i].conn >= 0 ? 0 : 1);
      pb_bytes(out, field, info.data(), info.size(), true);
    }
  }

  void relay(int id, const Head& h, std::uint8_t* p, std::size_t len) {
    const int d = conns_[id].device;
    // A device may send only under its own address. One hop left is not enough, since the relay
    // uses that hop up.
    if (d < 0 || devices_[d].vip != h.source || h.ttl <= 1) {
      ++counters_.dropped;
      return;
    }
    // Changes the packet in place in the sender's read buffer and leaves the initial TTL in the
    // high half alone: 0x66 becomes 0x65.
    p[3] = std::uint8_t((p[3] & 0xF0) | (h.ttl - 1));
    int target = -1;
    for (const auto& dev : devices_) {
      // An offline device gives -1, the same as an address nobody has, and both are dropped below.
      // Nothing is stored for a device until it returns.
      if (dev.vip == h.destination) target = dev.conn;
    }
    if (target < 0 || target == id) {
      ++counters_.dropped;
      return;
    }
    transmit(target, p, len);
    ++counters_.relayed;
    counters_.relayed_bytes += len;
    // The target is then either waiting in dirty_ or armed for EPOLLOUT, so a flush or a close is
    // still to come that can wake this sender. Pausing without such a pending event could stop it
    // for good.
    if (conns_[target].fd >= 0 && conns_[target].pending() > kHighMark && !conns_[id].paused) {
      conns_[id].paused = true;
      ++counters_.paused;
      rearm(id);
    }
  }

  std::string token_;
  std::uint32_t gateway_, netmask_, network_, broadcast_;
  // Changes with every registration and when a registered connection closes. It wraps from 65535
  // to 0, so it can be compared for being different but not for being newer.
  std::uint16_t epoch_ = 0;
  int listener_ = -1, ep_ = -1;
  IdVector<Conn> conns_;
  IdVector<Device> devices_;
  std::vector<int> dirty_;
  Counters counters_;
};

// ------------------------------------------------------------------ clients (load and check)

class Client {
 public:
  // Connects with a blocking socket and runs the handshake and the registration, so a finished
  // object has an address. Any failure on the way ends the process.
  Client(const sockaddr_in& server, const std::string& token, const std::string& device_id) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die("socket");
    // Limits each recv to two seconds. read_packet then reports a missing packet as empty, and the
    // receiver in `load` can end when packets were lost.
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
      die("connect");
    }
    set_nodelay(fd_);
    std::vector<std::uint8_t> hs;
    pb_string(hs, 1, "1.2.16");
    // The client has no address yet; 2 and 1 only fill the source and destination, which the
    // server sends back swapped.
    send_all(frame(0x42, kService, kHsReq, 0xFF, 2, 1, hs));
    expect(kService, kHsResp);
    std::vector<std::uint8_t> reg;
    pb_string(reg, 1, token);
    pb_string(reg, 2, device_id);
    pb_string(reg, 3, device_id);
    pb_string(reg, 5, "1.2.16");
    send_all(frame(0x42, kService, kRegReq, 0xFF, 2, 1, reg));
    const auto resp = expect(kService, kRegResp);
    std::vector<PbField> fields;
    if (!pb_fields(resp.data() + kHeader, resp.size() - kHeader, fields)) fail("bad response");
    for (const auto& f : fields) {
      if (f.number == 1 && f.wire == 5) vip_ = std::uint32_t(f.value);
    }
    // A zero address is not written by pb_fixed32, so a missing field and a zero one look the same
    // here.
    if (vip_ == 0) fail("registration gave no address");
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  // The object owns its socket; a copy would close the same descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::uint32_t vip() const { return vip_; }
  int fd() const { return fd_; }

  // Repeats partial writes until all is sent. When the relay pauses this connection, its socket
  // buffers fill up and the call blocks, which is how backpressure reaches the load client.
  void send_all(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) die("send");
      at += std::size_t(n);
    }
  }
  // One packet (without its frame header); empty on time-out or end of stream.
  std::vector<std::uint8_t> read_packet() {
    std::uint8_t prefix[4];
    if (!read_exact(prefix, 4)) return {};
    const std::size_t len = std::size_t(prefix[1]) << 16 | std::size_t(prefix[2]) << 8 | prefix[3];
    std::vector<std::uint8_t> p(len);
    if (!read_exact(p.data(), len)) return {};
    return p;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "fast_relay: %s\n", what);
    std::exit(1);
  }
  // Also false on a time-out in the middle. The bytes read so far are then lost and the stream is
  // out of step, so the client should not read on.
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= std::size_t(r);
    }
    return true;
  }
  // Skips packets of other kinds, but gives up after 16 so that a stream of wrong answers cannot
  // keep it waiting forever.
  std::vector<std::uint8_t> expect(std::uint8_t protocol, std::uint8_t transport) {
    for (int i = 0; i < 16; ++i) {
      auto p = read_packet();
      if (p.size() < kHeader) fail("no answer from the server");
      if (p[1] == protocol && p[2] == transport) return p;
    }
    fail("unexpected answers from the server");
  }

  int fd_ = -1;
  std::uint32_t vip_ = 0;
};

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// `size` includes the 12-byte header and must not be smaller. The payload starts with the sequence
// number, and the bytes after it follow from position and number: with seq 1, byte 4 is 4 * 7 + 1
// = 29.
std::vector<std::uint8_t> data_frame(std::uint32_t source, std::uint32_t destination,
                                     std::uint8_t ttl, std::size_t size, std::uint32_t seq) {
  std::vector<std::uint8_t> payload(size - kHeader);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 7 + seq);
  if (payload.size() >= 4) store_be32(payload.data(), seq);
  return frame(0x02, kIpTurn, kIpv4Data, ttl, source, destination, payload);
}

int load(const sockaddr_in& server, const std::string& token, double seconds, std::size_t size) {
  // 16 bytes are the header plus the sequence number; the upper end is the largest frame the
  // server accepts.
  if (size < kHeader + 4 || size > kMaxFrame) {
    std::fprintf(stderr, "fast_relay: --size must lie in 16..65536\n");
    return 2;
  }
  Client a(server, token, "load-a");
  Client b(server, token, "load-b");
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> sent{0};
  std::uint64_t received = 0, bad = 0;
  double first = 0, last = 0;
  // Reads on a thread of its own. If sending and receiving took turns, the sender could block on a
  // full relay while nobody emptied the other end.
  std::thread receiver([&] {
    std::vector<std::uint8_t> buf(1u << 20);
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = recv(b.fd(), buf.data() + have, buf.size() - have, 0);
      if (n <= 0) break;
      have += std::size_t(n);
      std::size_t at = 0;
      while (have - at >= 4) {
        const std::uint8_t* f = buf.data() + at;
        const std::size_t len = std::size_t(f[1]) << 16 | std::size_t(f[2]) << 8 | f[3];
        if (have - at < 4 + len) break;
        const Head h = head_of(f + 4);
        if (h.protocol == kIpTurn) {
          // Sent with 0x66, so six hops minus the one used by the relay leave five.
          if (len != size || h.ttl != 5 || h.source != a.vip()) ++bad;
          if (received == 0) first = now_s();
          ++received;
          last = now_s();
        }
        at += 4 + len;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
      // `done` is read first: it is set after the last addition to `sent`, so the total is final
      // once it is true. Before that `sent` may lag behind, because it grows only after a batch is
      // written.
      if (done && received >= sent) break;
    }
  });
  // Frames in batches of 64 per write, as a busy sender would.
  std::vector<std::uint8_t> batch;
  // The same 64 frames are written again and again, so the numbers repeat from 0 to 63 and the
  // receiver does not check them. At the default size one write is 64 * 1404 = 89856 bytes.
  for (int i = 0; i < 64; ++i) {
    const auto f = data_frame(a.vip(), b.vip(), 0x66, size, std::uint32_t(i));
    batch.insert(batch.end(), f.begin(), f.end());
  }
  const double start = now_s();
  while (now_s() - start < seconds) {
    a.send_all(batch);
    sent += 64;
  }
  done = true;
  // The receiver leaves once everything arrived, or by its read time-out.
  receiver.join();
  // Measured between the first and the last arrival, so the start-up is left out. With fewer than
  // two arrivals the tiny span avoids a division by zero.
  const double span = last > first ? last - first : 1e-9;
  const double gbit = double(received) * double(size) * 8 / span / 1e9;
  std::printf(
      "{\"size\": %zu, \"sent\": %llu, \"received\": %llu, \"bad\": %llu, \"seconds\": %.3f, "
      "\"packets_per_s\": %.0f, \"gbit_per_s\": %.3f}\n",
      size, static_cast<unsigned long long>(sent.load()), static_cast<unsigned long long>(received),
      static_cast<unsigned long long>(bad), span, double(received) / span, gbit);
  return bad == 0 && received == sent ? 0 : 1;
}

int check(const sockaddr_in& server, const std::string& token) {
  Client a(server, token, "check-a");
  Client b(server, token, "check-b");
  int failures = 0;
  // Counts a failure and goes on, so one run shows everything that is wrong.
  auto expect_true = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "check failed: %s\n", what);
      ++failures;
    }
  };
  constexpr std::uint32_t kCount = 200;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // The sizes run from 100 to 299 bytes, so frame boundaries fall at changing places in the
    // server's reads.
    a.send_all(data_frame(a.vip(), b.vip(), 0x66, 100 + i, i));
  }
  // One hop left: dropped. A forged source: dropped. Then a marker that must arrive.
  a.send_all(data_frame(a.vip(), b.vip(), 0x61, 64, 9999));
  a.send_all(data_frame(b.vip(), b.vip(), 0x66, 64, 9998));
  // The marker makes the two drops visible without waiting for a time-out: TCP keeps the order, so
  // a wrongly relayed 9999 or 9998 would be read in its place.
  a.send_all(data_frame(a.vip(), b.vip(), 0x66, 64, 7777));
  // What the receivers got relayed, for comparing with the server's counters.
  std::uint64_t relayed = 0, relayed_bytes = 0;
  // 201 reads: the numbered packets 0 to 199, then the marker at i == 200.
  for (std::uint32_t i = 0; i <= kCount; ++i) {
    const auto p = b.read_packet();
    if (p.size() < kHeader + 4) {
      expect_true(false, "a relayed packet is missing");
      break;
    }
    ++relayed;
    relayed_bytes += p.size();
    const Head h = head_of(p.data());
    const std::uint32_t seq = load_be32(p.data() + kHeader);
    const auto want =
        data_frame(a.vip(), b.vip(), 0x65, i < kCount ? 100 + i : 64, i < kCount ? i : 7777);
    expect_true(h.protocol == kIpTurn && h.transport == kIpv4Data, "protocol kept");
    expect_true(p[3] == 0x65, "TTL byte 0x66 arrives as 0x65");
    expect_true(seq == (i < kCount ? i : 7777u), "packets arrive in order; drops not relayed");
    // `want` is a whole frame, while read_packet returns the packet without its prefix, so the
    // first four bytes are left out.
    expect_true(std::vector<std::uint8_t>(want.begin() + 4, want.end()) == p,
                "packet arrives byte for byte");
  }
  // The punch negotiation and the peers' heartbeats to each other are peer packets like IP
  // data: relayed as they are (sealed with the peer cipher, opaque here) with the TTL
  // decremented, never answered by the server itself.
  struct PeerPacket {
    Client* from;
    Client* to;
    std::uint8_t protocol, transport, ttl;
    const char* what;
  };
  const PeerPacket peer_packets[] = {
      {&a, &b, kOtherTurn, kPunchInfoRelay, 0xFF, "punch info a -> b relayed as it is"},
      {&b, &a, kOtherTurn, kPunchInfoRelay, 0xFF, "punch reply b -> a relayed as it is"},
      {&b, &a, kControl, kHeartbeat, 0x55, "peer heartbeat b -> a relayed as it is"},
  };
  for (const PeerPacket& pp : peer_packets) {
    std::vector<std::uint8_t> payload(48);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 13 + pp.ttl);
    // Encrypted but without the gateway flag, as sealed peer traffic looks. The payload need not
    // be really sealed, since the relay does not open it.
    const auto sent = frame(0x02 | kFlagEncrypt, pp.protocol, pp.transport, pp.ttl, pp.from->vip(),
                            pp.to->vip(), payload);
    pp.from->send_all(sent);
    std::vector<std::uint8_t> want(sent.begin() + 4, sent.end());
    // Subtracting from the whole byte only touches the hops left, as that half is not zero here:
    // 0xFF becomes 0xFE and 0x55 becomes 0x54.
    want[3] = std::uint8_t(pp.ttl - 1);
    const auto got = pp.to->read_packet();
    expect_true(got == want, pp.what);
    if (!got.empty()) {
      ++relayed;
      relayed_bytes += got.size();
    }
  }
  // A heartbeat to the server is answered with its time echoed.
  a.send_all(frame(0x42, kControl, kHeartbeat, 0x55, a.vip(), 1, {0x12, 0x34, 0, 0}));
  bool acked = false;
  // Other packets may arrive before the answer, so up to eight are looked at.
  for (int i = 0; i < 8 && !acked; ++i) {
    const auto p = a.read_packet();
    if (p.size() < kHeader + 4) break;
    acked = p[1] == kControl && p[2] == kHeartbeatAck && p[12] == 0x12 && p[13] == 0x34;
  }
  expect_true(acked, "heartbeat answered");
  std::printf("%s\n", failures == 0 ? "check passed" : "check FAILED");
  std::printf("{\"relayed\": %llu, \"relayed_bytes\": %llu}\n",
              static_cast<unsigned long long>(relayed),
              static_cast<unsigned long long>(relayed_bytes));
  return failures == 0 ? 0 : 1;
}

std::optional<std::string> arg(int argc, char** argv, const char* name) {
  // Starts behind the mode word and needs a value after the name, so an option at the very end
  // counts as not given. The first match wins.
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::string(argv[i + 1]);
  }
  return std::nullopt;
}

int usage() {
  std::fprintf(stderr,
               "usage: fast_relay serve --listen IP:PORT --token T --gateway IP --netmask IP "
               "[--lifetime S]\n"
               "       fast_relay load --server IP:PORT --token T [--seconds S] [--size N]\n"
               "       fast_relay check --server IP:PORT --token T\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // The sockets are written with MSG_NOSIGNAL; this also covers stdout, whose reader may have gone
  // away before the last line is printed.
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argv[1];
  const auto token = arg(argc, argv, "--token");
  if (!token) return usage();
  if (mode == "serve") {
    const auto listen_at = parse_endpoint(arg(argc, argv, "--listen").value_or(""));
    const auto gateway = parse_ip(arg(argc, argv, "--gateway").value_or(""));
    const auto netmask = parse_ip(arg(argc, argv, "--netmask").value_or(""));
    if (!listen_at || !gateway || !netmask) return usage();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    struct sigaction report {};
    report.sa_handler = on_report;
    sigaction(SIGUSR1, &report, nullptr);
    const int lifetime = std::atoi(arg(argc, argv, "--lifetime").value_or("3600").c_str());
    // A lifetime that is zero, negative or not a number falls back to an hour instead of ending
    // the server at once.
    return Server(*token, *gateway, *netmask).run(*listen_at, lifetime > 0 ? lifetime : 3600);
  }
  const auto server = parse_endpoint(arg(argc, argv, "--server").value_or(""));
  if (!server) return usage();
  if (mode == "load") {
    const double seconds = std::atof(arg(argc, argv, "--seconds").value_or("3").c_str());
    const long size = std::atol(arg(argc, argv, "--size").value_or("1400").c_str());
    // A size that is not positive becomes 0, which `load` refuses with its message about the
    // range, while bad seconds fall back to 3.
    return load(*server, *token, seconds > 0 ? seconds : 3, size > 0 ? std::size_t(size) : 0);
  }
  if (mode == "check") return check(*server, *token);
  return usage();
}
