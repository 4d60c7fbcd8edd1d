// Device creation with its routes, through a platform whose device is a socketpair and whose
// route adder records each call (and fails those it is told to).

#include "handle/tun_tap/create_device.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "tests/support/log_capture.hpp"
#include "tun_tap_device/socketpair_device.hpp"

namespace lyr::tun_tap_device {
namespace {

using handle::ErrorType;
using handle::callback::ErrorInfo;

// The parse result is used unchecked, so the text must be a valid dotted address.
Ipv4Addr ip(const char* text) {
  return *Ipv4Addr::parse(text);
}

// Meets the callback interface with do-nothing methods and keeps only the errors, which is what
// the route tests compare. The lock covers the append; the tests read the list directly once
// create_device has returned.
struct RecordingCallback {
  std::mutex mutex;
  std::vector<ErrorInfo> errors;

  void success() {}
  void create_tun(const handle::callback::DeviceInfo&) {}
  void connect(const handle::callback::ConnectInfo&) {}
  bool handshake(const handle::callback::HandshakeInfo&) { return true; }
  bool register_(const handle::callback::RegisterInfo&) { return true; }
  void error(const ErrorInfo& e) {
    std::lock_guard lock(mutex);
    errors.push_back(e);
  }
  void peer_client_list(const std::vector<handle::PeerClientInfo>&) {}
  void stop() {}
};
// Fails the build here, with a clear cause, if the callback interface gains a method this type
// lacks.
static_assert(handle::LyrCallback<RecordingCallback>);

// The default equality lets a whole list of calls be compared at once, order and length included.
struct RouteCall {
  std::string name;
  std::string destination;
  std::string mask;
  bool operator==(const RouteCall&) const = default;
};
// Found by GoogleTest when a comparison fails, so that a mismatch prints the route instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const RouteCall& c) {
  return os << c.name << " " << c.destination << "/" << c.mask;
}

// Supplies create_device with a platform whose behaviour the test sets through create_error_ and
// failing_, and whose effects it reads from seen_ and calls_.
class CreateDeviceTest : public ::testing::Test {
 protected:
  // Both functions capture this, so the returned platform must not outlive the fixture.
  DevicePlatform platform() {
    return DevicePlatform{
        [this](const DeviceConfig& config) -> Result<std::shared_ptr<Device>> {
          // Stored before the failure check, so the configuration is recorded even when creation
          // is told to fail.
          seen_ = config;
          if (create_error_) return *create_error_;
          auto pair = SocketpairDevice::new_("lyrtun7");
          if (!pair) return std::move(pair).error();
          // Kept in the fixture so the far end of the socketpair stays open after the function
          // returns. Each later creation replaces it and closes the one before.
          peer_ = std::move(pair->peer);
          return std::shared_ptr<Device>(std::move(pair->device));
        },
        [this](std::string_view name, Ipv4Addr destination, Ipv4Addr mask) -> Status {
          // Recorded before the failure check: a refused route still counts as tried, which lets
          // the test see that later routes follow it.
          calls_.push_back({std::string(name), destination.to_string(), mask.to_string()});
          if (failing_.count(destination.to_string()) != 0) {
            return Error("cmd=ip route add " + destination.to_string() + ",out=refused");
          }
          return ok();
        }};
  }

  // Only the external routes vary; the other values are the ones the tests expect back from seen_
  // and the route calls.
  DeviceConfig config(std::vector<Ipv4Network> routes = {}) {
    DeviceConfig c;
    c.external_route = std::move(routes);
    c.device_name = "lyrtun7";
    c.mtu = 1400;
    c.virtual_ip = ip("172.23.0.2");
    c.virtual_netmask = ip("255.255.255.0");
    c.virtual_gateway = ip("172.23.0.1");
    c.virtual_network = ip("172.23.0.0");
    return c;
  }

  std::shared_ptr<RecordingCallback> callback_ = std::make_shared<RecordingCallback>();
  std::optional<Error> create_error_;
  // Destination addresses, as text, whose route the platform refuses.
  std::set<std::string> failing_;
  std::vector<RouteCall> calls_;
  std::optional<DeviceConfig> seen_;
  UniqueFd peer_;
};

const RouteCall kBroadcastRoute{"lyrtun7", "255.255.255.255", "255.255.255.255"};
const RouteCall kMulticastRoute{"lyrtun7", "224.0.0.0", "240.0.0.0"};

// Runs a table of route failures and checks three things for each: the calls made, the log lines
// and the errors given to the callback. A refused route must neither stop the later ones nor fail
// the creation. An external route's failure reaches both the log and the callback, while a
// broadcast or multicast failure is only logged.
TEST_F(CreateDeviceTest, RoutesAreAddedInOrderAndFailuresOnlyWarn) {
  const std::vector<Ipv4Network> three = {{ip("10.9.0.0"), ip("255.255.0.0")},
                                          {ip("10.8.0.0"), ip("255.255.0.0")},
                                          {ip("10.7.1.0"), ip("255.255.255.0")}};
  const std::string route_warning = "添加路由失败,请检查-i参数是否和现有路由冲突 =";
  struct Case {
    const char* name;
    std::vector<Ipv4Network> routes;
    std::set<std::string> failing;
    std::vector<std::string> warnings;  // log lines, in order
    std::vector<std::string> callback_errors;
  };
  const Case cases[] = {
      {"no external routes", {}, {}, {}, {}},
      {"all routes fine", three, {}, {}, {}},
      {"one external route fails",
       three,
       {"10.8.0.0"},
       {route_warning + "cmd=ip route add 10.8.0.0,out=refused"},
       {"警告！ " + route_warning + "cmd=ip route add 10.8.0.0,out=refused"}},
      {"broadcast and multicast fail",
       {three[0]},
       {"255.255.255.255", "224.0.0.0"},
       {"添加广播路由失败 =cmd=ip route add 255.255.255.255,out=refused",
        "添加组播路由失败 =cmd=ip route add 224.0.0.0,out=refused"},
       {}},
  };
  for (const auto& c : cases) {
    // The fixture is shared by all the cases, so what the previous one recorded has to go first.
    calls_.clear();
    callback_->errors.clear();
    failing_ = c.failing;
    // A new capture for each case, so its lines come from this create_device call alone.
    lyr::test::LogCapture logs;
    auto created = create_device(config(c.routes), callback_, platform());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Device>>(created)) << c.name;
    EXPECT_EQ(std::get<std::shared_ptr<Device>>(created)->name(), "lyrtun7");

    std::vector<RouteCall> expected = {kBroadcastRoute, kMulticastRoute};
    for (const auto& r : c.routes) {
      expected.push_back({"lyrtun7", r.address.to_string(), r.mask.to_string()});
    }
    EXPECT_EQ(calls_, expected) << c.name;

    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) warnings.push_back(line);
    std::vector<std::string> expected_lines;
    for (const auto& w : c.warnings) {
      // Each line carries its level and the logging scope before the message, so both are checked
      // as well.
      expected_lines.push_back("warning lyr::tun_tap_device::create_device: " + w);
    }
    EXPECT_EQ(warnings, expected_lines) << c.name;

    std::vector<std::string> errors;
    for (const auto& e : callback_->errors) {
      EXPECT_EQ(e.code, ErrorType::Warn);
      EXPECT_FALSE(e.source.has_value());
      errors.push_back(e.msg.value_or("(none)"));
    }
    EXPECT_EQ(errors, c.callback_errors) << c.name;
  }
}

TEST_F(CreateDeviceTest, TheDeviceIsCreatedFromTheConfiguration) {
  auto created = create_device(config(), callback_, platform());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Device>>(created));
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->device_name, std::optional<std::string>("lyrtun7"));
  EXPECT_EQ(seen_->mtu, 1400u);
  EXPECT_EQ(seen_->virtual_ip, ip("172.23.0.2"));
  EXPECT_EQ(seen_->virtual_netmask, ip("255.255.255.0"));
}

// One external route is configured so that an empty call list means something: after a failed
// creation not even the fixed routes are tried. The error comes back as the result, its text
// prefixed with "create device", and the callback stays silent.
TEST_F(CreateDeviceTest, CreationFailureIsReportedAndNoRouteIsTried) {
  create_error_ = Error("open /dev/net/tun: Permission denied");
  auto created =
      create_device(config({{ip("10.9.0.0"), ip("255.255.0.0")}}), callback_, platform());
  ASSERT_TRUE(std::holds_alternative<ErrorInfo>(created));
  const auto& e = std::get<ErrorInfo>(created);
  EXPECT_EQ(e.code, ErrorType::FailedToCrateDevice);
  EXPECT_EQ(e.msg,
            std::optional<std::string>("create device open /dev/net/tun: Permission denied"));
  EXPECT_FALSE(e.source.has_value());
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(callback_->errors.empty()) << "the caller reports it";
}

// No platform is passed, so the default one runs. An MTU of 70000 is above 65535, the largest
// sixteen-bit value, and must come back as an error value that names the number.
TEST_F(CreateDeviceTest, SystemPlatformRefusesAnMtuBeyondSixteenBits) {
  auto c = config();
  c.mtu = 70000;
  auto created = create_device(c, callback_);
  ASSERT_TRUE(std::holds_alternative<ErrorInfo>(created));
  EXPECT_EQ(std::get<ErrorInfo>(created).code, ErrorType::FailedToCrateDevice);
  EXPECT_EQ(std::get<ErrorInfo>(created).msg.value_or(""), "create device mtu 70000 out of range");
}

}  // namespace
}  // namespace lyr::tun_tap_device
