// Arbitrary bytes as what a peer sends the local notification server, fed in pieces of varying
// size as reads would deliver them: request lines, headers, Content-Length and chunked bodies,
// pipelined requests. The reader ends every request in a head, a body or a failure status, never
// a crash, and never holds more than its limits allow; the routes judge every head.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/http_request_reader.hpp"
#include "shell/notification_routes.hpp"

namespace {

using vek::http_server::RequestReader;
using Step = RequestReader::Step;

// Small limits, so that short inputs reach them.
constexpr vek::http_server::RequestLimits kLimits{256, 1024};

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the piece sizes (1 to 16 bytes, or everything at once).
  const std::size_t piece = data[0] == 0 ? size : 1 + data[0] % 16;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  RequestReader reader(kLimits);
  vek::http_server::PeerWarnings warnings;
  int requests = 0;
  while (!input.empty() && requests < 64) {
    const auto bytes = input.substr(0, piece);
    input.remove_prefix(bytes.size());
    Step step = reader.feed(bytes);
    // As the server does: read a body once the head is in, start the next request after one.
    for (;;) {
      if (step == Step::head_done) {
        check(reader.head().path.find('?') == std::string_view::npos);
        check(reader.head().version == 10 || reader.head().version == 11);
        // The routes judge every head; an allowed peer, so nothing is logged.
        const auto decision = vek::http_server::answer_head(reader.head(), "127.0.0.1", warnings);
        if (const auto* answer = std::get_if<vek::http_server::Answer>(&decision)) {
          (void)vek::http_server::format_answer(*answer, reader.head().version, false);
        }
        step = reader.read_body();
        continue;
      }
      if (step == Step::complete) {
        check(reader.body().size() <= kLimits.body_bytes);
        ++requests;
        step = reader.next_request();
        continue;
      }
      break;
    }
    if (step == Step::failed) {
      const int status = reader.failure_status();
      check(status == 400 || status == 413 || status == 415 || status == 431 || status == 501);
      return 0;
    }
    check(reader.unparsed() <= kLimits.head_bytes);
  }
  return 0;
}
