// One name server, one record type: A, AAAA and TXT lookups against dnsmasq, and the exchange
// itself against scripted fake servers (query bytes, forged answers, silence, broken answers).

#include "util/dns_query.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "fake_dns_server.hpp"
#include "test_zone.hpp"

namespace lyr::dns {
namespace {

namespace wire = test::dns_wire;
using test::FakeDnsServer;

// in6_addr has no comparison of its own, so the tests compare the text form; inet_ntop writes it
// shortened, as in 2001:db8::10.
std::string ip6_text(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

std::vector<std::string> texts(const std::vector<SocketAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

using DnsmasqLookups = test::TestZone;

TEST_F(DnsmasqLookups, AAndAaaaRecords) {
  // The question goes out as written; the answer is matched without regard to case.
  for (const char* name : {"both.test.example", "Both.TEST.example"}) {
    auto v4 = a_dns(name, dns_.address(), LocalInterface{});
    ASSERT_TRUE(v4.ok()) << v4.error().to_string();
    EXPECT_EQ(*v4, std::vector{Ipv4Addr(198, 18, 0, 10)}) << name;
    auto v6 = aaaa_dns(name, dns_.address(), LocalInterface{});
    ASSERT_TRUE(v6.ok()) << v6.error().to_string();
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_EQ(ip6_text(v6->front()), "2001:db8::10");
  }
}

TEST_F(DnsmasqLookups, EveryTxtStringIsACandidate) {
  auto found = txt_dns("txt.test.example", dns_.address(), LocalInterface{});
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  // The two records may come in either order; the strings of one record keep theirs.
  const auto got = texts(*found);
  // A multiset ignores order but still counts duplicates, so a string returned twice or dropped
  // fails the comparison.
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            (std::multiset<std::string>{"198.18.0.20:29872", "[2001:db8::20]:29873",
                                        "198.18.0.21:29874"}));
  const auto first = std::find(got.begin(), got.end(), "198.18.0.20:29872");
  const auto second = std::find(got.begin(), got.end(), "[2001:db8::20]:29873");
  // A distance of 1 means the two strings are neighbours in the order they were written. Should
  // the second be missing while the first is last, end() would give 1 too, but the multiset check
  // above has then already failed.
  EXPECT_EQ(second - first, 1);
}

TEST_F(DnsmasqLookups, AnswersThatAreErrors) {
  using Lookup = std::function<Status(const std::string&, const std::string&)>;
  // The three lookups return different result types. Each wrapper drops the value and passes on
  // just the error, so that one table can hold them all.
  const Lookup a = [](const std::string& d, const std::string& s) -> Status {
    LYR_TRY(a_dns(d, s, LocalInterface{}));
    return {};
  };
  const Lookup aaaa = [](const std::string& d, const std::string& s) -> Status {
    LYR_TRY(aaaa_dns(d, s, LocalInterface{}));
    return {};
  };
  const Lookup txt = [](const std::string& d, const std::string& s) -> Status {
    LYR_TRY(txt_dns(d, s, LocalInterface{}));
    return {};
  };
  const std::string server = dns_.address();
  // The server address is built into the expected text because its port is known only at run time.
  const struct {
    Lookup lookup;
    std::string domain;
    std::string message;
  } cases[] = {
      {a, "nope.test.example",
       "response_code NXDOMAIN DNS " + server + R"( domain "nope.test.example")"},
      {txt, "nope.test.example",
       "response_code NXDOMAIN DNS " + server + R"( domain "nope.test.example")"},
      // The name exists, the type does not: no-error without records.
      {aaaa, "v4.test.example",
       "No records received DNS " + server + R"( domain "v4.test.example")"},
      {txt, "v4.test.example",
       "No records received DNS " + server + R"( domain "v4.test.example")"},
      {txt, "badtxt.test.example", "record type txt is not SocketAddr"},
  };
  for (const auto& c : cases) {
    const Status result = c.lookup(c.domain, server);
    ASSERT_FALSE(result.ok()) << c.domain;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// --- the exchange against fake servers ---

std::vector<wire::Bytes> answer_a(const wire::Question& q, const char* ip) {
  return {wire::build_reply(q, wire::kNoError, {wire::a(ip)})};
}

TEST(DnsExchange, QueryIsOneRecursiveQuestionWithAnUnpredictableId) {
  FakeDnsServer server([](const wire::Question& q) { return answer_a(q, "198.18.0.1"); });
  ASSERT_TRUE(server.ok());
  constexpr int kQueries = 8;
  for (int i = 0; i < kQueries; ++i) {
    auto found = a_dns("host.test.example", server.address(), LocalInterface{});
    ASSERT_TRUE(found.ok()) << found.error().to_string();
  }
  // Neither result is checked, as just the queries matter. The server replies with an A record
  // here too, and that reply still ends the exchange without a resend.
  auto txt = txt_dns("txt.test.example", server.address(), LocalInterface{});
  auto v6 = aaaa_dns("host.test.example", server.address(), LocalInterface{});
  const auto seen = server.seen();
  // 8 + 2 = 10 queries, one for each lookup. A resend would shift the positions used below, so the
  // test stops here on another count.
  ASSERT_EQ(seen.size(), kQueries + 2u);
  std::set<std::uint16_t> ids;
  for (const auto& s : seen) {
    const wire::Question& q = s.question;
    EXPECT_EQ(q.flags, 0x0100) << "only recursion desired";
    EXPECT_EQ(q.qdcount, 1);
    // The counts are unsigned 16-bit values added as int, so a zero sum means each of the three is
    // zero.
    EXPECT_EQ(q.ancount + q.nscount + q.arcount, 0);
    EXPECT_EQ(q.klass, wire::kClassIn);
    ids.insert(q.id);
  }
  EXPECT_EQ(seen[0].question.name, "host.test.example");
  EXPECT_EQ(seen[0].question.type, wire::kTypeA);
  EXPECT_EQ(seen[kQueries].question.type, wire::kTypeTxt);
  EXPECT_EQ(seen[kQueries + 1].question.type, wire::kTypeAaaa);
  // A fixed id would repeat; ten random 16-bit ids are almost surely not all equal.
  EXPECT_GT(ids.size(), 1u);
}

// Each fake server sends a decoy first and the real answer right after it. The lookup has to pass
// over the decoy and keep listening.
TEST(DnsExchange, DatagramsThatDoNotAnswerTheQueryAreIgnored) {
  using Forge = std::function<wire::Bytes(const wire::Question&)>;
  const auto forged = [](auto change) -> Forge {
    return [change](const wire::Question& q) {
      wire::Echo e = wire::echo_of(q);
      change(e);
      return wire::build_reply(e, wire::kNoError, {wire::a("198.18.0.66")});
    };
  };
  const struct {
    const char* what;
    Forge decoy;
  } cases[] = {
      {"another id", forged([](wire::Echo& e) { e.id ^= 0x8001; })},
      {"another name", forged([](wire::Echo& e) { e.name = "evil.test.example"; })},
      {"another type", forged([](wire::Echo& e) { e.type = wire::kTypeTxt; })},
      {"another class", forged([](wire::Echo& e) { e.klass = 3; })},
      {"an error code",
       [](const wire::Question& q) {
         wire::Echo e = wire::echo_of(q);
         // XOR with 1 always gives a different id, so the NXDOMAIN does not belong to our query
         // and must not end the lookup.
         e.id ^= 1;
         return wire::build_reply(e, wire::kNxDomain, {});
       }},
      {"undecodable bytes",
       [](const wire::Question& q) {
         // Three bytes are less than the 12-byte header. The first is the inverted high byte of
         // the id, so even the id part cannot match: for id 0x1234 it is 0xED.
         return wire::Bytes{static_cast<std::uint8_t>((q.id >> 8) ^ 0xFF), 0x12, 0x81};
       }},
  };
  for (const auto& c : cases) {
    // Captures the row by reference: the server, and with it the thread that calls the handler, is
    // gone at the end of each round, while the table lives on.
    FakeDnsServer server([&c](const wire::Question& q) {
      return std::vector<wire::Bytes>{c.decoy(q), answer_a(q, "198.18.0.1").front()};
    });
    ASSERT_TRUE(server.ok());
    auto found = a_dns("host.test.example", server.address(), LocalInterface{});
    ASSERT_TRUE(found.ok()) << c.what << ": " << found.error().to_string();
    EXPECT_EQ(*found, std::vector{Ipv4Addr(198, 18, 0, 1)}) << c.what;
    EXPECT_EQ(server.seen().size(), 1u) << c.what << ": the real answer came with the first send";
  }
}

TEST(DnsExchange, WithoutAnAnswerTheQueryIsSentThreeTimes) {
  // A server that never answers, and one that answers only with a wrong id: forged datagrams
  // neither end nor stretch the wait.
  const struct {
    const char* what;
    FakeDnsServer::Handler handler;
  } cases[] = {
      {"silent", [](const wire::Question&) { return std::vector<wire::Bytes>{}; }},
      {"wrong id",
       [](const wire::Question& q) {
         wire::Echo e = wire::echo_of(q);
         // Flips one bit in the high byte, so the id is wrong for any query, while name, type and
         // class still match.
         e.id ^= 0x0100;
         return std::vector<wire::Bytes>{
             wire::build_reply(e, wire::kNoError, {wire::a("198.18.0.66")})};
       }},
  };
  for (const auto& c : cases) {
    FakeDnsServer server(c.handler);
    ASSERT_TRUE(server.ok());
    const auto start = std::chrono::steady_clock::now();
    auto found = txt_dns("txt.test.example", server.address(), LocalInterface{});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(found.ok()) << c.what;
    EXPECT_EQ(found.error().message(), "DNS " + server.address() + " recv error ") << c.what;
    EXPECT_EQ(server.count(wire::kTypeTxt), 3u) << c.what;
    // Forged datagrams do not cut the three waits short.
    EXPECT_GE(took, 3 * kReadTimeout - std::chrono::milliseconds(50)) << c.what;
  }
}

// Here id and question match the query, so the lookup has to take the datagram as its answer and
// report what is wrong with it, rather than go on waiting.
TEST(DnsExchange, BrokenAnswers) {
  const struct {
    const char* what;
    FakeDnsServer::Handler handler;
    std::function<Status(const std::string&)> lookup;
    std::string message;  // {} stands for the server
  } cases[] = {
      {"undecodable answer with our id",
       [](const wire::Question& q) {
         wire::Bytes reply = wire::build_reply(q, wire::kNoError, {wire::a("198.18.0.1")});
         // Removes 3 of the 4 address bytes. The record still gives its length as 4, so a reader
         // runs out of data after one byte; header and question are untouched.
         reply.erase(reply.end() - 3, reply.end());  // cut into the address
         return std::vector<wire::Bytes>{reply};
       },
       [](const std::string& s) -> Status {
         LYR_TRY(a_dns("host.test.example", s, LocalInterface{}));
         return {};
       },
       R"(domain "host.test.example" DNS {} data error )"},
      {"TXT string that is not UTF-8",
       test::FakeDnsServer::scripted(
           {{wire::kTypeTxt, test::reply::records({wire::txt({"198.18.0.1:1", "\xff\xfe:53"})})}}),
       [](const std::string& s) -> Status {
         LYR_TRY(txt_dns("txt.test.example", s, LocalInterface{}));
         return {};
       },
       "record type txt is not string"},
      {"TXT string that is no socket address",
       test::FakeDnsServer::scripted(
           {{wire::kTypeTxt, test::reply::records({wire::txt({"198.18.0.1:1"}),
                                                   wire::txt({"host.test.example:53"})})}}),
       [](const std::string& s) -> Status {
         // The bad string stands in a second record here, and the good record before it does not
         // save the result.
         LYR_TRY(txt_dns("txt.test.example", s, LocalInterface{}));
         return {};
       },
       "record type txt is not SocketAddr"},
      {"server refuses",
       test::FakeDnsServer::scripted({{wire::kTypeAaaa, test::reply::rcode(wire::kRefused)}}),
       [](const std::string& s) -> Status {
         LYR_TRY(aaaa_dns("host.test.example", s, LocalInterface{}));
         return {};
       },
       R"(response_code REFUSED DNS {} domain "host.test.example")"},
  };
  for (const auto& c : cases) {
    FakeDnsServer server(c.handler);
    ASSERT_TRUE(server.ok());
    const Status result = c.lookup(server.address());
    ASSERT_FALSE(result.ok()) << c.what;
    // fmt checks format strings at compile time unless told otherwise, and this one comes from the
    // table, hence fmt::runtime. Rows without {} come out unchanged, as fmt ignores a surplus
    // argument.
    EXPECT_EQ(result.error().message(), fmt::format(fmt::runtime(c.message), server.address()))
        << c.what;
  }
}

TEST(DnsExchange, OnlyRecordsOfTheAskedTypeCount) {
  // The replies hold record types that were not asked for; these have to be skipped, not reported.
  FakeDnsServer server(FakeDnsServer::scripted({
      {wire::kTypeA, test::reply::records({wire::cname("real.test.example")})},
      {wire::kTypeAaaa, test::reply::records({wire::cname("real.test.example"),
                                              wire::aaaa("2001:db8::7"), wire::a("198.18.0.7")})},
      {wire::kTypeTxt, test::reply::records({wire::a("198.18.0.7"), wire::txt({"198.18.0.8:9"})})},
  }));
  ASSERT_TRUE(server.ok());
  auto v4 = a_dns("host.test.example", server.address(), LocalInterface{});
  ASSERT_TRUE(v4.ok()) << v4.error().to_string();
  // The reply did hold a record, though none of type A. An answer with no records at all gives the
  // error "No records received" instead.
  EXPECT_TRUE(v4->empty()) << "a CNAME alone is an empty result, not an error";
  auto v6 = aaaa_dns("host.test.example", server.address(), LocalInterface{});
  ASSERT_TRUE(v6.ok()) << v6.error().to_string();
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ(ip6_text(v6->front()), "2001:db8::7");
  auto txt = txt_dns("txt.test.example", server.address(), LocalInterface{});
  ASSERT_TRUE(txt.ok()) << txt.error().to_string();
  EXPECT_EQ(texts(*txt), std::vector<std::string>{"198.18.0.8:9"});
}

TEST(DnsExchange, Ipv6NameServer) {
  FakeDnsServer server([](const wire::Question& q) { return answer_a(q, "198.18.0.5"); },
                       /*ipv6=*/true);
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(server.address().front(), '[');
  auto found = a_dns("host.test.example", server.address(), LocalInterface{});
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(*found, std::vector{Ipv4Addr(198, 18, 0, 5)});
}

TEST(DnsExchange, NothingIsSentForAnUnusableNameOrServer) {
  FakeDnsServer server([](const wire::Question& q) { return answer_a(q, "198.18.0.1"); });
  ASSERT_TRUE(server.ok());
  const std::string long_label(64, 'a');
  std::string long_name;
  // Five labels of 60 letters are each within the limit of 63, but with their dots they make 305
  // characters, and test.example brings the name to 317, over the DNS limit of 255. The single
  // label above breaks the other limit, with 64.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'b') + ".";
  // In the third row the length 16 is given explicitly, because a std::string built from the bare
  // literal would end at the zero byte and hold just "a".
  const struct {
    std::string domain;
    std::string name_server;
    std::string message;  // empty: any error
  } cases[] = {
      {long_label + ".test.example", server.address(), ""},
      {long_name + "test.example", server.address(), ""},
      {std::string("a\0b.test.example", 16), server.address(), ""},
      // An IPv6 name server needs brackets; a host name is no socket address.
      {"host.test.example", "::1:53", R"(invalid socket address syntax "::1:53")"},
      {"host.test.example", "localhost:53", R"(invalid socket address syntax "localhost:53")"},
      {"host.test.example", "127.0.0.1", R"(invalid socket address syntax "127.0.0.1")"},
  };
  for (const auto& c : cases) {
    auto found = a_dns(c.domain, c.name_server, LocalInterface{});
    ASSERT_FALSE(found.ok()) << c.domain << " " << c.name_server;
    if (!c.message.empty()) {
      EXPECT_EQ(found.error().message(), c.message);
    }
  }
  // The first three rows point at this server, so an empty list shows that the names were turned
  // down before a send.
  EXPECT_TRUE(server.seen().empty());
}

TEST(DnsExchange, UnreachablePortIsAReceiveError) {
  // A loopback port nobody listens on: the kernel reports it refused at once.
  SocketAddr closed;
  {
    // The server lives only in this block. Its destructor joins the thread and the socket is
    // closed, so the port copied out has lost its listener.
    FakeDnsServer gone([](const wire::Question&) { return std::vector<wire::Bytes>{}; });
    closed = *SocketAddr::parse(gone.address());
  }
  auto found = a_dns("host.test.example", closed.to_string(), LocalInterface{});
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), "DNS " + closed.to_string() + " recv error ");
  // The message is the same as after a timeout, so the kind is what tells a refused port from a
  // silent server.
  EXPECT_EQ(found.error().kind(), ErrorKind::ConnectionRefused);
}

}  // namespace
}  // namespace lyr::dns
