#pragma once
// The Linux TUN device: an IPv4 point-to-point interface whose packets the engine reads and
// writes bare (no packet-information prefix), and the routes through it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tun_tap_device/device.hpp"
#include "tun_tap_device/shutdown_event.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace lyr::platform {

struct TunConfig {
  Ipv4Addr address;
  Ipv4Addr netmask;
  std::optional<std::string> name;  // wanted interface name; the kernel picks "tunN" without
  std::uint16_t mtu = 1420;
  // Read and write with the virtio-net header and the kernel's offloads: large TCP (TSO) and UDP
  // (USO) packets whole, checksums left partial, joined TCP segments taken in one write. What
  // the kernel refuses is left off: without TSO every read and write is one packet again.
  bool offload = false;
};

class TunDevice final : public tun_tap_device::Device {
 public:
  // Creates the device, sets address, netmask and MTU, turns IPv6 off on it and brings it up.
  // Needs CAP_NET_ADMIN. The device disappears when this object is destroyed.
  static Result<std::unique_ptr<TunDevice>> create(const TunConfig& config);

  const std::string& name() const override { return name_; }
  // Only IPv4 packets come out: anything else the kernel sends through the device (IPv6 router
  // solicitations, for one) and packets longer than `buffer` are dropped here.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // With the header on, a large packet read whole is dropped here: read_offloaded hands it over.
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override;
  Status shutdown() override { return shutdown_.trigger(); }

  Result<tun_tap_device::OffloadedRead> read_offloaded(std::span<std::uint8_t> buffer) override;
  bool takes_segmented() const override { return segmentation_; }
  Result<std::size_t> write_segmented(std::span<const std::span<const std::uint8_t>> pieces,
                                      packet::Segmentation segmentation) override;

  // What the kernel took of the offloads asked for: the header, and TSO with it.
  bool has_header() const { return header_; }
  bool offloads_segmentation() const { return segmentation_; }

 private:
  TunDevice(std::string name, UniqueFd fd, tun_tap_device::ShutdownEvent shutdown, bool header,
            bool segmentation)
      : name_(std::move(name)),
        fd_(std::move(fd)),
        shutdown_(std::move(shutdown)),
        header_(header),
        segmentation_(segmentation) {}

  std::string name_;
  UniqueFd fd_;  // non-blocking
  tun_tap_device::ShutdownEvent shutdown_;
  const bool header_;        // every read and write starts with the virtio-net header
  const bool segmentation_;  // large TCP/UDP packets come whole and go joined
};

// Adds a route to destination/mask through the interface with `ip route add`. The destination
// is masked first; a mask that is not a contiguous prefix is refused. Prints "exe cmd: ..." to
// standard output before running the command.
Status add_route(std::string_view interface_name, Ipv4Addr destination, Ipv4Addr mask);

namespace detail {
// add_route with the `ip` program given, so that failures to start it can be tested.
Status add_route_with(const std::string& ip_program, std::string_view interface_name,
                      Ipv4Addr destination, Ipv4Addr mask);
// The prefix length of a contiguous mask, none for any other mask.
std::optional<int> prefix_length(Ipv4Addr mask);
}  // namespace detail

}  // namespace lyr::platform
