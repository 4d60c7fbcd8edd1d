#pragma once
// A device over one end of a SOCK_SEQPACKET socketpair: each message is one packet. Tests hold
// the other end to feed packets to the engine and to read what it writes, without root. Packets
// pass unchanged in both directions; the test decides what it feeds.

#include <memory>
#include <string>

#include "tun_tap_device/device.hpp"
#include "tun_tap_device/shutdown_event.hpp"
#include "util/unique_fd.hpp"

namespace lyr::tun_tap_device {

class SocketpairDevice final : public Device {
 public:
  struct Pair {
    std::unique_ptr<SocketpairDevice> device;
    UniqueFd peer;  // the test's end: blocking, close-on-exec
  };
  static Result<Pair> new_(std::string name = "lyrpair0");

  const std::string& name() const override { return name_; }
  // A packet longer than `buffer` is dropped; the closed peer end fails the read.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override;
  Status shutdown() override { return shutdown_.trigger(); }

 private:
  SocketpairDevice(std::string name, UniqueFd fd, ShutdownEvent shutdown)
      : name_(std::move(name)), fd_(std::move(fd)), shutdown_(std::move(shutdown)) {}

  std::string name_;
  UniqueFd fd_;  // non-blocking
  ShutdownEvent shutdown_;
};

}  // namespace lyr::tun_tap_device
