/*
 * Creates and configures a Linux TUN interface, moves IPv4 packets through its descriptor, and
 * adds routes by running the ip program. TunDevice::create opens the device, settles the offloads,
 * sets address, netmask and MTU, and brings the interface up last. The offload result fixes the
 * path for the device's whole life: with header_ set, a virtio-net header travels before each
 * packet, and read and write go through read_offloaded and write_segmented; without it they use
 * plain calls. Transfers wait through shutdown_, and reads drop whatever is not a whole IPv4
 * packet.
 */
#include "platform/linux/tun_device.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "packet/coalesce.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

namespace lyr::platform {

namespace {

const log::Logger kLog("lyr::platform::linux::tun_device");

using tun_tap_device::ShutdownEvent;

// UDP segmentation offload (kernel 6.2); older headers lack the names.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

// struct virtio_net_hdr of <linux/virtio_net.h>, which C++ cannot include (a member is named
// "class"): the kernel's ABI, 10 bytes before every packet.
struct virtio_net_hdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  // Counted from the start of the packet, while csum_offset is counted from csum_start to the
  // checksum field itself.
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
constexpr std::uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_UDP_L4 = 5;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

constexpr std::size_t kHeaderLen = sizeof(virtio_net_hdr);
static_assert(kHeaderLen == 10);

// The header's 16-bit fields are little-endian (TUNSETVNETLE; the default on this kind of host).
std::uint16_t from_le(std::uint16_t v) {
  // Swapping bytes is its own inverse, so the same function serves both directions.
  return std::endian::native == std::endian::little ? v
                                                    : static_cast<std::uint16_t>(v << 8 | v >> 8);
}
// Keeps only the low 16 bits, so the value must be at most 65535.
std::uint16_t to_le(std::size_t v) {
  return from_le(static_cast<std::uint16_t>(v));
}

// header says that each packet carries the virtio-net header, segmentation that the kernel
// accepted large segmented packets. Segmentation never comes without the header.
struct Offloads {
  bool header = false;
  bool segmentation = false;
};

// Asks for the checksum offload with TSO and USO, then without USO (older kernels), then for
// nothing: the header stays, every packet then comes and goes alone.
Offloads set_offloads(int fd, const std::string& name) {
  int little_endian = 1;
  // A refusal matters only on a big-endian host; on a little-endian one the fields already have
  // the right order by default.
  if (::ioctl(fd, TUNSETVNETLE, &little_endian) != 0 &&
      std::endian::native != std::endian::little) {
    kLog.info("{}: no little-endian virtio-net header ({}), one packet per call", name,
              std::strerror(errno));
    return {};
  }
  constexpr unsigned kWithUso = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_USO4 | TUN_F_USO6;
  constexpr unsigned kTsoOnly = TUN_F_CSUM | TUN_F_TSO4;
  for (const unsigned flags : {kWithUso, kTsoOnly}) {
    if (::ioctl(fd, TUNSETOFFLOAD, flags) == 0) {
      kLog.debug("{}: offloads {:#x}", name, flags);
      return {true, true};
    }
  }
  kLog.info("{}: the kernel refuses segmentation offloads ({}), one packet per call", name,
            std::strerror(errno));
  (void)::ioctl(fd, TUNSETOFFLOAD, 0u);
  // The device was opened with IFF_VNET_HDR, so reads and writes must still carry the header even
  // though no offload is on.
  return {true, false};
}

ifreq request_for(const std::string& name) {
  ifreq ifr{};
  // Copies at most IFNAMSIZ - 1 bytes into a zeroed field, so the name always stays terminated. An
  // empty name leaves the choice to the kernel.
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
  return ifr;
}

Status interface_ioctl(int sock, unsigned long request, ifreq& ifr, const char* what) {
  if (::ioctl(sock, request, &ifr) != 0) return Error::from_errno(errno, what);
  return ok();
}

// Serves both the address and the netmask: their fields share one union in ifreq, so writing
// ifr_addr fills either, and only the request number differs.
Status set_ipv4(int sock, const std::string& name, unsigned long request, Ipv4Addr value,
                const char* what) {
  ifreq ifr = request_for(name);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(value.to_u32());
  static_assert(sizeof sin <= sizeof ifr.ifr_addr);
  std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
  return interface_ioctl(sock, request, ifr, what);
}

Status set_mtu(int sock, const std::string& name, int mtu) {
  ifreq ifr = request_for(name);
  ifr.ifr_mtu = mtu;
  return interface_ioctl(sock, SIOCSIFMTU, ifr, "SIOCSIFMTU");
}

Status bring_up(int sock, const std::string& name) {
  ifreq ifr = request_for(name);
  // SIOCSIFFLAGS replaces the whole set of flags, so the current ones are read first and the new
  // bits added to them.
  LYR_TRY(interface_ioctl(sock, SIOCGIFFLAGS, ifr, "SIOCGIFFLAGS"));
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  return interface_ioctl(sock, SIOCSIFFLAGS, ifr, "SIOCSIFFLAGS");
}

// The kernel sends IPv6 router solicitations into a new device; the engine carries IPv4 only.
// Best effort: read() drops whatever is not IPv4 anyway.
void disable_ipv6(const std::string& name) {
  const std::string path = fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", name);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd || ::write(fd.get(), "1", 1) != 1) {
    kLog.debug("IPv6 stays on for {}: {}", name, std::strerror(errno));
  }
}

// Not IPv4, or cut short because it did not fit the buffer (the TUN driver returns what fit).
bool is_whole_ipv4(std::span<const std::uint8_t> packet) {
  if (packet.empty() || (packet[0] >> 4) != 4) return false;
  if (packet.size() < 4) return true;  // malformed, but whole: the engine decides
  // Bytes 2 and 3 hold the total length, high byte first: 0x05 and 0xDC give 1500. If only 1400
  // bytes were read, 1500 > 1400 marks the packet as cut. Bytes beyond the total length are
  // accepted.
  const std::size_t total = (std::size_t{packet[2]} << 8) | packet[3];
  return total <= packet.size();
}

const std::vector<std::string>& ip_program_candidates() {
  static const std::vector<std::string> paths = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip",
                                                 "/bin/ip"};
  return paths;
}

std::string find_ip_program() {
  for (const auto& p : ip_program_candidates()) {
    // The first executable candidate wins; PATH is not consulted.
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return ip_program_candidates().front();  // fails to start, with the reason
}

}  // namespace

Result<std::unique_ptr<TunDevice>> TunDevice::create(const TunConfig& config) {
  // request_for would silently shorten a longer name, so it is refused here. No name at all is
  // allowed and lets the kernel pick one, but an explicitly empty name is an error.
  if (config.name && (config.name->empty() || config.name->size() >= IFNAMSIZ)) {
    return Error(
        fmt::format("tun device name {:?} must have 1 to {} bytes", *config.name, IFNAMSIZ - 1),
        ErrorKind::InvalidInput);
  }
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Error::from_errno(errno, "open /dev/net/tun");
  ifreq ifr = request_for(config.name.value_or(""));
  // IFF_NO_PI leaves out the four bytes of packet information the kernel would otherwise put
  // before every packet, so a plain read starts at the IP header.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (config.offload) ifr.ifr_flags |= IFF_VNET_HDR;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return Error::from_errno(errno, "TUNSETIFF");
  // The kernel may have picked or completed the name ("tun%d").
  std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
  Offloads offloads;
  if (config.offload) {
    offloads = set_offloads(fd.get(), name);
    if (!offloads.header) {
      // The header cannot be taken back: start again without it.
      fd = UniqueFd();
      TunConfig plain = config;
      plain.offload = false;
      return create(plain);
    }
  }

  // Interface ioctls go to an ordinary socket, not to the TUN descriptor. It carries no traffic
  // and closes when this function returns.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Error::from_errno(errno, "socket");
  // The address goes before the netmask: the mask belongs to an address, and assigning an address
  // gives it a default mask. On a failure here or below, the early return closes fd and the
  // half-configured device disappears with it.
  LYR_TRY(set_ipv4(sock.get(), name, SIOCSIFADDR, config.address, "SIOCSIFADDR")
              .context(fmt::format("set address {} on {}", config.address, name)));
  LYR_TRY(set_ipv4(sock.get(), name, SIOCSIFNETMASK, config.netmask, "SIOCSIFNETMASK")
              .context(fmt::format("set netmask {} on {}", config.netmask, name)));
  LYR_TRY(set_mtu(sock.get(), name, config.mtu)
              .context(fmt::format("set MTU {} on {}", config.mtu, name)));
  // Done before bring_up, so that IPv6 is already off when the interface starts to work.
  disable_ipv6(name);
  LYR_TRY(bring_up(sock.get(), name).context(fmt::format("bring up {}", name)));

  LYR_TRY_ASSIGN(auto shutdown, ShutdownEvent::new_());
  kLog.debug("created {} with {}/{} mtu {}", name, config.address, config.netmask, config.mtu);
  return std::unique_ptr<TunDevice>(new TunDevice(
      std::move(name), std::move(fd), std::move(shutdown), offloads.header, offloads.segmentation));
}

Result<std::size_t> TunDevice::read(std::span<std::uint8_t> buffer) {
  // No packet could pass is_whole_ipv4 in an empty buffer, so the loops below would discard
  // traffic without end.
  if (buffer.empty()) return Error("tun read buffer is empty", ErrorKind::InvalidInput);
  if (header_) {
    for (;;) {
      LYR_TRY_ASSIGN(const tun_tap_device::OffloadedRead r, read_offloaded(buffer));
      // The caller expects one ordinary packet, so a segmented one is dropped here; callers that
      // can split it use read_offloaded.
      if (r.segmentation.kind != packet::SegmentKind::None) continue;
      // The kernel may leave a transport checksum unfinished. It is completed in place, and the
      // packet is dropped if that fails.
      if (r.partial &&
          !packet::complete_checksum(buffer.first(r.len), r.partial->start, r.partial->offset)) {
        continue;
      }
      return r.len;
    }
  }
  for (;;) {
    LYR_TRY_ASSIGN(
        const std::size_t n,
        shutdown_.retry_io(fd_.get(), POLLIN, ShutdownEvent::Order::WaitFirst, "tun device read",
                           [&] { return ::read(fd_.get(), buffer.data(), buffer.size()); }));
    if (is_whole_ipv4(buffer.first(n))) return n;
  }
}

Result<tun_tap_device::OffloadedRead> TunDevice::read_offloaded(std::span<std::uint8_t> buffer) {
  if (!header_) return Device::read_offloaded(buffer);
  if (buffer.empty()) return Error("tun read buffer is empty", ErrorKind::InvalidInput);
  for (;;) {
    virtio_net_hdr header{};
    // One readv splits the data: the first 10 bytes land in header and the packet starts at
    // buffer[0], with no copying afterwards.
    std::array<iovec, 2> parts{{{&header, kHeaderLen}, {buffer.data(), buffer.size()}}};
    LYR_TRY_ASSIGN(
        const std::size_t n,
        shutdown_.retry_io(fd_.get(), POLLIN, ShutdownEvent::Order::WaitFirst, "tun device read",
                           [&] { return ::readv(fd_.get(), parts.data(), 2); }));
    // Nothing beyond the header means there is no packet, and the subtraction below relies on n
    // being larger.
    if (n <= kHeaderLen) continue;
    const std::size_t len = n - kHeaderLen;
    if (!is_whole_ipv4(buffer.first(len))) continue;
    const std::uint16_t segment_size = from_le(header.gso_size);
    // The ECN bit can accompany a TCP type, so it is masked off first: 0x81 becomes 1,
    // VIRTIO_NET_HDR_GSO_TCPV4.
    switch (header.gso_type & ~VIRTIO_NET_HDR_GSO_ECN & 0xFF) {
      case VIRTIO_NET_HDR_GSO_NONE:
        if ((header.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) == 0) {
          return tun_tap_device::OffloadedRead{len, {}, std::nullopt};
        }
        return tun_tap_device::OffloadedRead{
            len,
            {},
            tun_tap_device::OffloadedRead::Partial{from_le(header.csum_start),
                                                   from_le(header.csum_offset)}};
      case VIRTIO_NET_HDR_GSO_TCPV4:
        return tun_tap_device::OffloadedRead{
            len, {packet::SegmentKind::TcpV4, segment_size}, std::nullopt};
      case VIRTIO_NET_HDR_GSO_UDP_L4:
        return tun_tap_device::OffloadedRead{
            len, {packet::SegmentKind::UdpV4, segment_size}, std::nullopt};
      default:
        continue;  // IPv6 or the old UDP fragmentation: never asked for
    }
  }
}

Result<std::size_t> TunDevice::write(std::span<const std::uint8_t> packet) {
  if (header_) {
    // A plain packet is a single piece with no segmentation, so it goes out behind an all-zero
    // header.
    const std::span<const std::uint8_t> one[1] = {packet};
    return write_segmented(one, {});
  }
  return shutdown_.retry_io(fd_.get(), POLLOUT, ShutdownEvent::Order::TryFirst, "tun device write",
                            [&] { return ::write(fd_.get(), packet.data(), packet.size()); });
}

Result<std::size_t> TunDevice::write_segmented(
    std::span<const std::span<const std::uint8_t>> pieces, packet::Segmentation segmentation) {
  if (!header_) return Device::write_segmented(pieces, segmentation);
  // The upper limit also protects the fixed parts array below, which has room for kMaxPieces
  // entries and the header.
  if (pieces.empty() || pieces.size() > packet::Coalescer::kMaxPieces) {
    return Error("tun device write: pieces", ErrorKind::InvalidInput);
  }
  virtio_net_hdr header{};
  if (segmentation.kind != packet::SegmentKind::None) {
    // The IP and transport headers are read from the first piece alone, so it must hold them
    // contiguously; later pieces are passed on unexamined.
    const std::span<const std::uint8_t> first = pieces.front();
    if (!segmentation_)
      return Error("tun device takes no segmented writes", ErrorKind::Unsupported);
    if (first.size() < 20) return Error("tun device write: header", ErrorKind::InvalidInput);
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t ip_len = std::size_t{first[0] & 0x0Fu} * 4;
    const bool tcp = segmentation.kind == packet::SegmentKind::TcpV4;
    if (tcp && first.size() < ip_len + 20) {
      return Error("tun device write: header", ErrorKind::InvalidInput);
    }
    // For TCP, the high four bits of byte 12 count 32-bit words: 0x80 / 16 * 4 = 32 bytes with
    // options. A UDP header is always 8 bytes.
    const std::size_t transport_len = tcp ? std::size_t{first[ip_len + 12]} / 16 * 4 : 8;
    header.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    header.gso_type = tcp ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_UDP_L4;
    // With a 20-byte IP header and a 32-byte TCP header this is 52: the bytes the kernel repeats
    // in front of every segment it cuts.
    header.hdr_len = to_le(ip_len + transport_len);
    header.gso_size = to_le(segmentation.segment_size);
    header.csum_start = to_le(ip_len);
    // Where the checksum field lies inside the transport header: byte 16 for TCP, byte 6 for UDP.
    header.csum_offset = to_le(tcp ? 16 : 6);
  }
  std::array<iovec, 1 + packet::Coalescer::kMaxPieces> parts{};
  parts[0] = {&header, kHeaderLen};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // writev does not write through its buffers.
    parts[i + 1] = {const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
  }
  const auto count = static_cast<int>(pieces.size() + 1);
  LYR_TRY_ASSIGN(
      const std::size_t n,
      shutdown_.retry_io(fd_.get(), POLLOUT, ShutdownEvent::Order::TryFirst, "tun device write",
                         [&] { return ::writev(fd_.get(), parts.data(), count); }));
  // The count from writev includes the header: 1410 written means 1400 bytes of packet. The
  // comparison keeps a short write from wrapping below zero.
  return n > kHeaderLen ? n - kHeaderLen : 0;
}

namespace detail {

std::optional<int> prefix_length(Ipv4Addr mask) {
  const std::uint32_t host_bits = ~mask.to_u32();
  if ((host_bits & (host_bits + 1)) != 0) return std::nullopt;  // ones after a zero
  int prefix = 32;
  for (std::uint32_t h = host_bits; h != 0; h >>= 1) --prefix;
  return prefix;
}

Status add_route_with(const std::string& ip_program, std::string_view interface_name,
                      Ipv4Addr destination, Ipv4Addr mask) {
  const auto prefix = prefix_length(mask);
  if (!prefix) {
    return Error(fmt::format("route mask {} is not a contiguous prefix", mask),
                 ErrorKind::InvalidInput);
  }
  const Ipv4Addr network(destination.to_u32() & mask.to_u32());
  const std::vector<std::string> argv = {ip_program, "route",
                                         "add",      fmt::format("{}/{}", network, *prefix),
                                         "dev",      std::string(interface_name)};
  const std::string text = fmt::format("ip {}", fmt::join(argv.begin() + 1, argv.end(), " "));
  std::fputs(fmt::format("exe cmd: {}\n", text).c_str(), stdout);
  // Flushed so that the line is out before the command runs, even when stdout is buffered.
  std::fflush(stdout);

  auto output = run_process(argv);
  if (!output) return std::move(output).error().context("sh exec error!");
  if (output->success()) return ok();
  // The program ran but reported failure, as it does when the route already exists; the text
  // carries its status and both outputs.
  return Error(fmt::format("cmd={},out=Output {{ status: {}, stdout: {:?}, stderr: {:?} }}", text,
                           output->status_text(), output->stdout_text, output->stderr_text));
}

}  // namespace detail

Status add_route(std::string_view interface_name, Ipv4Addr destination, Ipv4Addr mask) {
  return detail::add_route_with(find_ip_program(), interface_name, destination, mask);
}

}  // namespace lyr::platform
