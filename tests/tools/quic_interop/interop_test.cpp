// Our QUIC meets a QUIC stack no one here wrote: ngtcp2's example HTTP/3 server and client from
// Debian, run as separate processes on loopback, fetching a file bit-exact, also when they drop 5%
// of the datagrams in each direction.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// 100 MiB, the size the transfers must manage. Under the sanitizers the lossy transfers move 16 MiB:
// they are bound by recovery waits rather than by the bytes, and the sanitized run must stay short;
// the full size with loss runs in the optimised build (and in the benchmark).
std::uint64_t file_size(double loss) { return kSanitized && loss > 0 ? 16ull << 20 : 100ull << 20; }

const char* kServer = "/usr/sbin/gtlsserver";
const char* kClient = "/usr/bin/gtlsclient";

std::string tool() { return test_support::binary_dir() + "/tools/quic_interop/quic_interop"; }

// A child process with its standard output in a pipe and its standard error in a file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& err_file) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool started() const { return pid_ > 0; }

  // The first line of standard output (without its line feed).
  std::string first_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  // The exit status, or -1 when it did not exit in time (then it is killed).
  int wait(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        status_ = -1;
        break;
      }
      std::this_thread::sleep_for(5ms);  // a real process: there is no clock to advance
    }
    return *status_;
  }

  void stop() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      wait(10s);
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

// A UDP port that was free a moment ago on 127.0.0.1 (for a peer that cannot report the one it bound).
std::uint16_t free_udp_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Whether some socket is bound to UDP `port` (the kernel's table of UDP sockets).
bool udp_port_bound(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X ", port);
  while (std::getline(in, line))
    if (line.find(want) != std::string::npos && line.find(want) < 20) return true;
  return false;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y || fs::file_size(a) != fs::file_size(b)) return false;
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
  return true;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory with a self-signed certificate for localhost and 127.0.0.1, another one that
// nothing trusts, and files to serve (pseudo-random bytes of a fixed seed).
class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("kestrune-quic-interop-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www");
    std::ofstream(dir_ / "cert.tmpl") << "cn = localhost\ndns_name = localhost\nip_address = 127.0.0.1\n"
                                         "ca\ntls_www_server\nsigning_key\nexpiration_days = 2\n";
    const std::string d = dir_.string();
    const std::string cmd =
        "(cd " + d + " && for n in cert other; do certtool --generate-privkey --key-type=ecdsa --outfile $n.key && "
        "certtool --generate-self-signed --load-privkey $n.key --template cert.tmpl --outfile $n.pem || exit 1; "
        "done) >/dev/null 2>&1";
    certs_ok_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A served file of `size` bytes, made once per size.
  static std::string served_file(std::uint64_t size) {
    const std::string name = "data-" + std::to_string(size);
    const fs::path p = dir_ / "www" / name;
    if (fs::exists(p) && fs::file_size(p) == size) return name;
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t x = 0x9e3779b97f4a7c15ull ^ size;
    for (std::uint64_t done = 0; done < size;) {
      for (auto& w : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      const std::uint64_t n = std::min<std::uint64_t>(size - done, block.size() * 8);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      done += n;
    }
    return name;
  }

  // A per-test directory for what a client writes and what the processes log.
  fs::path work(const std::string& name) {
    fs::path p = dir_ / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }

  static std::string loss_text(double loss) {
    std::ostringstream s;
    s << loss;
    return s.str();
  }

  static inline fs::path dir_;
  static inline bool certs_ok_ = false;
};

class InteropLossTest : public InteropTest, public ::testing::WithParamInterface<double> {};

// Our client fetches a file from ngtcp2's server, verifying its certificate against the test's anchor.
TEST_P(InteropLossTest, OurClientFetchesFromNgtcp2Server) {
  ASSERT_TRUE(certs_ok_) << "certtool failed";
  const double loss = GetParam();
  const std::string name = served_file(file_size(loss));
  const fs::path w = work("client-" + std::to_string(static_cast<int>(loss * 100)));
  const std::uint16_t port = free_udp_port();
  Child server({kServer, "-q", "--tx-loss", loss_text(loss), "--rx-loss", loss_text(loss), "-d",
                (dir_ / "www").string(), "127.0.0.1", std::to_string(port), (dir_ / "cert.key").string(),
                (dir_ / "cert.pem").string()},
               w / "server.err");
  ASSERT_TRUE(server.started());
  for (int i = 0; i < 400 && !udp_port_bound(port); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(udp_port_bound(port)) << read_text(w / "server.err");
  Child client({tool(), "client", "--connect", "127.0.0.1:" + std::to_string(port), "--server-name", "localhost",
                "--trust-anchor", (dir_ / "cert.pem").string(), "--path", "/" + name, "--output",
                (w / "out").string(), "--timeout", "240"},
               w / "client.err");
  ASSERT_EQ(client.wait(250s), 0) << read_text(w / "client.err");
  EXPECT_TRUE(same_file(w / "out", dir_ / "www" / name));
  server.stop();
}

// ngtcp2's client fetches a file from our server.
TEST_P(InteropLossTest, Ngtcp2ClientFetchesFromOurServer) {
  ASSERT_TRUE(certs_ok_) << "certtool failed";
  const double loss = GetParam();
  const std::string name = served_file(file_size(loss));
  const fs::path w = work("server-" + std::to_string(static_cast<int>(loss * 100)));
  Child server({tool(), "server", "--listen", "127.0.0.1:0", "--cert", (dir_ / "cert.pem").string(), "--key",
                (dir_ / "cert.key").string(), "--root", (dir_ / "www").string(), "--once", "--timeout", "240"},
               w / "server.err");
  ASSERT_TRUE(server.started());
  const std::string line = server.first_line();
  ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line << read_text(w / "server.err");
  const std::string port = line.substr(13);
  Child client({kClient, "-q", "--tx-loss", loss_text(loss), "--rx-loss", loss_text(loss),
                "--exit-on-all-streams-close", "--download", w.string(), "127.0.0.1", port,
                "https://127.0.0.1:" + port + "/" + name},
               w / "client.err");
  ASSERT_EQ(client.wait(250s), 0) << read_text(w / "client.err");
  EXPECT_TRUE(same_file(w / name, dir_ / "www" / name));
  // The server ends by itself once its one connection has closed. With loss the client's one
  // CONNECTION_CLOSE may be dropped, and then only the idle timeout (30 s) ends the connection.
  if (loss == 0) {
    EXPECT_EQ(server.wait(30s), 0) << read_text(w / "server.err");
  } else {
    server.stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, InteropLossTest, ::testing::Values(0.0, 0.05),
                         [](const auto& info) { return info.param == 0.0 ? "NoLoss" : "Loss5Percent"; });

// Our client refuses a server whose certificate it was not told to trust or that names another
// host, and says why.
TEST_F(InteropTest, OurClientRefusesAnUntrustedCertificate) {
  ASSERT_TRUE(certs_ok_) << "certtool failed";
  const std::string name = served_file(1000);
  const fs::path w = work("untrusted");
  const std::uint16_t port = free_udp_port();
  Child server({kServer, "-q", "-d", (dir_ / "www").string(), "127.0.0.1", std::to_string(port),
                (dir_ / "cert.key").string(), (dir_ / "cert.pem").string()},
               w / "server.err");
  for (int i = 0; i < 400 && !udp_port_bound(port); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(udp_port_bound(port));
  // An anchor that did not sign it, the built-in anchors, and the right anchor for another name.
  const struct {
    const char* anchor;
    const char* name;
  } cases[] = {{"other.pem", "localhost"}, {"", "localhost"}, {"cert.pem", "example.com"}};
  for (const auto& c : cases) {
    std::vector<std::string> args{tool(), "client", "--connect", "127.0.0.1:" + std::to_string(port),
                                  "--server-name", c.name, "--path", "/" + name, "--output",
                                  (w / "out").string(), "--timeout", "20"};
    if (*c.anchor) args.insert(args.end(), {"--trust-anchor", (dir_ / c.anchor).string()});
    Child client(args, w / "client.err");
    EXPECT_EQ(client.wait(30s), 1) << c.anchor << " " << c.name;
    EXPECT_NE(read_text(w / "client.err").find("connection closed"), std::string::npos) << read_text(w / "client.err");
    EXPECT_EQ(fs::file_size(w / "out"), 0u);
  }
  server.stop();
}

// Our own client and server meet over X.509 too; a missing file is a 404, not a hang.
TEST_F(InteropTest, OurClientAndServerTogether) {
  ASSERT_TRUE(certs_ok_) << "certtool failed";
  const std::string name = served_file(3 << 20);
  const fs::path w = work("ours");
  Child server({tool(), "server", "--listen", "127.0.0.1:0", "--cert", (dir_ / "cert.pem").string(), "--key",
                (dir_ / "cert.key").string(), "--root", (dir_ / "www").string(), "--timeout", "120"},
               w / "server.err");
  const std::string line = server.first_line();
  ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line << read_text(w / "server.err");
  const std::string port = line.substr(13);
  auto fetch = [&](const std::string& path, const fs::path& out) {
    Child client({tool(), "client", "--connect", "127.0.0.1:" + port, "--server-name", "127.0.0.1",
                  "--trust-anchor", (dir_ / "cert.pem").string(), "--path", path, "--output", out.string(),
                  "--timeout", "60"},
                 w / "client.err");
    return client.wait(90s);
  };
  ASSERT_EQ(fetch("/" + name, w / "out"), 0) << read_text(w / "client.err");
  EXPECT_TRUE(same_file(w / "out", dir_ / "www" / name));
  for (const char* path : {"/missing", "/../cert.key", "/www/" , "/"}) {
    EXPECT_EQ(fetch(path, w / "none"), 1) << path;
    EXPECT_NE(read_text(w / "client.err").find("status 404"), std::string::npos) << path << read_text(w / "client.err");
  }
  server.stop();
}

}  // namespace
