/*
 * Hides a callable's type behind a virtual call: the constructor moves or copies it into an Impl
 * on the heap, and operator() forwards through Base to it. Moving the wrapper hands over the
 * pointer and leaves the source empty.
 */
#pragma once
// A move-only std::function: holds callables that own move-only state (sockets, receivers).
// One heap allocation per wrapped callable.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace lyr {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;

  // The first condition keeps this template from taking over moves of UniqueFunction itself, which
  // would wrap a wrapper.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                                              std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  UniqueFunction(F&& f)  // NOLINT: implicit, like std::function
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }

  // Needs a callable inside: an empty wrapper has a null impl_, so test it with operator bool
  // first.
  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& fn) : f(std::move(fn)) {}
    explicit Impl(const F& fn) : f(fn) {}
    R call(Args&&... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace lyr
