#pragma once
// MachineCodeService: the machine code, computed at most once per successful run and kept in
// memory (never on disk). Copies share one cache. The lock is held only to read or store the
// text, never while the generator runs; two first callers may both generate, and on one
// computer they store the same code. A failure is not cached: the next call tries again.
//
// Blocking: call it from the blocking pool (command bodies run there). With a run time the
// generator runs as a job of its blocking pool (inline when the caller is already on it); a job
// that does not run to its end is "machine code task join failed".

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace vek {

class MachineCodeService {
 public:
  using Generator = std::function<lyr::Result<std::string>()>;

  // The system's generator (machine_code::machine_code_task), run on the caller's thread.
  MachineCodeService();
  // The system's generator on the run time's blocking pool.
  explicit MachineCodeService(Runtime& runtime);
  // Tests pass their own generator (and a run time, or none).
  explicit MachineCodeService(Generator generator, Runtime* runtime = nullptr);

  lyr::Result<std::string> get_or_generate() const;

  // The cached code, if any (for tests and diagnostics that must not generate).
  std::optional<std::string> cached() const;

 private:
  struct Cache {
    std::mutex mutex;
    std::optional<std::string> code;
  };
  lyr::Result<std::string> run_generator() const;

  Generator generator_;
  Runtime* runtime_ = nullptr;
  std::shared_ptr<Cache> cache_;
};

}  // namespace vek
