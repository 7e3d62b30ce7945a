/*
 * Runs a headless Chromium through a chromedriver child process and exposes a few page actions as
 * blocking calls. Starting it prepares a certificate database, forks the driver into the network
 * namespace, polls until it is ready and then opens a session, whose id goes into the path of each
 * page request. All WebDriver traffic goes through one HTTP helper that turns transport failures
 * and WebDriver errors into the same error type. The destructor undoes whatever part of the start
 * was reached, going by the driver's pid and the session id.
 */
#include "support/browser/browser.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace test_support::browser {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::error::Error;
using platform::error::unexpected;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDriver = "/usr/bin/chromedriver";
constexpr const char* kCertutil = "/usr/bin/certutil";
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Makes one shell word: inside single quotes only the quote itself is special, so it's becomes
// 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// curl may call this several times for one reply, so it appends. Returning less than it was given
// would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

// Keeps a reference to the namespace, which must outlive the browser. `downloads_` is built from
// the member `dir_`, as the parameter has been moved from by then; this needs `dir_` to stay
// declared first.
Browser::Browser(const net::Namespace& ns, fs::path dir, int port)
    : ns_(ns), dir_(std::move(dir)), downloads_(dir_ / "downloads"), port_(port) {}

Result<std::unique_ptr<Browser>> Browser::start(const net::Namespace& ns, const fs::path& dir,
                                                const std::vector<fs::path>& trusted_cas, int port) {
  // Checked before anything is created, so a missing program leaves no directories or processes
  // behind.
  for (const char* program : {kChromium, kDriver, kCertutil}) {
    if (::access(program, X_OK) != 0) {
      return unexpected(Error(std::string("the browser tests need ") + program +
                              " (Debian's chromium, chromium-driver and libnss3-tools: scripts/packages-test)"));
    }
  }
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // From here on an early return destroys the browser, and its destructor ends what has been
  // started.
  std::unique_ptr<Browser> b(new Browser(ns, dir, port));
  std::error_code ec;
  fs::create_directories(b->downloads_, ec);
  // This is where Chromium looks below its HOME, which is set to `dir` when the driver is started.
  const fs::path nss = dir / ".pki" / "nssdb";
  fs::create_directories(nss, ec);
  if (ec) return unexpected(Error("cannot make the browser's directories: " + ec.message()));
  const std::string db = quoted("sql:" + nss.string());
  std::string script = std::string(kCertutil) + " -N --empty-password -d " + db;
  int n = 0;
  for (const fs::path& ca : trusted_cas) {
    // Each CA gets its own numbered nickname, and && stops the script at the first command that
    // fails. The trust flags accept the CA for TLS servers and for nothing else.
    script += " && " + std::string(kCertutil) + " -A -d " + db + " -t 'C,,' -n kestrune-test-ca-" +
              std::to_string(n++) + " -i " + quoted(ca.string());
  }
  if (std::system((script + " > " + quoted((dir / "certutil.log").string()) + " 2>&1").c_str()) != 0) {
    std::ifstream log(dir / "certutil.log");
    return unexpected(Error("certutil could not make the browser's NSS database: " +
                            std::string(std::istreambuf_iterator<char>(log), {})));
  }

  const std::string log = (dir / "chromedriver.log").string();
  // Both ip netns exec and env replace themselves with the program they run, so the forked pid
  // ends up being chromedriver itself. The destructor relies on that when it signals the pid.
  const std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns.name(), "/usr/bin/env",
                                         "HOME=" + dir.string(), kDriver, "--port=" + std::to_string(port)};
  b->driver_ = ::fork();
  if (b->driver_ == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test process.
    if (out < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (b->driver_ < 0) return unexpected(Error("cannot start chromedriver"));
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto status = b->command("GET", "/status", "");
    // A refused connection is expected until the driver listens, so a failed command just means
    // another try, as does a reply that is not ready yet.
    if (status && json::parse(*status, nullptr, false).value("ready", false)) break;
    if (std::chrono::steady_clock::now() > stop) {
      std::ifstream in(log);
      return unexpected(Error("chromedriver did not come up: " + std::string(std::istreambuf_iterator<char>(in), {})));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  json options;
  options["binary"] = kChromium;
  options["args"] = {"--headless=new", "--no-sandbox", "--user-data-dir=" + (dir / "profile").string(),
                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-default-apps", "--disable-extensions"};
  // The same folder that wait_for_download watches. The prompt is off because nobody could answer
  // it.
  options["prefs"] = {{"download.default_directory", b->downloads_.string()}, {"download.prompt_for_download", false}};
  json caps;
  caps["capabilities"]["alwaysMatch"] = {{"browserName", "chrome"}, {"goog:chromeOptions", options}};
  auto session = b->command("POST", "/session", caps.dump());
  if (!session) return unexpected(Error("the browser session did not start: " + session.error().message()));
  const json value = json::parse(*session, nullptr, false);
  if (!value.is_object() || !value.contains("sessionId")) return unexpected(Error("no session id in: " + *session));
  // Set only once the id is known; while it is empty, the destructor sends no DELETE.
  b->session_ = value["sessionId"].get<std::string>();
  return b;
}

Browser::~Browser() {
  // Goes first, while the driver can still answer, so that it closes Chromium itself.
  if (!session_.empty()) (void)command("DELETE", "/session/" + session_, "");
  if (driver_ > 0) {
    ::kill(driver_, SIGTERM);
    const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid gives 0 while the child still runs; the pid, once it is reaped, or -1 ends the loop.
    // After five seconds the child is killed and reaped with a blocking wait, so no zombie stays.
    while (::waitpid(driver_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > stop) {
        ::kill(driver_, SIGKILL);
        ::waitpid(driver_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// Fails in three ways: curl could not complete the exchange, the reply is not an object with a
// "value", or the HTTP status is 400 or more.
Result<std::string> Browser::command(const std::string& method, const std::string& path, const std::string& body) {
  // The socket is made inside the namespace: chromedriver listens on its loopback only.
  auto entered = ns_.enter();
  if (!entered) return unexpected(std::move(entered.error()));
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return unexpected(Error("curl_easy_init failed"));
  std::string reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Ignores proxy settings from the environment, which could otherwise send this loopback request
  // to a proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    // curl does not copy this body; the caller's string stays alive until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Freed before the result is checked, so the error returns below need no cleanup.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return unexpected(Error(method + " " + path + ": " + curl_easy_strerror(rc)));
  const json value = json::parse(reply, nullptr, false);
  if (!value.is_object() || !value.contains("value")) {
    return unexpected(Error(method + " " + path + ": not a WebDriver reply: " + reply));
  }
  if (status >= 400) {
    const json& v = value["value"];
    // Uses the WebDriver message if there is one, otherwise the whole reply.
    return unexpected(Error(method + " " + path + ": " + (v.is_object() ? v.value("message", reply) : reply)));
  }
  // A string comes back bare and anything else as JSON text: a page source is plain HTML, a null
  // result is the four letters null, and an element is an object that find parses again.
  return value["value"].is_string() ? value["value"].get<std::string>() : value["value"].dump();
}

Result<void> Browser::navigate(const std::string& url) {
  // Building the body as JSON escapes the URL; dump throws if it is not valid UTF-8.
  auto r = command("POST", "/session/" + session_ + "/url", json{{"url", url}}.dump());
  if (!r) return unexpected(std::move(r.error()));
  return {};
}

// Looks once: no implicit wait is set, so an element that is not there yet is an error. The id
// stops working when the page is replaced.
Result<std::string> Browser::find(const std::string& css) {
  auto r = command("POST", "/session/" + session_ + "/element", json{{"using", "css selector"}, {"value", css}}.dump());
  if (!r) return unexpected(std::move(r.error()));
  const json value = json::parse(*r, nullptr, false);
  if (!value.is_object() || !value.contains(kElementKey)) return unexpected(Error("no element in: " + *r));
  return value[kElementKey].get<std::string>();
}

Result<void> Browser::send_keys(const std::string& element, const std::string& text) {
  auto r = command("POST", "/session/" + session_ + "/element/" + element + "/value", json{{"text", text}}.dump());
  if (!r) return unexpected(std::move(r.error()));
  return {};
}

Result<void> Browser::click(const std::string& element) {
  // WebDriver wants a JSON object as the body of a POST, even with no parameters.
  auto r = command("POST", "/session/" + session_ + "/element/" + element + "/click", "{}");
  if (!r) return unexpected(std::move(r.error()));
  return {};
}

Result<std::string> Browser::page_source() { return command("GET", "/session/" + session_ + "/source", ""); }

// Chromium writes to a .crdownload file and renames it at the end. Any such file in the folder
// holds up the result, even one from another download.
Result<fs::path> Browser::wait_for_download(const std::string& name, std::chrono::milliseconds limit) const {
  const fs::path done = downloads_ / name;
  const auto stop = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool partial = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(downloads_, ec)) {
      partial = partial || entry.path().extension() == ".crdownload";
    }
    if (!partial && fs::exists(done)) return done;
    // Tested after the look, so even a limit of zero checks the folder once.
    if (std::chrono::steady_clock::now() > stop) {
      std::string seen;
      for (const auto& entry : fs::directory_iterator(downloads_, ec)) seen += " " + entry.path().filename().string();
      return unexpected(Error("no finished download named " + name + " (the folder holds:" + seen + ")"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace test_support::browser
