/*
 * Pins the exact text that the callback records give through display(). Error text ends each part
 * with a space, quotes and escapes the message, and leaves the source unquoted. Handshake text
 * depends on whether a fingerprint is present.
 */
#include "handle/callback.hpp"

#include <gtest/gtest.h>

namespace lyr::handle {
namespace {

using callback::ErrorInfo;

TEST(Callback, ErrorInfoDisplayTable) {
  struct Case {
    ErrorInfo info;
    const char* display;
  } cases[] = {
      {ErrorInfo::new_(ErrorType::Disconnect), "ErrorType=Disconnect "},
      {ErrorInfo::new_msg(ErrorType::Unknown, "say \"hi\" \\ ok"),
       "ErrorType=Unknown ,msg=\"say \\\"hi\\\" \\\\ ok\" "},
      {ErrorInfo{ErrorType::Warn, "x", Error("boom")}, "ErrorType=Warn ,msg=\"x\" ,source=boom "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.info.display(), c.display);
}

TEST(Callback, RecordDisplays) {
  callback::HandshakeInfo plain{nullptr, std::nullopt, "1.2.16"};
  EXPECT_EQ(plain.display(), "no_secret server version=1.2.16");
  callback::HandshakeInfo secret{nullptr, std::string("abc="), "1.2.16"};
  EXPECT_EQ(secret.display(), "finger=abc= ,server version=1.2.16");
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its comma
  // into separate macro arguments.
  EXPECT_EQ((callback::DeviceInfo{"tun3", ""}.display()), "name=tun3 ,version=");
  EXPECT_EQ((callback::ConnectInfo{1, *SocketAddr::parse("198.18.0.1:29872")}.display()),
            "count=1 ,address=198.18.0.1:29872");
}

}  // namespace
}  // namespace lyr::handle
