// Reading DNS answers that anyone who reaches the query socket may have forged: every record the
// header announces must lie inside the message, names must be well formed, and nothing a
// malformed message holds may be lost (the leak checker of the sanitizer builds watches).

#include "util/dns_message.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "dns_wire.hpp"

namespace lyr::dns {
namespace {

namespace wire = test::dns_wire;

// Overwrites the answer, authority and additional counts in the DNS header, high byte first, and
// leaves the records alone, so a message can announce more than it holds. The message is taken by
// value: the caller's copy stays as it was. An `ar` of 256 becomes the bytes 1, 0.
wire::Bytes with_counts(wire::Bytes message, std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
  message[6] = static_cast<std::uint8_t>(an >> 8), message[7] = static_cast<std::uint8_t>(an);
  message[8] = static_cast<std::uint8_t>(ns >> 8), message[9] = static_cast<std::uint8_t>(ns);
  message[10] = static_cast<std::uint8_t>(ar >> 8), message[11] = static_cast<std::uint8_t>(ar);
  return message;
}

// A record owned by the root name, appended as it stands.
void append_record(wire::Bytes& out, std::uint16_t type, const wire::Bytes& rdata) {
  out.push_back(0);
  wire::put16(out, type);
  wire::put16(out, wire::kClassIn);
  // The TTL is a 32-bit field written as two halves: 0, then 60, gives 60 seconds.
  wire::put16(out, 0);
  wire::put16(out, 60);
  wire::put16(out, static_cast<std::uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
}

const wire::Echo kEcho{0x1234, "host.test.example", wire::kTypeA, wire::kClassIn};

TEST(DnsMessageDecode, AnswerRecordsOfEachType) {
  const wire::Bytes reply = wire::build_reply(
      kEcho, wire::kNoError,
      {wire::a("198.18.0.1"), wire::cname("x.test.example"), wire::aaaa("2001:db8::1"),
       wire::txt({"198.18.0.2:53", ""}), wire::a("198.18.0.3"), wire::txt({"[2001:db8::2]:1"})});
  auto m = DnsMessage::decode(reply);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->id(), 0x1234);
  EXPECT_TRUE(m->is_no_error());
  // The count covers every answer record, the CNAME too, while the typed readers below each pick
  // out their own type.
  EXPECT_EQ(m->answer_count(), 6u);
  EXPECT_EQ(m->a_records(), (std::vector{Ipv4Addr(198, 18, 0, 1), Ipv4Addr(198, 18, 0, 3)}));
  ASSERT_EQ(m->aaaa_records().size(), 1u);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &m->aaaa_records()[0], text, sizeof text);
  EXPECT_STREQ(text, "2001:db8::1");
  // The strings of both TXT records come back as one flat list in record order, and the empty
  // string is kept: two records give three strings.
  EXPECT_EQ(m->txt_strings(), (std::vector<std::string>{"198.18.0.2:53", "", "[2001:db8::2]:1"}));
}

TEST(DnsMessageDecode, AnswerMatchesItsQueryOnly) {
  auto query = DnsMessage::new_query("Host.Test.Example", RecordType::A, 0x1234);
  ASSERT_TRUE(query.ok()) << query.error().to_string();
  const struct {
    const char* what;
    wire::Echo echo;
    bool answers;
  } cases[] = {
      {"same question, other letter case", {0x1234, "HOST.test.EXAMPLE", 1, 1}, true},
      {"other id", {0x1235, "host.test.example", 1, 1}, false},
      {"other name", {0x1234, "hist.test.example", 1, 1}, false},
      {"other type", {0x1234, "host.test.example", 28, 1}, false},
      {"other class", {0x1234, "host.test.example", 1, 3}, false},
  };
  // The replies carry no answer records, so only the id and the echoed question decide the result.
  for (const auto& c : cases) {
    auto m = DnsMessage::decode(wire::build_reply(c.echo, wire::kNoError, {}));
    ASSERT_TRUE(m.ok()) << c.what;
    EXPECT_EQ(m->answers(*query), c.answers) << c.what;
  }
  // A compressed question name (pointing back at an earlier copy) is the same name.
  wire::Bytes reply = wire::build_reply(kEcho, wire::kNoError, {});
  reply[5] = 2;  // two questions: the second only points at the first
  // The pointer leads to offset 12, directly behind the 12-byte header, where the first question's
  // name starts. Type 1 and class 1 follow it, so the second question equals the first.
  reply.insert(reply.end(), {0xC0, 12, 0, 1, 0, 1});
  auto two = DnsMessage::decode(reply);
  ASSERT_TRUE(two.ok()) << two.error().to_string();
  // Decoding accepts two questions; it is the match against the query that refuses them, although
  // both name the right host.
  EXPECT_FALSE(two->answers(*query)) << "exactly one question";
}

TEST(DnsMessageDecode, MalformedMessagesAreRefused) {
  const wire::Bytes good = wire::build_reply(kEcho, wire::kNoError, {wire::a("198.18.0.1")});
  // Header, encoded name, then two bytes each for type and class. The name takes 19 bytes on the
  // wire (5 + 5 + 8 + 1), so the question ends at 12 + 19 + 4 = 35, where the answer's owner name
  // begins.
  const std::size_t question_end = 12 + wire::encode_name(kEcho.name).size() + 4;
  auto cut = [&](std::size_t n) {
    return wire::Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // Keeps the header and question of `good`, whose count still announces one answer, and puts
  // `name` in front of an otherwise valid A record. A refusal can then only come from the name.
  auto with_answer_name = [&](wire::Bytes name) {
    wire::Bytes m(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(question_end));
    m.insert(m.end(), name.begin(), name.end());
    m.insert(m.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 18, 0, 1});
    return m;
  };
  wire::Bytes long_name;
  // Each label has the permitted maximum of 63 bytes, so only the total is wrong: 5 * 64 + 1 = 321
  // bytes, above the limit of 255.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);

  // Each entry breaks one rule. For example, cut(11) is one byte short of the header, and cut(15)
  // leaves three bytes of the name: the length 4 and two of its four letters. The self pointer
  // targets offset 35, its own position. The label byte 0x41 has the top bits 01, which mean
  // neither a plain label (00) nor a pointer (11).
  const struct {
    const char* what;
    wire::Bytes bytes;
  } cases[] = {
      {"shorter than the header", cut(11)},
      {"question cut in its name", cut(15)},
      {"answer cut in its data", cut(good.size() - 1)},
      {"more answers announced than present", with_counts(good, 2, 0, 0)},
      {"authority record announced, none present", with_counts(good, 1, 1, 0)},
      {"additional records announced, none present", with_counts(good, 1, 0, 256)},
      {"pointer to itself", with_answer_name({0xC0, static_cast<std::uint8_t>(question_end)})},
      {"pointer forward", with_answer_name({0xC0, 0xFF})},
      {"extended label type", with_answer_name({0x41, 'a', 0})},
      {"name over 255 bytes", with_answer_name(long_name)},
  };
  for (const auto& c : cases) {
    auto m = DnsMessage::decode(c.bytes);
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_EQ(m.error().kind(), ErrorKind::InvalidData) << c.what;
  }
}

// Additional records are checked and dropped: two TSIG records, which the library parser loses
// one of, are read like any other pair of records.
TEST(DnsMessageDecode, AdditionalRecordsAreNotKept) {
  wire::Bytes reply = wire::build_reply(kEcho, wire::kNoError, {wire::a("198.18.0.1")});
  const wire::Bytes tsig = {0, 0, 0, 0, 0, 0, 1, 44, 0, 0, 0x12, 0x34, 0, 0, 0, 0};
  append_record(reply, 250, tsig);
  append_record(reply, 250, tsig);
  // append_record leaves the header untouched, so the two added records must be announced here.
  auto m = DnsMessage::decode(with_counts(reply, 1, 0, 2));
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->answer_count(), 1u);
  EXPECT_EQ(m->a_records(), std::vector{Ipv4Addr(198, 18, 0, 1)});
  // Additional records are dropped but still have to be present: announcing a third one makes the
  // same bytes invalid.
  EXPECT_FALSE(DnsMessage::decode(with_counts(reply, 1, 0, 3)).ok());
}

// Every seed of the fuzz target, among them the inputs that once leaked inside the library.
TEST(DnsMessageDecode, FuzzSeedsDecodeOrFailCleanly) {
  const std::filesystem::path seeds =
      std::filesystem::path(LYR_SOURCE_DIR) / "tests/fuzz/seeds/fuzz_dns_message";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const wire::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto m = DnsMessage::decode(bytes);
    // A seed may decode or be refused. Where it decodes, the readers run too, so that their
    // parsing of the record data is exercised as well.
    if (m) {
      (void)m->a_records();
      (void)m->aaaa_records();
      (void)m->txt_strings();
    }
    ++seen;
  }
  // Without a minimum, an empty seed directory would let the loop pass without testing anything.
  EXPECT_GE(seen, 5u);
  std::ifstream held(seeds / "tsig_twice_truncated", std::ios::binary);
  const wire::Bytes bytes((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
  auto m = DnsMessage::decode(bytes);
  ASSERT_FALSE(m.ok()) << "256 additional records announced, far fewer present";
}

}  // namespace
}  // namespace lyr::dns
