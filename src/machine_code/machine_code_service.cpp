/*
 * Puts a shared in-memory cache in front of a slow generator. get_or_generate looks in the cache,
 * runs the generator on a miss and stores only a successful result.
 */
#include "machine_code/machine_code_service.hpp"

#include <exception>
#include <utility>

#include "machine_code/machine_code.hpp"

namespace vek {

MachineCodeService::MachineCodeService() : MachineCodeService(machine_code::machine_code_task) {}

// Only the address of the run time is kept, so it must outlive this service and its copies.
MachineCodeService::MachineCodeService(Runtime& runtime)
    : MachineCodeService(machine_code::machine_code_task, &runtime) {}

MachineCodeService::MachineCodeService(Generator generator, Runtime* runtime)
    : generator_(std::move(generator)), runtime_(runtime), cache_(std::make_shared<Cache>()) {}

lyr::Result<std::string> MachineCodeService::run_generator() const {
  constexpr const char* kJoinFailed = "machine code task join failed";
  if (runtime_ != nullptr) {
    // There are two layers of result: join tells whether the job ran to its end, and its value is
    // the generator's own result, passed on without the added context.
    auto joined = runtime_->spawn_blocking(generator_).join();
    if (!joined) return std::move(joined).error().context(kJoinFailed);
    return std::move(joined).value();
  }
  try {
    return generator_();
  } catch (const std::exception& e) {
    return lyr::Error(e.what()).context(kJoinFailed);
  } catch (...) {
    return lyr::Error("machine code task ended abnormally").context(kJoinFailed);
  }
}

lyr::Result<std::string> MachineCodeService::get_or_generate() const {
  // cached() has released the lock by the time the generator starts.
  if (auto code = cached()) return std::move(*code);
  lyr::Result<std::string> generated = run_generator();
  if (!generated) return generated;
  std::lock_guard lock(cache_->mutex);
  cache_->code = generated.value();
  return generated;
}

std::optional<std::string> MachineCodeService::cached() const {
  std::lock_guard lock(cache_->mutex);
  return cache_->code;
}

}  // namespace vek
