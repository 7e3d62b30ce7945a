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
#include <set>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/oneshot.h"
#include "platform/async/runtime.h"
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

namespace ares_driver {

// Every context a resolver's channels were driven on knows them, so that when the context goes (its
// io_context shut down) the channels stop using it: their watches and timers are dropped there and
// the queries in flight are asked again by their callers, on a context that runs.
class Engine;
class EngineRegistry final : public asio::execution_context::service {
 public:
  using key_type = EngineRegistry;
  static inline asio::execution_context::id id;
  explicit EngineRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(Engine* e) {
    std::lock_guard lock(mu_);
    engines_.insert(e);
  }
  void remove(Engine* e) {
    std::lock_guard lock(mu_);
    engines_.erase(e);
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::set<Engine*> engines_;
};

struct Pending;

// The c-ares side of a Resolver: its channels and the watches of their sockets. The channels are bound
// to one strand at a time, on the context of the first query that needed them (see `owner_for`), and
// touched only there; a query from that context starts and ends on its own thread. The binding
// changes only when that context goes. Shared by the Resolver's state and by the jobs on the strand,
// so that the last of them lets it go where nothing of it runs any more.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  struct Channel {
    Engine* engine = nullptr;
    ares_channel channel = nullptr;
    // Valid while the channel is driven (`drive_` set).
    std::unique_ptr<asio::steady_timer> timer;
    std::optional<asio::steady_timer::time_point> timer_due;
    std::shared_ptr<bool> live;
  };

  ~Engine() {
    {
      std::lock_guard lock(mu_);
      if (registry_) registry_->remove(this);
      registry_ = nullptr;
    }
    drop_drive();
    // Pending queries (dropped lookups only: a query's caller keeps its resolver) complete here with
    // ARES_EDESTRUCTION; nobody waits for them.
    for (Channel* ch : {&main_, &tcp_}) {
      if (ch->channel) ares_destroy(ch->channel);
      ch->channel = nullptr;
    }
  }

  Channel main_, tcp_;

  // Sends the query on the channels' strand, binding them first when they are not bound.
  void start(std::unique_ptr<Pending> p, const async::Executor& caller);

  // The Resolver's state is gone: the channels leave their strand (from there), then go.
  void close() {
    std::lock_guard lock(mu_);
    if (!bound_) return;
    asio::post(*bound_, [self = shared_from_this()] { self->leave_strand(); });
  }

  // The bound context is shutting down; nothing runs on it any more.
  void unbind() {
    std::lock_guard lock(mu_);
    bound_.reset();
    context_ = nullptr;
    registry_ = nullptr;
    drop_drive();
    // Their callers ask again (a dropped sender), now bound elsewhere.
    for (Channel* ch : {&main_, &tcp_}) {
      if (ch->channel) ares_cancel(ch->channel);
    }
  }

  void search(Pending* p, Channel* ch);
  static void on_answer(void* arg, int status, int timeouts, unsigned char* abuf, int alen);

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* ch = static_cast<Channel*>(data);
    Engine* e = ch->engine;
    auto it = e->watches_.find(fd);
    if (!readable && !writable) {
      if (it != e->watches_.end()) {
        e->disarm(it->second);
        e->watches_.erase(it);
      }
      return;
    }
    if (it == e->watches_.end()) it = e->watches_.emplace(fd, Watch{ch, false, false, nullptr}).first;
    it->second.want_read = readable;
    it->second.want_write = writable;
    if (e->drive_) e->arm(fd, it->second);
  }

  void rearm_timer(Channel& ch) {
    if (!drive_ || !ch.channel) return;
    timeval tv{};
    timeval* next = ares_timeout(ch.channel, nullptr, &tv);
    if (next == nullptr) {
      if (ch.timer_due) ch.timer->cancel();
      ch.timer_due.reset();
      return;
    }
    const auto due = asio::steady_timer::clock_type::now() + std::chrono::seconds(next->tv_sec) +
                     std::chrono::microseconds(next->tv_usec);
    // A wait that ends no later stays: it looks again then. Most new queries time out after the
    // ones already in flight, so the timer is seldom touched.
    if (ch.timer_due && *ch.timer_due <= due) return;
    ch.timer_due = due;
    ch.timer->expires_at(due);
    ch.timer->async_wait([c = &ch, live = ch.live](boost::system::error_code ec) {
      if (ec || !*live) return;
      c->timer_due.reset();
      ares_process_fd(c->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      c->engine->rearm_timer(*c);
    });
  }

 private:
  friend class EngineRegistry;

  struct Armed {
    Armed(const async::Executor& ex, int fd) : descriptor(ex, fd) {}
    asio::posix::stream_descriptor descriptor;
    bool reading = false, writing = false, alive = true;
  };
  // A socket of a channel and what c-ares wants of it; `armed` while the channel is driven.
  struct Watch {
    Channel* channel;
    bool want_read = false, want_write = false;
    std::shared_ptr<Armed> armed;
  };

  // The executor the channels of a caller on `caller` are bound to, and whether it is a runtime
  // worker's: a worker's context, where tasks run for the runtime's life (the caller's own worker,
  // else one of its runtime's); outside any runtime, the caller's own context.
  static std::pair<async::Executor, bool> owner_for(const async::Executor& caller) {
    if (async::Runtime* rt = async::Runtime::current(); rt && !rt->is_shutting_down()) {
      if (auto w = rt->current_worker()) return {rt->executor(async::Placement::worker(*w)), true};
      return {rt->executor(async::Placement::spread()), true};
    }
    return {caller, false};
  }

  void bind_locked(const async::Executor& caller) {
    const auto [owner, worker] = owner_for(caller);
    asio::execution_context& ctx = asio::query(owner, asio::execution::context);
    {
      // The services of sockets and timers come first, so that they are still there when the
      // registry lets go of ours at the context's end.
      asio::steady_timer timer(owner);
      asio::posix::stream_descriptor descriptor(owner);
    }
    registry_ = &asio::use_service<EngineRegistry>(ctx);
    registry_->add(this);
    context_ = &ctx;
    // A worker's context is run by its one thread: a strand already, whose handlers need no other.
    if (worker) {
      bound_.emplace(owner);
    } else {
      bound_.emplace(asio::make_strand(owner));
    }
  }

  // On the strand, before anything else a job does: watches and timers on this strand's context.
  void drive(const async::Executor& strand) {
    if (drive_) return;
    drive_ = strand;
    for (Channel* ch : {&main_, &tcp_}) {
      if (!ch->channel) continue;
      ch->timer = std::make_unique<asio::steady_timer>(strand);
      ch->live = std::make_shared<bool>(true);
    }
    for (auto& [fd, w] : watches_) arm(fd, w);
    for (Channel* ch : {&main_, &tcp_}) rearm_timer(*ch);
  }

  // Watches and timers go; c-ares's sockets stay open and are watched again where the channels go.
  void drop_drive() {
    for (auto& [fd, w] : watches_) disarm(w);
    for (Channel* ch : {&main_, &tcp_}) {
      if (ch->live) *ch->live = false;
      ch->timer.reset();
      ch->timer_due.reset();
      ch->live.reset();
    }
    drive_.reset();
  }

  void leave_strand() {
    {
      std::lock_guard lock(mu_);
      if (registry_) registry_->remove(this);
      registry_ = nullptr;
      bound_.reset();
      context_ = nullptr;
    }
    drop_drive();
  }

  void disarm(Watch& w) {
    if (!w.armed) return;
    w.armed->alive = false;
    w.armed->descriptor.release();  // c-ares closes its own sockets
    w.armed.reset();
  }

  void arm(int fd, Watch& w) {
    if (!w.armed) w.armed = std::make_shared<Armed>(*drive_, fd);
    const std::shared_ptr<Armed>& a = w.armed;
    if (w.want_read && !a->reading) {
      a->reading = true;
      a->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [this, fd, a](boost::system::error_code ec) {
        a->reading = false;
        if (ec || !a->alive) return;
        Channel* ch = watches_.at(fd).channel;
        ares_process_fd(ch->channel, fd, ARES_SOCKET_BAD);
        rewatch(fd, a);
        rearm_timer(*ch);
      });
    }
    if (w.want_write && !a->writing) {
      a->writing = true;
      a->descriptor.async_wait(asio::posix::stream_descriptor::wait_write, [this, fd, a](boost::system::error_code ec) {
        a->writing = false;
        if (ec || !a->alive) return;
        Channel* ch = watches_.at(fd).channel;
        ares_process_fd(ch->channel, ARES_SOCKET_BAD, fd);
        rewatch(fd, a);
        rearm_timer(*ch);
      });
    }
  }

  // After c-ares handled `fd`: watched on, unless it closed the socket (or reopened the number).
  void rewatch(int fd, const std::shared_ptr<Armed>& a) {
    auto it = watches_.find(fd);
    if (a->alive && it != watches_.end() && it->second.armed == a) arm(fd, it->second);
  }

  // The binding; posting to the strand of a context that is going is done under it, so that the
  // context's end waits for the post.
  std::mutex mu_;
  std::optional<async::Executor> bound_;
  asio::execution_context* context_ = nullptr;
  EngineRegistry* registry_ = nullptr;

  // On the strand only (or where nothing is bound).
  std::optional<async::Executor> drive_;
  std::map<int, Watch> watches_;
};

void EngineRegistry::shutdown() {
  std::set<Engine*> engines;
  {
    std::lock_guard lock(mu_);
    engines.swap(engines_);
  }
  for (Engine* e : engines) e->unbind();
}

struct Pending {
  Engine* engine;
  std::string name;
  std::uint16_t type;
  async::OneshotSender<QueryResult> tx;
  bool on_tcp;
};

void Engine::start(std::unique_ptr<Pending> p, const async::Executor& caller) {
  std::unique_lock lock(mu_);
  if (!bound_) bind_locked(caller);
  const async::Executor strand = *bound_;
  auto job = [self = shared_from_this(), strand, p = std::move(p)]() mutable {
    self->drive(strand);
    self->search(p.release(), self->main_.channel ? &self->main_ : &self->tcp_);
  };
  if (context_ == &asio::query(caller, asio::execution::context)) {
    // The caller runs on the bound context, which therefore stays: sent from here, now.
    lock.unlock();
    asio::dispatch(strand, std::move(job));
    return;
  }
  asio::post(strand, std::move(job));
}

void Engine::on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(arg));
  Engine* e = p->engine;
  // Cancelled only when the channels leave a context that goes: dropped unanswered, the caller asks again.
  if (status == ARES_ECANCELLED) return;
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
  if (!negative && status != ARES_EDESTRUCTION && !p->on_tcp && e->tcp_.channel && e->main_.channel) {
    e->search(p.release(), &e->tcp_);
    return;
  }
  (void)std::move(p->tx).send(unexpected(ResolveError::query(status, ares_strerror(status))));
}

void Engine::search(Pending* p, Channel* ch) {
  p->on_tcp = ch == &tcp_;
  ares_search(ch->channel, p->name.c_str(), kClassIn, p->type, &on_answer, p);
  rearm_timer(*ch);
}

}  // namespace ares_driver

using ares_driver::Engine;
using ares_driver::Pending;

class Resolver::State {
 public:
  State(ResolverConfig config, ResolverOptions options, std::shared_ptr<boost::asio::ssl::context> tls,
        async::Clock* clock)
      : config_(std::move(config)), options_(options), tls_(std::move(tls)), clock_(clock),
        engine_(std::make_shared<Engine>()) {}

  ~State() { engine_->close(); }

  error::Result<void> init() {
    std::vector<const NameServer*> udp, tcp;
    for (const NameServer& s : config_.name_servers) {
      if (s.transport == Transport::Udp) udp.push_back(&s);
      if (s.transport == Transport::Tcp) tcp.push_back(&s);
      if (s.transport == Transport::Tls || s.transport == Transport::Https) has_tls_ = true;
    }
    hosts_ = read_hosts(system_paths().hosts);
    for (auto [ch, list, tcp_only] :
         {std::tuple{&engine_->main_, &udp, false}, std::tuple{&engine_->tcp_, &tcp, true}}) {
      if (list->empty()) continue;
      ch->engine = engine_.get();
      auto c = make_channel(config_.resolv_conf, tcp_only, &Engine::on_socket_state, ch);
      if (!c) return unexpected(std::move(c.error()));
      ch->channel = *c;
      if (auto ok = set_servers(ch->channel, *list); !ok) return unexpected(std::move(ok.error()));
    }
    return {};
  }

  async::Clock& clock() const { return clock_ ? *clock_ : async::Clock::real(); }

  std::optional<std::vector<Record>> hosts_answer(const std::string& name, std::uint16_t type) const {
    if (hosts_.empty() || (type != rr_type::kA && type != rr_type::kAaaa)) return std::nullopt;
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

  bool has_servers() const { return engine_->main_.channel || engine_->tcp_.channel; }
  bool has_secure() const { return has_tls_; }
  const std::shared_ptr<boost::asio::ssl::context>& tls() const { return tls_; }

  // Sends the query (see Engine); `tx` gets the outcome, or is dropped unanswered when the context
  // the channels were bound to went first.
  void start(std::string name, std::uint16_t type, async::OneshotSender<QueryResult> tx, const async::Executor& caller) {
    engine_->start(std::make_unique<Pending>(Pending{engine_.get(), std::move(name), type, std::move(tx), false}), caller);
  }

  const ResolverConfig& config() const { return config_; }

 private:
  struct Entry {
    std::vector<Record> records;
    std::uint64_t epoch;
    async::Clock::TimePoint expires;
    std::list<std::string>::iterator lru;
  };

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

  std::shared_ptr<Engine> engine_;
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
    const async::Executor caller = co_await asio::this_coro::executor;
    std::optional<QueryResult> r;
    while (!r) {
      // Unanswered only when the context the channels were bound to went: asked again, elsewhere.
      auto [tx, rx] = async::oneshot<QueryResult>();
      st->start(name, type, std::move(tx), caller);
      auto recv = rx.recv();
      r = co_await std::move(recv);
    }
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
