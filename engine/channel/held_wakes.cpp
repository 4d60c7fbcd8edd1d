#include "channel/held_wakes.hpp"

#include <utility>

namespace lyr::channel {

namespace {
thread_local HeldWakes* t_open = nullptr;
}  // namespace

HeldWakes::HeldWakes() : outermost_(t_open == nullptr) {
  if (outermost_) t_open = this;
}

HeldWakes::~HeldWakes() {
  release();
  if (outermost_) t_open = nullptr;
}

void HeldWakes::release() {
  if (!outermost_) return;
  // A wake may queue more (a consumer's callback on this thread): those go out at once.
  t_open = nullptr;
  for (std::size_t i = 0; i < count_; ++i) std::exchange(held_[i], nullptr)->release_wake();
  count_ = 0;
  t_open = this;
}

bool HeldWakes::is_open() {
  return t_open != nullptr;
}

bool HeldWakes::hold(std::shared_ptr<HeldWake> wake) {
  HeldWakes* open = t_open;
  if (open == nullptr || open->count_ == kCapacity) return false;
  open->held_[open->count_++] = std::move(wake);
  return true;
}

}  // namespace lyr::channel
