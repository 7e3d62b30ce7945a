#pragma once
// Debian's headless Chromium, driven by Debian's chromedriver over WebDriver (JSON over HTTP on the
// namespace's loopback, through a small libcurl client whose sockets are made inside that
// namespace). Both programs run only inside the test's network namespace, as children ended by pid.
//
// Chromium does not read the system CA bundle: it trusts what the NSS database in its own HOME holds,
// so `start` makes one there (certutil) holding the CAs given; no flag that ignores certificate
// errors is ever passed. Downloads land in `downloads()` without a prompt.
//
// A missing browser is an error saying what to install, never a skip. One thread at a time.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "support/net/namespace.h"

namespace test_support::browser {

template <class T>
using Result = platform::error::Result<T, platform::error::Error>;

class Browser {
 public:
  // chromedriver (and, for its session, Chromium) in `ns` on 127.0.0.1:`port`, with `dir` as the
  // browser's HOME, user data and download root; `trusted_cas` (PEM files) go into its NSS database.
  // Errors: chromium or chromedriver missing, certutil failed, chromedriver or the session did not
  // start.
  static Result<std::unique_ptr<Browser>> start(const net::Namespace& ns, const std::filesystem::path& dir,
                                                const std::vector<std::filesystem::path>& trusted_cas,
                                                int port = 9515);
  ~Browser();  // ends the session, then chromedriver (by pid)
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Result<void> navigate(const std::string& url);
  // The WebDriver id of the first element matching `css`.
  Result<std::string> find(const std::string& css);
  // Types `text` into the element (a file input takes paths joined by "\n").
  Result<void> send_keys(const std::string& element, const std::string& text);
  Result<void> click(const std::string& element);
  Result<std::string> page_source();

  const std::filesystem::path& downloads() const { return downloads_; }
  // The finished download named `name` (no partial ".crdownload" beside it), within `limit`.
  Result<std::filesystem::path> wait_for_download(const std::string& name, std::chrono::milliseconds limit) const;

 private:
  Browser(const net::Namespace& ns, std::filesystem::path dir, int port);
  // One WebDriver command; the reply's "value", or its error message.
  Result<std::string> command(const std::string& method, const std::string& path, const std::string& body);

  const net::Namespace& ns_;
  std::filesystem::path dir_, downloads_;
  int port_;
  pid_t driver_ = -1;
  std::string session_;
};

}  // namespace test_support::browser
