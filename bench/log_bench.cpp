// Cost of the log facade: a trace record below the level (the per-packet paths log like this and
// must stay as cheap as a level check), and written records with and without control characters
// (text from peers and servers is escaped so a record stays one line) into a sink that drops them.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <string>

#include "util/log.hpp"

namespace {

const lyr::log::Logger kLog("lyr::bench::log");

struct NullSinks {
  NullSinks() {
    lyr::log::set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
    lyr::log::set_level(lyr::log::Level::Info);
  }
  ~NullSinks() { lyr::log::reset_sinks(); }
};

void log_trace_filtered(benchmark::State& state) {
  NullSinks sinks;
  std::uint64_t n = 0;
  for (auto _ : state) {
    kLog.trace("packet {} from {}", n++, "198.18.0.2:4000");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(log_trace_filtered);

void log_info_written(benchmark::State& state, const char* text) {
  NullSinks sinks;
  const std::string peer(text);
  for (auto _ : state) {
    kLog.info("received tap notification from {} ({})", peer, "127.0.0.1");
  }
}
BENCHMARK_CAPTURE(log_info_written, plain, "desk of a peer with a long enough device name");
BENCHMARK_CAPTURE(log_info_written, controls, "desk\nof a peer\r\nwith\ta long enough device name");

}  // namespace

BENCHMARK_MAIN();
