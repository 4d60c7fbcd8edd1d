// NatInfo: what survives construction, what an address answer changes, and the debug text.

#include "nat/nat_info.hpp"

#include <gtest/gtest.h>

#include "nat_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace lyr::nat {
namespace {

using test::v4;
using test::v4s;
using test::v6;

// One row for the construction test: the public addresses and type given to NatInfo::new_, and
// what must be left of them. Vectors compare element by element, so kept fixes the order of the
// addresses as well as their presence.
struct NewCase {
  const char* name;
  std::vector<Ipv4Addr> public_ips;
  NatType given;
  std::vector<Ipv4Addr> kept;
  NatType expected;
};

class NatInfoNew : public ::testing::TestWithParam<NewCase> {};

// Each row goes through the filter first and the type rule second: impossible public addresses are
// dropped, then the number of addresses left decides whether the given type stands.
TEST_P(NatInfoNew, KeepsUsableAddressesAndDerivesType) {
  const auto& c = GetParam();
  // The arguments go by position: public ports {1, 2}, port range 7, no local IPv4 or IPv6, UDP
  // ports {3, 4}, TCP port 5, public TCP port 6. The numbers all differ, so two fields swapped
  // inside new_ would fail a check below.
  const NatInfo info = NatInfo::new_(c.public_ips, {1, 2}, 7, std::nullopt, std::nullopt, {3, 4}, 5,
                                     6, c.given, PunchModel::IPv4Udp);
  EXPECT_EQ(info.public_ips, c.kept);
  EXPECT_EQ(info.nat_type, c.expected);
  // The other fields are taken as given.
  EXPECT_EQ(info.public_ports, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(info.public_port_range, 7);
  EXPECT_EQ(info.udp_ports, (std::vector<std::uint16_t>{3, 4}));
  EXPECT_EQ(info.tcp_port, 5);
  EXPECT_EQ(info.public_tcp_port, 6);
  EXPECT_EQ(info.punch_model, PunchModel::IPv4Udp);
}

// In filtered_before_counting ten addresses go in and nine are dropped, leaving 100.64.0.1. One
// address does not force Symmetric, so Cone stays; counting before filtering would have given
// Symmetric. A given Symmetric is not turned back into Cone when a single address is left.
INSTANTIATE_TEST_SUITE_P(
    Cases, NatInfoNew,
    ::testing::Values(NewCase{"private_dropped", v4s({"10.1.2.3", "1.2.3.4"}), NatType::Cone,
                              v4s({"1.2.3.4"}), NatType::Cone},
                      NewCase{"two_public_make_symmetric", v4s({"1.2.3.4", "5.6.7.8"}),
                              NatType::Cone, v4s({"1.2.3.4", "5.6.7.8"}), NatType::Symmetric},
                      NewCase{"filtered_before_counting",
                              v4s({"0.0.0.0", "255.255.255.255", "127.0.0.1", "224.0.0.1",
                                   "239.1.1.1", "10.0.0.1", "172.16.0.1", "172.31.255.255",
                                   "192.168.1.1", "100.64.0.1"}),
                              NatType::Cone, v4s({"100.64.0.1"}), NatType::Cone},
                      NewCase{"order_kept", v4s({"9.9.9.9", "192.168.0.1", "1.1.1.1"}),
                              NatType::Cone, v4s({"9.9.9.9", "1.1.1.1"}), NatType::Symmetric},
                      NewCase{"given_type_with_one", v4s({"1.2.3.4"}), NatType::Symmetric,
                              v4s({"1.2.3.4"}), NatType::Symmetric},
                      NewCase{"none", {}, NatType::Cone, {}, NatType::Cone}),
    [](const auto& p) { return std::string(p.param.name); });

// The kept flags say whether each address must survive construction. A row without an address has
// its flag at false, since the expected field is nullopt either way.
struct LocalCase {
  std::optional<Ipv4Addr> ipv4;
  bool ipv4_kept;
  std::optional<Ipv6Octets> ipv6;
  bool ipv6_kept;
};

class NatInfoLocal : public ::testing::TestWithParam<LocalCase> {};

TEST_P(NatInfoLocal, DropsImpossibleLocalAddresses) {
  const auto& c = GetParam();
  // Everything except the two local addresses is empty or zero, so a failing row can only be about
  // those.
  const NatInfo info =
      NatInfo::new_({}, {}, 0, c.ipv4, c.ipv6, {}, 0, 0, NatType::Cone, PunchModel::All);
  EXPECT_EQ(info.local_ipv4, c.ipv4_kept ? c.ipv4 : std::nullopt);
  EXPECT_EQ(info.ipv6, c.ipv6_kept ? c.ipv6 : std::nullopt);
}

// Link-local addresses stay, while multicast, broadcast, unspecified and loopback ones go. ::2
// sits right after ::1 to show that only the exact loopback address is dropped. Without a name
// function these tests are numbered by position, so a row put in the middle renumbers those after
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, NatInfoLocal,
    ::testing::Values(LocalCase{v4("192.168.1.2"), true, v6("2001:db8::1"), true},
                      LocalCase{v4("169.254.1.1"), true, v6("fe80::1"), true},
                      LocalCase{v4("224.0.0.1"), false, v6("ff02::1"), false},
                      LocalCase{v4("239.255.255.255"), false, v6("ff0e::1"), false},
                      LocalCase{v4("255.255.255.255"), false, v6("::"), false},
                      LocalCase{v4("0.0.0.0"), false, v6("::1"), false},
                      LocalCase{v4("127.1.2.3"), false, v6("::2"), true},
                      LocalCase{std::nullopt, false, std::nullopt, false}));

// One update_addr call on a picture with two public ports, both 0. The field changed is the
// expected return value, and logs is the complete list of expected lines, so an empty list means
// silence.
struct UpdateCase {
  const char* name;
  std::vector<Ipv4Addr> ips_before;
  std::size_t index;
  const char* ip;
  std::uint16_t port;
  bool changed;
  std::vector<std::uint16_t> ports_after;
  std::vector<Ipv4Addr> ips_after;
  std::vector<std::string> logs;
};

class NatInfoUpdateAddr : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(NatInfoUpdateAddr, PortsAndGlobalAddresses) {
  const auto& c = GetParam();
  // Built field by field, not through new_, so ips_before arrives unfiltered. The two port slots
  // make 0 and 1 the indexes that can store a port.
  NatInfo info;
  info.public_ports = {0, 0};
  info.public_ips = c.ips_before;
  test::LogCapture logs;
  EXPECT_EQ(info.update_addr(c.index, v4(c.ip), c.port), c.changed);
  EXPECT_EQ(info.public_ports, c.ports_after);
  EXPECT_EQ(info.public_ips, c.ips_after);
  // The whole list is compared, which also fixes the order: in both_change the port line comes
  // before the address line.
  EXPECT_EQ(logs.lines(), c.logs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NatInfoUpdateAddr,
    ::testing::Values(
        UpdateCase{"shared_address_sets_port_only",
                   {},
                   1,
                   "100.64.0.1",
                   5000,
                   true,
                   {0, 5000},
                   {},
                   {"info lyr::channel::punch: 端口变化=100.64.0.1:5000 index=1"}},
        UpdateCase{"index_beyond_ports_adds_address_only",
                   {},
                   5,
                   "1.2.3.4",
                   5000,
                   true,
                   {0, 0},
                   v4s({"1.2.3.4"}),
                   {"info lyr::channel::punch: ip变化=1.2.3.4,[1.2.3.4]"}},
        UpdateCase{"index_equal_to_length", {}, 2, "10.0.0.1", 5000, false, {0, 0}, {}, {}},
        UpdateCase{"both_change",
                   v4s({"1.2.3.4"}),
                   0,
                   "5.6.7.8",
                   7000,
                   true,
                   {7000, 0},
                   v4s({"1.2.3.4", "5.6.7.8"}),
                   {"info lyr::channel::punch: 端口变化=5.6.7.8:7000 index=0",
                    "info lyr::channel::punch: ip变化=5.6.7.8,[1.2.3.4, 5.6.7.8]"}},
        UpdateCase{"known_address_port_zero",
                   v4s({"1.2.3.4"}),
                   0,
                   "1.2.3.4",
                   0,
                   false,
                   {0, 0},
                   v4s({"1.2.3.4"}),
                   {}},
        UpdateCase{"multicast_counts_as_global",
                   {},
                   0,
                   "224.0.0.1",
                   0,
                   true,
                   {0, 0},
                   v4s({"224.0.0.1"}),
                   {"info lyr::channel::punch: ip变化=224.0.0.1,[224.0.0.1]"}},
        UpdateCase{
            "documentation_address_ignored", {}, 0, "203.0.113.7", 0, false, {0, 0}, {}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(NatInfoUpdateAddr, SamePortTwiceChangesOnce) {
  NatInfo info;
  info.public_ports = {0};
  EXPECT_TRUE(info.update_addr(0, v4("10.0.0.1"), 4000));
  EXPECT_FALSE(info.update_addr(0, v4("10.0.0.1"), 4000));
  EXPECT_TRUE(info.update_addr(0, v4("10.0.0.1"), 4001));
  EXPECT_EQ(info.public_ports, (std::vector<std::uint16_t>{4001}));
}

TEST(NatInfoText, DebugTextInFieldOrder) {
  // Cone is given, but two public addresses are kept, so the text below must say Symmetric.
  NatInfo info =
      NatInfo::new_(v4s({"1.2.3.4", "5.6.7.8"}), {4000, 0}, 12, v4("192.168.1.2"), std::nullopt,
                    {40000, 40001}, 40000, 0, NatType::Cone, PunchModel::IPv6Tcp);
  EXPECT_EQ(info.to_string(),
            "NatInfo { public_ips: [1.2.3.4, 5.6.7.8], public_ports: [4000, 0], "
            "public_port_range: 12, nat_type: Symmetric, local_ipv4: Some(192.168.1.2), "
            "ipv6: None, udp_ports: [40000, 40001], tcp_port: 40000, public_tcp_port: 0, "
            "punch_model: IPv6Tcp }");
  // Writing to the fields does not derive the type again: it stays Symmetric even once the address
  // list is empty.
  info.local_ipv4.reset();
  info.ipv6 = v6("2001:db8::5");
  info.public_ips.clear();
  // Goes through the fmt formatter this time, which must give the same layout as to_string.
  EXPECT_EQ(fmt::format("{}", info),
            "NatInfo { public_ips: [], public_ports: [4000, 0], public_port_range: 12, "
            "nat_type: Symmetric, local_ipv4: None, ipv6: Some(2001:db8::5), "
            "udp_ports: [40000, 40001], tcp_port: 40000, public_tcp_port: 0, "
            "punch_model: IPv6Tcp }");
}

// The four flags stand in the order ipv4, ipv6, udp, tcp; the rows below rely on it.
struct ModelCase {
  PunchModel model;
  const char* name;
  bool ipv4, ipv6, udp, tcp;
};

class PunchModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(PunchModels, NameNumberAndPaths) {
  const auto& c = GetParam();
  EXPECT_EQ(to_string(c.model), c.name);
  EXPECT_EQ(allows_ipv4(c.model), c.ipv4);
  EXPECT_EQ(allows_ipv6(c.model), c.ipv6);
  EXPECT_EQ(allows_udp(c.model), c.udp);
  EXPECT_EQ(allows_tcp(c.model), c.tcp);
}

// A model that names only an address family leaves both protocols open, and one that also names a
// protocol closes the other. IPv4 allows udp and tcp, for example, while IPv4Tcp allows tcp alone.
INSTANTIATE_TEST_SUITE_P(
    Table, PunchModels,
    ::testing::Values(ModelCase{PunchModel::All, "All", true, true, true, true},
                      ModelCase{PunchModel::IPv4, "IPv4", true, false, true, true},
                      ModelCase{PunchModel::IPv6, "IPv6", false, true, true, true},
                      ModelCase{PunchModel::IPv4Tcp, "IPv4Tcp", true, false, false, true},
                      ModelCase{PunchModel::IPv4Udp, "IPv4Udp", true, false, true, false},
                      ModelCase{PunchModel::IPv6Tcp, "IPv6Tcp", false, true, false, true},
                      ModelCase{PunchModel::IPv6Udp, "IPv6Udp", false, true, true, false}));

// The numeric values are checked along with the names, so moving one of these enumerators shows up
// here.
TEST(NatTypes, NumbersAndNames) {
  EXPECT_EQ(static_cast<int>(NatType::Symmetric), 0);
  EXPECT_EQ(static_cast<int>(NatType::Cone), 1);
  EXPECT_EQ(fmt::format("{} {}", NatType::Symmetric, NatType::Cone), "Symmetric Cone");
  EXPECT_EQ(static_cast<int>(PunchModel::IPv6Udp), 6);
}

}  // namespace
}  // namespace lyr::nat
