/*
 * Requests enter through `answer`, which either serves a link from `links_` or hands a
 * registration to `create`. That starts a child process whose output file becomes the download,
 * and a detached thread waits for the child to exit. The thread touches no link itself: it posts
 * the exit status to `io_`, where `finished` records the outcome that later status and download
 * requests read. `links_` therefore needs no lock as long as the routes, `force` and `close` also
 * run on the io_context's thread.
 */
#include "weblinks.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace fake_service {
namespace {

using nlohmann::json;

WebAnswer message(unsigned status, const std::string& text) {
  return WebAnswer{status, json{{"message", text}}.dump(), "application/json", ""};
}

// attachment; filename="ASCII, one '_' per other character"; filename*=UTF-8''percent-encoded
std::string disposition(const std::string& name) {
  // Builds both forms in one pass over the UTF-8 bytes. For "é" (C3 A9) the ASCII form gets one
  // '_' from C3 and nothing from A9, while the encoded form gets %C3%A9. A quote or backslash
  // becomes '_' because it would end or escape the quoted string.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string ascii, encoded;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      if (c >= 0xC0) ascii.push_back('_');  // a lead byte; continuation bytes add nothing
    } else {
      ascii.push_back(c < 0x20 || c == 0x7F || c == '"' || c == '\\' ? '_' : ch);
    }
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
    if (plain) {
      encoded.push_back(ch);
    } else {
      encoded += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

std::string fresh_code(unsigned n) {
  static std::mt19937_64 random{std::random_device{}()};
  std::ostringstream out;
  // `n` is written before `std::hex` takes effect, so the counter is decimal and only the random
  // part is hexadecimal.
  out << "wl" << n << std::hex << (random() & 0xFFFFFFFFFFull);
  return out.str();
}

}  // namespace

WebLinks::WebLinks(boost::asio::io_context& io, std::map<std::string, std::string>& tokens,
                   std::function<void(const std::string&)> say)
    : io_(io), tokens_(tokens), say_(std::move(say)) {}

std::optional<WebAnswer> WebLinks::answer(const std::string& method, const std::string& path, const std::string& body,
                                          const std::string& authorization, const std::string& reached) {
  static const std::string kLinks = "/v1/weblink/", kStatus = "/status", kDownload = "/w/";
  if (method == "POST" && path == "/v1/weblink") return create(body, authorization, reached);
  // The strict size test demands a non-empty code and keeps prefix and suffix from sharing a
  // slash. "/v1/weblink/status" has 18 characters against 12 + 7, so it is rejected here;
  // otherwise the length passed to `substr` would wrap below zero.
  if (method == "GET" && path.rfind(kLinks, 0) == 0 && path.size() > kLinks.size() + kStatus.size() &&
      path.compare(path.size() - kStatus.size(), kStatus.size(), kStatus) == 0) {
    const auto it = links_.find(path.substr(kLinks.size(), path.size() - kLinks.size() - kStatus.size()));
    if (it == links_.end()) return message(404, "no such link");
    const Link& link = it->second;
    json reply;
    // A forced value wins over the real state, but the size below still depends on the real pull.
    reply["status"] = link.forced ? *link.forced : link.running ? "working" : link.pulled ? "ready" : "error";
    if (link.pulled) reply["size"] = link.size;
    return WebAnswer{200, reply.dump(), "application/json", ""};
  }
  if (method == "GET" && path.rfind(kDownload, 0) == 0) {
    const auto it = links_.find(path.substr(kDownload.size()));
    if (it == links_.end() || !it->second.pulled) return message(404, "no such download");
    std::ifstream in(it->second.file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return WebAnswer{200, std::move(bytes).str(), "application/octet-stream", disposition(it->second.filename)};
  }
  return std::nullopt;
}

WebAnswer WebLinks::create(const std::string& body, const std::string& authorization, const std::string& reached) {
  // The prefix test comes first so that `substr(7)` is never reached with a header shorter than
  // "Bearer ".
  if (authorization.rfind("Bearer ", 0) != 0 || !tokens_.contains(authorization.substr(7))) {
    return message(401, "unknown token");
  }
  // With exceptions turned off, malformed JSON yields a discarded value, which fails `is_object`
  // and so gets the 400.
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("ticket") || !request["ticket"].is_string() ||
      !request.contains("filename") || !request["filename"].is_string()) {
    return message(400, "bad request");
  }
  if (blob_peer_.empty()) return message(500, "the gateway cannot pull (no --blob-peer)");
  // The directory is made on the first registration that gets this far and reused afterwards.
  // `mkdtemp` replaces the X's in place, hence the writable string.
  if (dir_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fake-gateway-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return message(500, "no room for pulled files");
    dir_ = tmpl;
  }
  const std::string code = fresh_code(next_++);
  Link link;
  link.filename = request["filename"].get<std::string>();
  // The file on disk is named by the code; the requested filename is used only in the download's
  // header.
  link.file = dir_ / code;
  const std::string ticket = request["ticket"].get<std::string>();
  const std::string log = (dir_ / (code + ".log")).string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1, so that stderr goes to the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args = {blob_peer_, "fetch", ticket, link.file.string()};
  // These pointers refer into the strings of `args`, which must stay alive and unchanged until the
  // spawn; the list ends with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&link.pid, blob_peer_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // `posix_spawn` returns the error number directly. Leaving here means no waiting thread is
  // started and no link is registered.
  if (spawned != 0) return message(500, "cannot start the pull");

  // Even if the child exits at once, `finished` cannot run before the link is stored below, since
  // its handler needs the io_context's thread that is still busy here.
  std::thread([this, code, pid = link.pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    boost::asio::post(io_, [this, code, status] { finished(code, status); });
  }).detach();
  links_.emplace(code, std::move(link));
  json reply;
  reply["code"] = code;
  reply["url"] = "https://" + reached + "/w/" + code;
  return WebAnswer{200, reply.dump(), "application/json", ""};
}

void WebLinks::finished(const std::string& code, int status) {
  Link& link = links_.at(code);
  link.running = false;
  std::error_code ec;
  // The error code form turns a missing file into a failed pull instead of an exception, even when
  // the child exited with 0.
  const auto size = std::filesystem::file_size(link.file, ec);
  link.pulled = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !ec;
  if (link.pulled) {
    link.size = size;
    say_("weblink " + code + " pulled " + std::to_string(size));
  } else {
    say_("weblink " + code + " failed");
  }
}

bool WebLinks::force(const std::string& code, const std::string& value) {
  const auto it = links_.find(code);
  if (it == links_.end()) return false;
  it->second.forced = value;
  return true;
}

void WebLinks::close() {
  for (auto& [code, link] : links_) {
    if (link.running && link.pid > 0) ::kill(link.pid, SIGKILL);
  }
  if (!dir_.empty()) {
    // Errors while removing are ignored, so closing goes on regardless.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace fake_service
