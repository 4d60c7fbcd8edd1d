#include "machine_code/machine_code_service.hpp"

#include <exception>
#include <utility>

#include "machine_code/machine_code.hpp"

namespace vek {

MachineCodeService::MachineCodeService() : MachineCodeService(machine_code::machine_code_task) {}

MachineCodeService::MachineCodeService(Generator generator)
    : generator_(std::move(generator)), cache_(std::make_shared<Cache>()) {}

lyr::Result<std::string> MachineCodeService::get_or_generate() const {
  if (auto code = cached()) return std::move(*code);
  lyr::Result<std::string> generated = lyr::Error("machine code generator did not run");
  try {
    generated = generator_();
  } catch (const std::exception& e) {
    return lyr::Error(e.what()).context("machine code task join failed");
  } catch (...) {
    return lyr::Error("machine code task ended abnormally")
        .context("machine code task join failed");
  }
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
