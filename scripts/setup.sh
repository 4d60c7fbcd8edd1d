#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev clang-format git
  # libraries
  libssl-dev liblz4-dev libprotobuf-dev protobuf-compiler nlohmann-json3-dev
  libasio-dev libboost1.81-dev libspdlog-dev libfmt-dev libldns-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # test oracles and test servers
  libcpp-httplib-dev openssl lz4 python3 python3-cryptography python3-lz4
  coturn dnsmasq iproute2 iputils-ping iperf3 procps
  # peer VPNs the tunnel benchmark runs side by side with the engine (bench/tunnel)
  nebula tinc wireguard-go wireguard-tools
  # desktop program: window, notifications, local server, embedded front end, administrator
  # relaunch and opener; its window tests, the whole-program scenario and the run script without
  # a display (Xvfb, openbox, WebKitWebDriver, a session bus, screenshots, CJK fonts)
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libcurl4-openssl-dev
  libbrotli-dev brotli policykit-1 xdg-utils curl
  xvfb xauth openbox x11-utils xdotool imagemagick fonts-noto-cjk webkit2gtk-driver
  dbus dbus-x11 python3-dbus python3-gi
  # front end: browser tests drive Debian's Chromium (scripts/ui.sh installs Node and npm packages)
  chromium ca-certificates netbase
)

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh installs Debian packages and must run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"

# Node.js >= 20.19 and the front end's locked npm packages.
bash "$(dirname "$0")/ui.sh" setup
