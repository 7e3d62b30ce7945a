#include "platform/dns/resolver.h"

#include <ares.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/async/oneshot.h"
#include "platform/dns/invalid_name.h"
#include "platform/dns/secure_transport.h"

namespace platform::dns {

namespace asio = async::asio;
using boost::asio::ip::address;
using error::unexpected;

using QueryResult = error::Result<std::vector<Record>, ResolveError>;

ResolveError ResolveError::invalid_domain(error::Location where) {
  return ResolveError(ResolveErrorKind::InvalidDomain,
                      "no such name: the .invalid domain is never resolved (RFC 6761)", 0, where);
}
ResolveError ResolveError::no_name_servers(error::Location where) {
  return ResolveError(ResolveErrorKind::NoNameServers, "no name servers", 0, where);
}
ResolveError ResolveError::query(int status, std::string text, error::Location where) {
  return ResolveError(ResolveErrorKind::Query, std::move(text), status, where);
}

namespace {

constexpr int kEdnsPayload = 1232;
constexpr int kMaxCnameLinks = 8;

// Function-local, so that a static initializer elsewhere (the tests' hermetic seam) may set them.
std::mutex& paths_mu() {
  static std::mutex mu;
  return mu;
}
SystemPaths& paths() {
  static SystemPaths p;
  return p;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string without_dot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return lower(s);
}

void init_library() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

// The whole file; nullopt when it does not exist, an error text when it cannot be read.
error::Result<std::optional<std::string>> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return unexpected(error::Error("cannot read " + path + ": " + std::strerror(errno)));
  }
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return unexpected(error::Error("cannot read " + path + ": " + std::strerror(err)));
    }
  }
  ::close(fd);
  return text;
}

// The "nameserver" lines of a resolv.conf, in order (addresses that do not parse are skipped).
std::vector<NameServer> nameserver_lines(const std::string& text) {
  std::vector<NameServer> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    boost::system::error_code ec;
    address ip = boost::asio::ip::make_address(value, ec);
    if (!ec) out.push_back({ip, 53, Transport::Udp, {}, {}});
  }
  return out;
}

// A channel that reads `resolv_conf` (or an empty configuration when none), with our flags.
error::Result<ares_channel> make_channel(const std::optional<std::string>& resolv_conf, bool tcp_only,
                                         void (*sock_cb)(void*, ares_socket_t, int, int), void* sock_data) {
  init_library();
  ares_options opts{};
  int mask = ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ | ARES_OPT_RESOLVCONF;
  opts.flags = ARES_FLAG_EDNS | (tcp_only ? ARES_FLAG_USEVC : 0);
  opts.ednspsz = kEdnsPayload;
  std::string path = resolv_conf.value_or("/dev/null");
  opts.resolvconf_path = path.data();
  if (!resolv_conf) {
    // No search list from the host name or the environment either.
    mask |= ARES_OPT_DOMAINS;
    opts.domains = nullptr;
    opts.ndomains = 0;
  }
  if (sock_cb) {
    mask |= ARES_OPT_SOCK_STATE_CB;
    opts.sock_state_cb = sock_cb;
    opts.sock_state_cb_data = sock_data;
  }
  ares_channel channel = nullptr;
  const int status = ares_init_options(&channel, &opts, mask);
  if (status != ARES_SUCCESS) return unexpected(error::Error(std::string("c-ares: ") + ares_strerror(status)));
  return channel;
}

error::Result<void> set_servers(ares_channel channel, const std::vector<const NameServer*>& servers) {
  std::vector<ares_addr_port_node> nodes(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    ares_addr_port_node& n = nodes[i];
    n.next = i + 1 < servers.size() ? &nodes[i + 1] : nullptr;
    const address& ip = servers[i]->ip;
    if (ip.is_v4()) {
      n.family = AF_INET;
      auto b = ip.to_v4().to_bytes();
      std::memcpy(&n.addr.addr4, b.data(), 4);
    } else {
      n.family = AF_INET6;
      auto b = ip.to_v6().to_bytes();
      std::memcpy(&n.addr.addr6, b.data(), 16);
    }
    n.udp_port = servers[i]->port;
    n.tcp_port = servers[i]->port;
  }
  const int status = ares_set_servers_ports(channel, nodes.empty() ? nullptr : nodes.data());
  if (status != ARES_SUCCESS) return unexpected(error::Error(std::string("c-ares: ") + ares_strerror(status)));
  return {};
}

std::vector<NameServer> get_servers(ares_channel channel) {
  std::vector<NameServer> out;
  ares_addr_port_node* list = nullptr;
  if (ares_get_servers_ports(channel, &list) != ARES_SUCCESS) return out;
  for (auto* n = list; n != nullptr; n = n->next) {
    NameServer s;
    if (n->family == AF_INET) {
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &n->addr.addr4, 4);
      s.ip = boost::asio::ip::address_v4(b);
    } else {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &n->addr.addr6, 16);
      s.ip = boost::asio::ip::address_v6(b);
    }
    s.port = static_cast<std::uint16_t>(n->udp_port ? n->udp_port : 53);
    out.push_back(s);
  }
  ares_free_data(list);
  return out;
}

// hosts(5): an address, then names; '#' starts a comment.
std::unordered_map<std::string, std::vector<address>> read_hosts(const std::string& path) {
  std::unordered_map<std::string, std::vector<address>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string ip_text, name;
    if (!(words >> ip_text)) continue;
    boost::system::error_code ec;
    address ip = boost::asio::ip::make_address(ip_text, ec);
    if (ec) continue;
    while (words >> name) out[without_dot(name)].push_back(ip);
  }
  return out;
}

// The records of `type` owned by the question's name or a name its CNAME chain leads to.
std::vector<Record> owned_records(Message& m, std::uint16_t type) {
  std::vector<Record> out;
  if (m.questions.empty()) return out;
  std::vector<Name> owners{m.questions[0].name};
  for (int link = 0; link < kMaxCnameLinks; ++link) {
    bool grew = false;
    for (const Record& r : m.answers) {
      if (r.type != rr_type::kCname) continue;
      const Name& target = std::get<Name>(r.data);
      const bool owned = std::any_of(owners.begin(), owners.end(), [&](const Name& o) { return o.same_as(r.name); });
      const bool known = std::any_of(owners.begin(), owners.end(), [&](const Name& o) { return o.same_as(target); });
      if (owned && !known) {
        owners.push_back(target);
        grew = true;
        break;
      }
    }
    if (!grew) break;
  }
  for (Record& r : m.answers) {
    if (r.type != type) continue;
    if (std::any_of(owners.begin(), owners.end(), [&](const Name& o) { return o.same_as(r.name); })) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// A checked answer from a name server over TLS or HTTPS, read as c-ares reads one: a failing RCODE
// or an answer section without records is an error with c-ares's status for it.
QueryResult secure_answer(Message& m, std::uint16_t type) {
  int status = ARES_SUCCESS;
  switch (m.header.rcode()) {
    case 0: status = m.answers.empty() ? ARES_ENODATA : ARES_SUCCESS; break;
    case 1: status = ARES_EFORMERR; break;
    case 2: status = ARES_ESERVFAIL; break;
    case 3: status = ARES_ENOTFOUND; break;
    case 4: status = ARES_ENOTIMP; break;
    case 5: status = ARES_EREFUSED; break;
    default: status = ARES_EBADRESP; break;
  }
  if (status != ARES_SUCCESS) return unexpected(ResolveError::query(status, ares_strerror(status)));
  return owned_records(m, type);
}

// A negative answer (no such name, no such record) ends a query: no further server is asked.
bool is_negative(const QueryResult& r) {
  return !r && r.error().kind() == ResolveErrorKind::Query &&
         (r.error().ares_status() == ARES_ENOTFOUND || r.error().ares_status() == ARES_ENODATA);
}

}  // namespace

SystemPaths system_paths() {
  std::lock_guard lock(paths_mu());
  return paths();
}

void set_system_paths(SystemPaths p) {
  std::lock_guard lock(paths_mu());
  paths() = std::move(p);
}

error::Result<ResolverConfig> read_system_config() {
  const std::string path = system_paths().resolv_conf;
  auto text = read_file(path);
  if (!text) return unexpected(std::move(text.error()));
  auto channel = make_channel(path, false, nullptr, nullptr);
  if (!channel) return unexpected(std::move(channel.error()));
  ResolverConfig config;
  config.resolv_conf = path;
  config.name_servers = get_servers(*channel);
  ares_destroy(*channel);
  // c-ares drops the site-local fec0:0:0:ffff::1-3 while reading and then falls back to the local
  // server, so a file naming only those would read back as 127.0.0.1. The file's own list is kept
  // whenever it names servers; c-ares's list (its default) only when it names none.
  if (*text) {
    if (auto listed = nameserver_lines(**text); !listed.empty()) config.name_servers = std::move(listed);
  }
  return config;
}

class Resolver::State {
 public:
  State(ResolverConfig config, ResolverOptions options, std::shared_ptr<boost::asio::ssl::context> tls,
        async::Clock* clock)
      : config_(std::move(config)), options_(options), tls_(std::move(tls)), clock_(clock) {}

  ~State() {
    {
      std::lock_guard lock(thread_mu_);
      if (thread_.joinable()) {
        work_.reset();
        ioc_.stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
          thread_.detach();
        } else {
          thread_.join();
        }
      }
    }
    // Pending queries complete here with ARES_EDESTRUCTION; their receivers see it or are gone.
    for (Channel* ch : {&main_, &tcp_}) {
      if (ch->channel) ares_destroy(ch->channel);
      ch->channel = nullptr;
    }
    for (auto& [fd, w] : watches_) w->descriptor.release();
    watches_.clear();
  }

  error::Result<void> init() {
    std::vector<const NameServer*> udp, tcp;
    for (const NameServer& s : config_.name_servers) {
      if (s.transport == Transport::Udp) udp.push_back(&s);
      if (s.transport == Transport::Tcp) tcp.push_back(&s);
      if (s.transport == Transport::Tls || s.transport == Transport::Https) has_tls_ = true;
    }
    hosts_ = read_hosts(system_paths().hosts);
    for (auto [ch, list, tcp_only] : {std::tuple{&main_, &udp, false}, std::tuple{&tcp_, &tcp, true}}) {
      if (list->empty()) continue;
      ch->state = this;
      auto c = make_channel(config_.resolv_conf, tcp_only, &State::on_socket_state, ch);
      if (!c) return unexpected(std::move(c.error()));
      ch->channel = *c;
      if (auto ok = set_servers(ch->channel, *list); !ok) return unexpected(std::move(ok.error()));
    }
    return {};
  }

  async::Clock& clock() const { return clock_ ? *clock_ : async::Clock::real(); }

  std::optional<std::vector<Record>> hosts_answer(const std::string& name, std::uint16_t type) const {
    if (type != rr_type::kA && type != rr_type::kAaaa) return std::nullopt;
    auto it = hosts_.find(without_dot(name));
    if (it == hosts_.end()) return std::nullopt;
    std::vector<Record> out;
    for (const address& ip : it->second) {
      Record r;
      if (auto n = Name::from_text(name)) r.name = std::move(*n);
      if (type == rr_type::kA && ip.is_v4()) {
        r.type = rr_type::kA;
        r.data = ip.to_v4().to_bytes();
        out.push_back(std::move(r));
      } else if (type == rr_type::kAaaa && ip.is_v6()) {
        r.type = rr_type::kAaaa;
        r.data = ip.to_v6().to_bytes();
        out.push_back(std::move(r));
      }
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  std::optional<std::vector<Record>> cached(const std::string& key) {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    const auto now = clock().now();
    if (it->second.epoch != epoch_ || now >= it->second.expires) {
      lru_.erase(it->second.lru);
      cache_.erase(it);
      return std::nullopt;
    }
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.records;
  }

  void store(const std::string& key, const std::vector<Record>& records) {
    if (records.empty() || options_.cache_entries == 0) return;
    std::uint32_t ttl = UINT32_MAX;
    for (const Record& r : records) ttl = std::min(ttl, (r.ttl & 0x80000000u) ? 0u : r.ttl);
    const auto keep = std::min<std::chrono::seconds>(std::chrono::seconds(ttl), options_.max_positive_ttl);
    if (keep.count() <= 0) return;
    std::lock_guard lock(cache_mu_);
    const auto now = clock().now();
    if (auto it = cache_.find(key); it != cache_.end()) {
      lru_.erase(it->second.lru);
      cache_.erase(it);
    }
    while (cache_.size() >= options_.cache_entries) {
      cache_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(key);
    cache_.emplace(key, Entry{records, epoch_, now + keep, lru_.begin()});
  }

  void clear_cache() {
    // Everything stored so far is stale: an epoch rather than an instant, so that an answer stored at
    // the same reading of a coarse (or virtual) clock after the call still counts.
    std::lock_guard lock(cache_mu_);
    ++epoch_;
  }

  bool has_servers() const { return main_.channel || tcp_.channel; }
  bool has_secure() const { return has_tls_; }
  const std::shared_ptr<boost::asio::ssl::context>& tls() const { return tls_; }

  // Sends the query from the resolver's thread; `tx` gets the outcome.
  void start(std::string name, std::uint16_t type, async::OneshotSender<QueryResult> tx) {
    ensure_thread();
    auto p = std::make_unique<Pending>(Pending{this, std::move(name), type, std::move(tx), false});
    boost::asio::post(ioc_, [p = std::move(p)]() mutable {
      State* st = p->state;
      st->search(p.release(), st->main_.channel ? &st->main_ : &st->tcp_);
    });
  }

  const ResolverConfig& config() const { return config_; }

 private:
  struct Channel {
    State* state = nullptr;
    ares_channel channel = nullptr;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };
  struct Pending {
    State* state;
    std::string name;
    std::uint16_t type;
    async::OneshotSender<QueryResult> tx;
    bool on_tcp;
  };
  struct Watch {
    Watch(boost::asio::io_context& ioc, int fd, Channel* ch) : descriptor(ioc, fd), channel(ch) {}
    boost::asio::posix::stream_descriptor descriptor;
    Channel* channel;
    bool want_read = false, want_write = false, reading = false, writing = false, alive = true;
  };
  struct Entry {
    std::vector<Record> records;
    std::uint64_t epoch;
    async::Clock::TimePoint expires;
    std::list<std::string>::iterator lru;
  };

  void ensure_thread() {
    std::lock_guard lock(thread_mu_);
    if (thread_.joinable()) return;
    work_.emplace(ioc_.get_executor());
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void search(Pending* p, Channel* ch) {
    p->on_tcp = ch == &tcp_;
    ares_search(ch->channel, p->name.c_str(), kClassIn, p->type, &State::on_answer, p);
    rearm_timer(*ch);
  }

  static void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(arg));
    State* st = p->state;
    if (status == ARES_SUCCESS) {
      auto m = parse_message({abuf, static_cast<std::size_t>(std::max(alen, 0))});
      if (!m) {
        (void)std::move(p->tx).send(unexpected(ResolveError::bad_answer(std::move(m.error()))));
        return;
      }
      (void)std::move(p->tx).send(owned_records(*m, p->type));
      return;
    }
    const bool negative = status == ARES_ENOTFOUND || status == ARES_ENODATA;
    if (!negative && status != ARES_EDESTRUCTION && status != ARES_ECANCELLED && !p->on_tcp && st->tcp_.channel &&
        st->main_.channel) {
      Pending* again = p.release();
      st->search(again, &st->tcp_);
      return;
    }
    (void)std::move(p->tx).send(unexpected(ResolveError::query(status, ares_strerror(status))));
  }

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* ch = static_cast<Channel*>(data);
    State* st = ch->state;
    auto it = st->watches_.find(fd);
    if (!readable && !writable) {
      if (it != st->watches_.end()) {
        it->second->alive = false;
        it->second->descriptor.cancel();
        it->second->descriptor.release();
        st->watches_.erase(it);
      }
      return;
    }
    if (it == st->watches_.end()) it = st->watches_.emplace(fd, std::make_shared<Watch>(st->ioc_, fd, ch)).first;
    it->second->want_read = readable;
    it->second->want_write = writable;
    st->arm(it->second);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if (w->want_read && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                               [this, w](boost::system::error_code ec) {
                                 w->reading = false;
                                 if (ec || !w->alive) return;
                                 const int fd = w->descriptor.native_handle();
                                 Channel* ch = w->channel;
                                 ares_process_fd(ch->channel, fd, ARES_SOCKET_BAD);
                                 if (w->alive) arm(w);
                                 rearm_timer(*ch);
                               });
    }
    if (w->want_write && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                               [this, w](boost::system::error_code ec) {
                                 w->writing = false;
                                 if (ec || !w->alive) return;
                                 const int fd = w->descriptor.native_handle();
                                 Channel* ch = w->channel;
                                 ares_process_fd(ch->channel, ARES_SOCKET_BAD, fd);
                                 if (w->alive) arm(w);
                                 rearm_timer(*ch);
                               });
    }
  }

  void rearm_timer(Channel& ch) {
    timeval tv{};
    timeval* next = ares_timeout(ch.channel, nullptr, &tv);
    if (!ch.timer) ch.timer = std::make_unique<boost::asio::steady_timer>(ioc_);
    if (next == nullptr) {
      ch.timer->cancel();
      return;
    }
    ch.timer->expires_after(std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
    ch.timer->async_wait([this, c = &ch](boost::system::error_code ec) {
      if (ec) return;
      ares_process_fd(c->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      rearm_timer(*c);
    });
  }

  ResolverConfig config_;
  ResolverOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  async::Clock* clock_;
  bool has_tls_ = false;
  std::unordered_map<std::string, std::vector<address>> hosts_;

  std::mutex cache_mu_;
  std::unordered_map<std::string, Entry> cache_;
  std::list<std::string> lru_;
  std::uint64_t epoch_ = 0;

  // The resolver's thread and what only it touches once started.
  boost::asio::io_context ioc_{1};
  std::map<int, std::shared_ptr<Watch>> watches_;
  Channel main_, tcp_;
  std::mutex thread_mu_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

error::Result<Resolver> Resolver::build(ResolverConfig config, ResolverOptions options,
                                        std::shared_ptr<boost::asio::ssl::context> tls, async::Clock* clock) {
  auto state = std::make_shared<State>(std::move(config), options, std::move(tls), clock);
  if (auto ok = state->init(); !ok) return unexpected(std::move(ok.error()));
  return Resolver(std::move(state));
}

asio::awaitable<QueryResult> Resolver::query(std::string name, std::uint16_t type) const {
  std::shared_ptr<State> st = state_;
  if (is_invalid_name(name)) co_return unexpected(ResolveError::invalid_domain());
  if (auto parsed = Name::from_text(name); !parsed) co_return unexpected(ResolveError::bad_name(std::move(parsed.error())));
  if (auto hosts = st->hosts_answer(name, type)) co_return std::move(*hosts);
  const std::string key = lower(name) + "/" + std::to_string(type);
  if (auto hit = st->cached(key)) co_return std::move(*hit);
  if (!st->has_servers() && !st->has_secure()) co_return unexpected(ResolveError::no_name_servers());
  // The c-ares groups first, then each server over TLS or HTTPS in configuration order; the next only
  // when the one before failed, and never after a negative answer.
  std::optional<QueryResult> last;
  if (st->has_servers()) {
    auto [tx, rx] = async::oneshot<QueryResult>();
    st->start(name, type, std::move(tx));
    auto recv = rx.recv();
    std::optional<QueryResult> r = co_await std::move(recv);
    if (!r) r = unexpected(ResolveError::query(ARES_EDESTRUCTION, ares_strerror(ARES_EDESTRUCTION)));
    if (*r) st->store(key, **r);
    if (*r || is_negative(*r)) co_return std::move(*r);
    last = std::move(r);
  }
  for (const NameServer& server : st->config().name_servers) {
    if (server.transport != Transport::Tls && server.transport != Transport::Https) continue;
    auto exchange = secure_exchange(server, st->tls(), name, type);
    auto answer = co_await std::move(exchange);
    QueryResult r = answer ? secure_answer(*answer, type) : QueryResult(unexpected(std::move(answer.error())));
    if (r) st->store(key, *r);
    if (r || is_negative(r)) co_return r;
    last = std::move(r);
  }
  co_return std::move(*last);
}

void Resolver::clear_cache() const { state_->clear_cache(); }

const std::vector<NameServer>& Resolver::name_servers() const { return state_->config().name_servers; }

std::string Resolver::debug() const {
  std::string out = "Resolver { name_servers: [";
  bool first = true;
  for (const NameServer& s : state_->config().name_servers) {
    if (!first) out += ", ";
    first = false;
    static constexpr const char* kNames[] = {"udp", "tcp", "tls", "https"};
    const std::string ip = s.ip.is_v6() ? "[" + s.ip.to_string() + "]" : s.ip.to_string();
    out += std::string(kNames[static_cast<int>(s.transport)]) + " " + ip + ":" + std::to_string(s.port);
  }
  out += "] }";
  return out;
}

}  // namespace platform::dns
