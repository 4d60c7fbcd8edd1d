// From the address text to the candidate list: literal addresses, the port rules, the system
// resolver, and how the errors of several name servers combine.

#include "util/dns_query_all.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "fake_dns_server.hpp"
#include "test_zone.hpp"

namespace lyr {
namespace {

namespace wire = test::dns_wire;
namespace reply = test::reply;
using test::FakeDnsServer;
using Scripts = std::map<std::uint16_t, reply::Script>;

// Keeps the order of the candidates, so comparing the texts also checks their order.
std::vector<std::string> texts(const std::vector<SocketAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

// A lookup through this server yields exactly one candidate: the AAAA query fails with NXDOMAIN,
// and that error is dropped because A gave an address.
FakeDnsServer::Handler answering_a(const char* ip) {
  return FakeDnsServer::scripted({{wire::kTypeA, reply::records({wire::a(ip)})},
                                  {wire::kTypeAaaa, reply::rcode(wire::kNxDomain)}});
}

TEST(DnsQueryAll, LiteralAddressIsTheOnlyCandidateAndNothingIsAsked) {
  FakeDnsServer server(answering_a("198.18.0.1"));
  ASSERT_TRUE(server.ok());
  for (const char* literal : {"198.18.1.2:29872", "[2001:db8::1]:29872"}) {
    // Run with and without a name server, because a literal has to be recognised before the choice
    // between name servers and system resolver matters.
    for (const bool with_servers : {true, false}) {
      std::vector<std::string> servers;
      if (with_servers) servers.push_back(server.address());
      auto found = dns_query_all(literal, servers, LocalInterface{});
      ASSERT_TRUE(found.ok()) << found.error().to_string();
      EXPECT_EQ(*found, std::vector{*SocketAddr::parse(literal)});
    }
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(DnsQueryAll, PortIsCheckedBeforeAnyQuery) {
  FakeDnsServer server(answering_a("198.18.0.1"));
  ASSERT_TRUE(server.ok());
  for (const char* address :
       {"host.test.example", "host.test.example:", "host.test.example:x53", "host.test.example:5 3",
        "host.test.example:65536", "host.test.example:+", "host.test.example:-1"}) {
    auto found = dns_query_all(address, {server.address()}, LocalInterface{});
    ASSERT_FALSE(found.ok()) << address;
    // The {:?} format puts the address in quotes, and the whole text is reported, not just the
    // part behind the colon. 65536 is the first value that no longer fits a port.
    EXPECT_EQ(found.error().message(), fmt::format("{:?} not port", std::string_view(address)));
  }
  EXPECT_TRUE(server.seen().empty());

  // A leading plus is a port like any other; the host part is asked as written.
  auto found = dns_query_all("Host.test.example:+53", {server.address()}, LocalInterface{});
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(texts(*found), std::vector<std::string>{"198.18.0.1:53"});
  // The spelling of the host reaches the server unchanged, capital H included; the TXT lookup
  // further down sends its name in lower case instead.
  EXPECT_EQ(server.seen().front().question.name, "Host.test.example");
}

TEST(DnsQueryAll, WithoutNameServersTheSystemResolverAnswers) {
  // localhost comes from the hosts file: nothing leaves the machine.
  auto found = dns_query_all("localhost:8080", {}, LocalInterface{});
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  const auto got = texts(*found);
  // Looks for one entry instead of comparing the list, since a hosts file may also map localhost
  // to ::1.
  EXPECT_NE(std::find(got.begin(), got.end(), "127.0.0.1:8080"), got.end());
  for (const auto& a : *found) EXPECT_EQ(a.port(), 8080);

  // Without name servers a bad port gives the general "DNS query failed" text, not the "not port"
  // text of the name server path. The reason is found only in the error chain.
  for (const char* address : {"localhost", "localhost:99999", "localhost:port"}) {
    auto failed = dns_query_all(address, {}, LocalInterface{});
    ASSERT_FALSE(failed.ok()) << address;
    EXPECT_EQ(failed.error().message(),
              fmt::format("DNS query failed {:?}", std::string_view(address)));
    // At least two links: the outer message and the error that caused it.
    EXPECT_GE(failed.error().chain().size(), 2u) << "the resolver's error is kept as the cause";
  }
}

using DnsQueryAllZone = test::TestZone;

TEST_F(DnsQueryAllZone, NamesResolveThroughTheNameServer) {
  const std::vector<std::string> servers = {dns_.address()};
  auto both = dns_query_all("both.test.example:29872", servers, LocalInterface{});
  ASSERT_TRUE(both.ok()) << both.error().to_string();
  EXPECT_EQ(texts(*both), (std::vector<std::string>{"198.18.0.10:29872", "[2001:db8::10]:29872"}));

  // No AAAA record: the AAAA error is dropped because A gave an address.
  auto v4 = dns_query_all("v4.test.example:29872", servers, LocalInterface{});
  ASSERT_TRUE(v4.ok()) << v4.error().to_string();
  EXPECT_EQ(texts(*v4), std::vector<std::string>{"198.18.0.11:29872"});

  // The prefix is accepted in upper case and the address has no port, since every TXT string
  // brings its own.
  auto txt = dns_query_all("TXT:Txt.Test.Example", servers, LocalInterface{});
  ASSERT_TRUE(txt.ok()) << txt.error().to_string();
  const auto got = texts(*txt);
  // Compared as sets, so the order of the TXT candidates is left open here.
  EXPECT_EQ(
      std::set<std::string>(got.begin(), got.end()),
      (std::set<std::string>{"198.18.0.20:29872", "[2001:db8::20]:29873", "198.18.0.21:29874"}));

  auto none = dns_query_all("nope.test.example:1", servers, LocalInterface{});
  ASSERT_FALSE(none.ok());
  const std::string nx =
      fmt::format(R"(response_code NXDOMAIN DNS {} domain "nope.test.example")", dns_.address());
  // The A and the AAAA query each fail with the same text, and the two are joined by a comma
  // without a blank.
  EXPECT_EQ(none.error().message(), nx + "," + nx);
}

// Two scripted name servers; texts name them {s1} and {s2}.
struct CombineCase {
  const char* what;
  const char* address;
  // A query type missing from a script gets no reply. An empty script serves in the cases where
  // the second server must not be asked at all.
  Scripts s1;
  Scripts s2;
  std::vector<std::string> want;  // candidates, or
  // Null means that the lookup must succeed and `want` is compared. Otherwise it is a format text
  // whose {s1} and {s2} are filled in once the servers have their addresses.
  const char* error;              // the error message
  // Queries the second server must have seen: 2 for A plus AAAA, 1 for TXT, 0 when the first
  // server already gave addresses.
  std::size_t s2_queries;
};

// `server` may be a placeholder such as "{s1}". It goes in as an argument, so its braces survive
// this formatting and are replaced by the second one in the test loop.
std::string rc(const char* code, const char* server, const char* domain = "h.test.example") {
  return fmt::format(R"(response_code {} DNS {} domain "{}")", code, server, domain);
}

TEST(DnsQueryAll, ErrorsOfSeveralNameServersCombine) {
  // An answer holding only a CNAME is neither an error nor an address, which lets a case silence
  // one query type without adding to the error text.
  const auto cname = reply::records({wire::cname("elsewhere.test.example")});
  const auto servfail = reply::rcode(wire::kServFail);
  const auto nxdomain = reply::rcode(wire::kNxDomain);
  const auto refused = reply::rcode(wire::kRefused);
  // The table below stores c_str() pointers into these strings, so they have to be named locals
  // that live as long as the table; a temporary would leave a dangling pointer.
  const std::string a_err = rc("SERVFAIL", "{s1}") + "," + rc("NXDOMAIN", "{s1}");
  const std::string txt_err = rc("SERVFAIL", "{s1}") + " " + rc("REFUSED", "{s2}");
  const std::string s2_both = rc("REFUSED", "{s2}") + "," + rc("SERVFAIL", "{s2}");
  // Traced: the first server leaves "SERVFAIL,NXDOMAIN" held, the second one's A answer has no
  // error and so replaces nothing, and its AAAA error REFUSED is appended after a comma.
  const std::string appended = a_err + "," + rc("REFUSED", "{s2}");
  const std::string aaaa_only = rc("REFUSED", "{s1}");
  // One error text is carried from server to server. An A error overwrites it and an AAAA error is
  // appended, so in the first case nothing of s1 is left: REFUSED of s2 replaces both held errors
  // and SERVFAIL of s2 follows. TXT lookups send one query per server and collect all errors
  // instead. Addresses end the search and discard whatever error is held.
  const CombineCase cases[] = {
      {"an A error replaces what was held, AAAA appends with a comma",
       "h.test.example:29872",
       {{wire::kTypeA, servfail}, {wire::kTypeAaaa, nxdomain}},
       {{wire::kTypeA, refused}, {wire::kTypeAaaa, servfail}},
       {},
       s2_both.c_str(),
       2},
      {"without an A error the held one stays and AAAA appends",
       "h.test.example:29872",
       {{wire::kTypeA, servfail}, {wire::kTypeAaaa, nxdomain}},
       {{wire::kTypeA, cname}, {wire::kTypeAaaa, refused}},
       {},
       appended.c_str(),
       2},
      {"a server without errors keeps the earlier error",
       "h.test.example:29872",
       {{wire::kTypeA, cname}, {wire::kTypeAaaa, refused}},
       {{wire::kTypeA, cname}, {wire::kTypeAaaa, cname}},
       {},
       aaaa_only.c_str(),
       2},
      {"answers without addresses and no error",
       "h.test.example:29872",
       {{wire::kTypeA, cname}, {wire::kTypeAaaa, cname}},
       {{wire::kTypeA, cname}, {wire::kTypeAaaa, cname}},
       {},
       R"(DNS query failed "h.test.example:29872")",
       2},
      {"AAAA addresses drop the A error",
       "h.test.example:29872",
       {{wire::kTypeA, servfail}, {wire::kTypeAaaa, reply::records({wire::aaaa("2001:db8::1")})}},
       {},
       {"[2001:db8::1]:29872"},
       nullptr,
       0},
      {"A addresses drop the AAAA error",
       "h.test.example:29872",
       {{wire::kTypeA, reply::records({wire::a("198.18.0.1")})}, {wire::kTypeAaaa, nxdomain}},
       {},
       {"198.18.0.1:29872"},
       nullptr,
       0},
      {"IPv4 before IPv6, record order kept",
       "h.test.example:29872",
       {{wire::kTypeA, reply::records({wire::a("198.18.0.2"), wire::a("198.18.0.1")})},
        {wire::kTypeAaaa, reply::records({wire::aaaa("2001:db8::1")})}},
       {},
       {"198.18.0.2:29872", "198.18.0.1:29872", "[2001:db8::1]:29872"},
       nullptr,
       0},
      {"a later server's addresses win over earlier errors",
       "h.test.example:29872",
       {{wire::kTypeA, servfail}, {wire::kTypeAaaa, servfail}},
       {{wire::kTypeA, reply::records({wire::a("198.18.0.3")})}, {wire::kTypeAaaa, cname}},
       {"198.18.0.3:29872"},
       nullptr,
       2},
      {"TXT errors of every server, joined by a blank",
       "txt:h.test.example",
       {{wire::kTypeTxt, servfail}},
       {{wire::kTypeTxt, refused}},
       {},
       txt_err.c_str(),
       1},
      {"a bad TXT string fails one server only",
       "txt:h.test.example",
       {{wire::kTypeTxt, reply::records({wire::txt({"not-an-address"})})}},
       {{wire::kTypeTxt, reply::records({wire::txt({"198.18.0.4:29872"})})}},
       {"198.18.0.4:29872"},
       nullptr,
       1},
      {"an empty TXT answer moves on",
       "txt:h.test.example",
       {{wire::kTypeTxt, cname}},
       {{wire::kTypeTxt, reply::records({wire::txt({"198.18.0.5:29872"})})}},
       {"198.18.0.5:29872"},
       nullptr,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New servers for each case, so that the query count at the end of the loop starts from zero.
    FakeDnsServer s1(FakeDnsServer::scripted(c.s1));
    FakeDnsServer s2(FakeDnsServer::scripted(c.s2));
    ASSERT_TRUE(s1.ok() && s2.ok());
    auto found = dns_query_all(c.address, {s1.address(), s2.address()}, LocalInterface{});
    if (c.error == nullptr) {
      ASSERT_TRUE(found.ok()) << found.error().to_string();
      EXPECT_EQ(texts(*found), c.want);
    } else {
      ASSERT_FALSE(found.ok());
      // The format text comes from the table, so it needs fmt::runtime to skip the compile-time
      // check. A text without placeholders simply leaves both arguments unused.
      EXPECT_EQ(found.error().message(),
                fmt::format(fmt::runtime(c.error), fmt::arg("s1", s1.address()),
                            fmt::arg("s2", s2.address())));
    }
    // Checked after success and failure alike: it proves whether the search stopped at the first
    // server or moved on.
    EXPECT_EQ(s2.seen().size(), c.s2_queries);
  }
}

TEST(DnsQueryAll, NameServerThatIsNoSocketAddressFailsLikeAnyOther) {
  // Without brackets the IPv6 address cannot be told apart from its port, so parsing fails.
  const std::string bad = R"(invalid socket address syntax "::1:53")";
  auto alone = dns_query_all("h.test.example:1", {"::1:53"}, LocalInterface{});
  ASSERT_FALSE(alone.ok());
  // The bad entry fails once for A and once for AAAA, hence the same text twice.
  EXPECT_EQ(alone.error().message(), bad + "," + bad);

  FakeDnsServer server(answering_a("198.18.0.1"));
  ASSERT_TRUE(server.ok());
  auto next = dns_query_all("h.test.example:1", {"::1:53", server.address()}, LocalInterface{});
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  // A bad entry does not end the lookup: the next server is still asked, and its address discards
  // the held errors.
  EXPECT_EQ(texts(*next), std::vector<std::string>{"198.18.0.1:1"});
}

TEST(DnsQueryAll, TwoSilentServersReportTheLastOnesTwoErrors) {
  // With an empty script no query gets a reply, so each one ends in a receive error.
  FakeDnsServer s1(FakeDnsServer::scripted({}));
  FakeDnsServer s2(FakeDnsServer::scripted({}));
  ASSERT_TRUE(s1.ok() && s2.ok());
  auto found = dns_query_all("h.test.example:1", {s1.address(), s2.address()}, LocalInterface{});
  ASSERT_FALSE(found.ok());
  const std::string& message = found.error().message();
  const std::string recv_error = "DNS " + s2.address() + " recv error ";
  const auto comma = message.find(',');
  ASSERT_NE(comma, std::string::npos) << message;
  // Only the start of each half is compared; the wording after "recv error " is left open. The
  // first half is the A error of s2, the second its AAAA error behind the comma.
  EXPECT_EQ(message.substr(0, recv_error.size()), recv_error) << message;
  EXPECT_EQ(message.substr(comma + 1, recv_error.size()), recv_error) << message;
  // The A error of s2 overwrote everything held from s1, so the address of s1 must not appear.
  EXPECT_EQ(message.find(s1.address()), std::string::npos) << message;
  for (const FakeDnsServer* s : {&s1, &s2}) {
    // A silent server is sent each query type three times before the lookup gives up on it.
    EXPECT_EQ(s->count(wire::kTypeA), 3u);
    EXPECT_EQ(s->count(wire::kTypeAaaa), 3u);
  }
  // S2 is asked only after S1 is done.
  int s1_last = 0;
  // The latest query of s1 is the bar that every query of s2 must exceed, which rules out any
  // overlap between the servers. This relies on `order` being comparable across both.
  for (const auto& seen : s1.seen()) s1_last = std::max(s1_last, seen.order);
  for (const auto& seen : s2.seen()) EXPECT_GT(seen.order, s1_last);
}

TEST(DnsQueryAll, TxtNameWithoutNameServersAsksTheTwoResolversInOrder) {
  // The string has a host name where a literal address is needed, so this resolver's answer fails
  // and the second one has to be asked.
  FakeDnsServer first(FakeDnsServer::scripted(
      {{wire::kTypeTxt, reply::records({wire::txt({"resolver.test.example:53"})})}}));
  FakeDnsServer second(FakeDnsServer::scripted(
      {{wire::kTypeTxt, reply::records({wire::txt({"198.18.0.30:29872"})})}}));
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string r1 = first.address();
  const std::string r2 = second.address();
  // These views point into r1 and r2, which therefore have to outlive the call.
  const std::string_view resolvers[] = {r1, r2};
  auto found = dns::dns_query_all_with("TXT:Mixed.Test.EXAMPLE", {}, LocalInterface{}, resolvers);
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(texts(*found), std::vector<std::string>{"198.18.0.30:29872"});
  ASSERT_EQ(first.seen().size(), 1u);
  ASSERT_EQ(second.seen().size(), 1u);
  // The prefix is gone and the name is in lower case, although it was passed in mixed case.
  EXPECT_EQ(first.seen()[0].question.name, "mixed.test.example");
  EXPECT_EQ(first.seen()[0].question.type, wire::kTypeTxt);
  EXPECT_EQ(second.seen()[0].question.name, "mixed.test.example");
  EXPECT_LT(first.seen()[0].order, second.seen()[0].order);
}

TEST(DnsQueryAll, DefaultTxtResolversAreTwoIpv4AddressesOnPort53) {
  // Only parses the built-in entries and sends nothing. A typing error in one would otherwise show
  // up only when a TXT name is looked up without name servers.
  for (const std::string_view resolver : kDefaultTxtResolvers) {
    const auto addr = SocketAddr::parse(resolver);
    ASSERT_TRUE(addr.has_value()) << resolver;
    EXPECT_TRUE(addr->is_ipv4());
    EXPECT_EQ(addr->port(), 53);
  }
  // Two equal entries would make the second attempt ask the same resolver again.
  EXPECT_NE(kDefaultTxtResolvers[0], kDefaultTxtResolvers[1]);
}

}  // namespace
}  // namespace lyr
