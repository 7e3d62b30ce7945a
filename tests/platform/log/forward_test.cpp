/*
 * Checks that text from curl and GnuTLS becomes log events without its trailing newline, and that
 * curl's headers and data are left out.
 */
#include "platform/log/curl_logs.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/log/setup.h"
#include "support/log/captured_log.h"

namespace platform::log {
namespace {

TEST(ForwardTest, CurlForwardsOnlyItsInformationalText) {
  test_support::CapturedLog log("curl=debug");
  auto feed = [](curl_infotype type, const char* text) {
    std::string copy(text);
    // The callback takes a mutable `char*` and a length, hence the copy.
    return curl_debug_callback(nullptr, type, copy.data(), copy.size(), nullptr);
  };
  EXPECT_EQ(feed(CURLINFO_TEXT, "Connected to example.invalid\n"), 0);
  feed(CURLINFO_HEADER_OUT, "Authorization: Bearer secret\r\n");
  feed(CURLINFO_HEADER_IN, "Set-Cookie: s=secret\r\n");
  feed(CURLINFO_DATA_OUT, "{\"token\":\"secret\"}");
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].target, "curl");
  EXPECT_EQ(events[0].message, "Connected to example.invalid");
}

// Runs in the child process of the death test and reports by exit code: 2 if forwarding is
// refused, 3 if it is accepted twice, 1 if no event came, 0 on success.
void forward_gnutls_and_check() {
  test_support::CapturedLog log("gnutls=trace");
  if (!forward_gnutls_logs()) std::_Exit(2);
  if (forward_gnutls_logs()) std::_Exit(3);  // a second forwarding is refused
  // Shutting the library down and starting it again gives it something to log.
  gnutls_global_deinit();
  gnutls_global_init();
  const auto events = log.events();
  for (const auto& e : events) {
    if (e.target == "gnutls" && !e.message.empty() && e.message.back() != '\n') {
      std::fprintf(stderr, "forwarded");
      std::_Exit(0);
    }
  }
  std::_Exit(1);
}

TEST(ForwardDeathTest, GnutlsLogsBecomeEvents) {
  EXPECT_EXIT(forward_gnutls_and_check(), testing::ExitedWithCode(0), "forwarded");
}

}  // namespace
}  // namespace platform::log
