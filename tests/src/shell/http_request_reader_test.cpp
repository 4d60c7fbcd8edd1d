// The request reader fed as reads deliver bytes: all at once and one byte at a time must give the
// same request, the head must be known before any body byte is taken, and every limit holds.
#include "shell/http_request_reader.hpp"

#include <gtest/gtest.h>

namespace vek::http_server {
namespace {

using Step = RequestReader::Step;

struct ReadCase {
  const char* name;
  std::string bytes;
  Step last;   // complete or failed
  int status;  // failure status, or 0
  std::string body;
};

// Feeds `bytes` in pieces of `piece` bytes, reading the body once the head is in.
Step read_all(RequestReader& reader, std::string_view bytes, std::size_t piece) {
  Step step = Step::need_more;
  while (!bytes.empty()) {
    step = reader.feed(bytes.substr(0, piece));
    bytes.remove_prefix(std::min(piece, bytes.size()));
    if (step == Step::head_done) step = reader.read_body();
    if (step == Step::complete || step == Step::failed) break;
  }
  return step;
}

TEST(RequestReader, SameRequestWhateverTheReadSizes) {
  const std::string json = R"({"device_name":"desk-2"})";
  const std::vector<ReadCase> cases = {
      {"content length", "POST /tap?x=1 HTTP/1.1\r\nContent-Length: 24\r\n\r\n" + json,
       Step::complete, 0, json},
      {"chunked with extension and trailer",
       "POST /tap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;e=1\r\n{\"dev\r\n13\r\n" +
           json.substr(5) + "\r\n0\r\nX-T: 1\r\n\r\n",
       Step::complete, 0, json},
      // The last chunk's line alone, then the final line: a short rest after the last chunk.
      {"empty chunked body", "POST /tap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Step::complete, 0, ""},
      {"no body", "OPTIONS /tap HTTP/1.1\r\n\r\n", Step::complete, 0, ""},
      {"chunks past the body limit",
       "POST /tap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(0x200, 'a') +
           "\r\n200\r\n" + std::string(0x200, 'a') + "\r\n1\r\na\r\n0\r\n\r\n",
       Step::failed, 413, ""},
      {"length past the body limit", "POST /tap HTTP/1.1\r\nContent-Length: 1025\r\n\r\n",
       Step::failed, 413, ""},
      {"encoded body",
       "POST /tap HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab", Step::failed,
       415, ""},
      {"head past its limit", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", Step::failed,
       431, ""},
      {"chunk-size line past the head limit",
       "POST /tap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(300, 'e'),
       Step::failed, 400, ""},
      {"bad chunk size", "POST /tap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
       Step::failed, 400, ""},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      RequestReader reader({256, 1024});
      EXPECT_EQ(read_all(reader, c.bytes, piece), c.last);
      if (c.last == Step::failed) {
        EXPECT_EQ(reader.failure_status(), c.status);
      } else {
        EXPECT_EQ(reader.body(), c.body);
        EXPECT_EQ(reader.head().path, "/tap");
      }
    }
  }
}

TEST(RequestReader, HeadIsJudgedBeforeAnyBodyByteIsTaken) {
  RequestReader reader({256, 1024});
  const std::string head = "POST /tap HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  ASSERT_EQ(reader.feed(head + "ab"), Step::head_done);
  EXPECT_TRUE(reader.head().has_body);
  EXPECT_EQ(reader.unparsed(), 2u);  // held, not read
  EXPECT_EQ(reader.body(), "");
  // A peer that keeps sending before the head is judged is cut off at the head limit.
  EXPECT_EQ(reader.feed(std::string(300, 'x')), Step::failed);
  EXPECT_EQ(reader.failure_status(), 413);
}

TEST(RequestReader, PipelinedRequestsFollowOneAnother) {
  RequestReader reader;
  ASSERT_EQ(reader.feed("POST /tap HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"
                        "POST /private_message HTTP/1.0\r\nContent-Length: 1\r\n\r\n["),
            Step::head_done);
  ASSERT_EQ(reader.read_body(), Step::complete);
  EXPECT_EQ(reader.body(), "{}");
  EXPECT_TRUE(reader.head().keep_alive);
  ASSERT_EQ(reader.next_request(), Step::head_done);
  EXPECT_EQ(reader.head().path, "/private_message");
  EXPECT_EQ(reader.head().version, 10);
  EXPECT_FALSE(reader.head().keep_alive);
  ASSERT_EQ(reader.read_body(), Step::complete);
  EXPECT_EQ(reader.body(), "[");
}

}  // namespace
}  // namespace vek::http_server
