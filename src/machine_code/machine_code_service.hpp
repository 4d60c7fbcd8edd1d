#pragma once
// MachineCodeService: the machine code, computed at most once per successful run and kept in
// memory (never on disk). Copies share one cache. The lock is held only to read or store the
// text, never while the generator runs; two first callers may both generate, and on one
// computer they store the same code. A failure is not cached: the next call tries again.
//
// Blocking: call it from the blocking pool (command bodies run there).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace vek {

class MachineCodeService {
 public:
  using Generator = std::function<lyr::Result<std::string>()>;

  // The system's generator (machine_code::machine_code_task).
  MachineCodeService();
  // Tests pass their own generator.
  explicit MachineCodeService(Generator generator);

  lyr::Result<std::string> get_or_generate() const;

  // The cached code, if any (for tests and diagnostics that must not generate).
  std::optional<std::string> cached() const;

 private:
  struct Cache {
    std::mutex mutex;
    std::optional<std::string> code;
  };
  Generator generator_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace vek
