/*
 * Sends good and bad digit strings through three small functions, each calling the one before it,
 * to check that an error travels up with its context and a value arrives unchanged. A table then
 * checks which kind an errno value becomes.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "util/result.hpp"

namespace lyr {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error::invalid_data("not a digit");
  return c - '0';
}

Result<int> sum_digits(const char* s) {
  int sum = 0;
  for (; *s; ++s) {
    LYR_TRY_ASSIGN(int d, parse_digit(*s).context("digit"));
    sum += d;
  }
  return sum;
}

Status check_sum(const char* s, int want) {
  LYR_TRY_ASSIGN(int got, sum_digits(s));
  if (got != want) return Error("wrong sum");
  return ok();
}

TEST(Error, ChainShowsContextBeforeCauseAndCommandTextIsOutermost) {
  // The 1 is added, then x fails in parse_digit; sum_digits puts "digit" in front, and check_sum
  // returns the error before it compares sums.
  auto st = check_sum("1x", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(st.error().message(), "digit");
  EXPECT_EQ(st.error().root_cause(), "not a digit");
  auto wrapped = std::move(st).context("failed to check");
  EXPECT_EQ(wrapped.error().to_string(), "failed to check: digit: not a digit");
  EXPECT_EQ(wrapped.error().message(), "failed to check");
}

TEST(Error, ValuesPassThrough) {
  EXPECT_TRUE(check_sum("123", 6));
  auto r = sum_digits("45");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 9);
  EXPECT_EQ(check_sum("12", 4).error().message(), "wrong sum");
}

TEST(Error, ErrnoKinds) {
  struct Case {
    int err;
    ErrorKind kind;
  } cases[] = {{EAGAIN, ErrorKind::WouldBlock},
               {ECONNREFUSED, ErrorKind::ConnectionRefused},
               {EADDRINUSE, ErrorKind::AddrInUse},
               {EIO, ErrorKind::Io}};
  for (const auto& c : cases) {
    auto e = Error::from_errno(c.err, "bind");
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    // rfind with position 0 tests for a prefix; the system's own text after it is left open.
    EXPECT_EQ(e.message().rfind("bind: ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace lyr
