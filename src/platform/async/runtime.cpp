#include "platform/async/runtime.h"

#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/blocking_pool.h"
#include "platform/async/task_core.h"
#include "platform/error/assert.h"
#include "platform/error/panic.h"

namespace platform::async {

namespace {
thread_local Runtime* t_current = nullptr;
// The runtime whose worker this thread is, and its index there.
thread_local const Runtime* t_worker_of = nullptr;
thread_local std::size_t t_worker_index = 0;

// Names the calling thread, a worker or blocking thread that has just started.
void name_this_thread(const std::function<ThreadName()>& namer) {
  if (!namer) {
    pthread_setname_np(pthread_self(), "kestrune-worker");
    return;
  }
  ThreadName n = namer();
  std::string kernel = n.kernel_name.empty() ? n.name : n.kernel_name;
  if (kernel.size() > 15) kernel.resize(15);
  pthread_setname_np(pthread_self(), kernel.c_str());
  error::set_current_thread_name(std::move(n.name));
}

// Runs a thread's context; what escapes it escaped the runtime's own handlers.
void run_guarded(asio::io_context& ctx) {
  try {
    ctx.run();
  } catch (const error::Panic& p) {
    error::report_panic_and_exit(p.message(), p.where());
  } catch (const std::exception& e) {
    error::report_panic_and_exit(std::string("unexpected exception: ") + e.what(), error::Location::current());
  }
}

class TimerThread;

// Marks a context whose timers wait apart, on `timers`.
class TimersApart final : public asio::execution_context::service {
 public:
  using key_type = TimersApart;
  static inline asio::execution_context::id id;
  TimersApart(asio::execution_context& ctx, TimerThread* t) : asio::execution_context::service(ctx), timers(t) {}
  // What the service registry asks for; never made that way (has_service comes first).
  explicit TimersApart(asio::execution_context& ctx) : TimersApart(ctx, nullptr) {}
  void shutdown() override {}
  TimerThread* const timers;
};

// An I/O context whose services can be shut down (destroying every queued handler) apart from the
// context's own destruction: a frame destroyed with one worker's handlers may own sockets and timers of
// another worker, so every context must still exist while any of them is being emptied.
class WorkerContext final : public asio::io_context {
 public:
  // One thread runs it; other threads only post to it. `timers`: where its timers wait, when apart.
  explicit WorkerContext(TimerThread* timers) : asio::io_context(1) {
    if (timers != nullptr) asio::make_service<TimersApart>(*this, timers);
  }
  using asio::io_context::shutdown;
};

// The context and thread on which the timers of contexts that do no socket I/O wait. Its handlers
// only fire wakeups, which post to the waiters' own contexts.
class TimerThread {
 public:
  explicit TimerThread(std::function<ThreadName()> namer) : namer_(std::move(namer)), work_(ctx_.get_executor()) {}
  ~TimerThread() { stop(); }

  // Starts the thread on the first call. After stop() the context still takes timers, which then
  // never fire (the runtime is shutting down).
  Executor executor() {
    if (!started_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (!started_.load(std::memory_order_relaxed) && !stopped_) {
        try {
          thread_ = std::thread([this] {
            name_this_thread(namer_);
            platform::error::PanicGuard guard;
            run_guarded(ctx_);
          });
        } catch (const std::system_error& e) {
          error::panic(std::string("Failed starting the runtime's timer thread: ") + e.what());
        }
        started_.store(true, std::memory_order_release);
      }
    }
    return ctx_.get_executor();
  }

  // Ends the thread: no timer fires from now on. Idempotent.
  void stop() {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      t.swap(thread_);
    }
    work_.reset();
    ctx_.stop();
    if (t.joinable()) t.join();
  }

  // Destroys the completions still queued (cancelled timers hold their waiters' wakeups).
  void drop_queued() { ctx_.shutdown(); }

 private:
  const std::function<ThreadName()> namer_;
  WorkerContext ctx_{nullptr};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mu_;  // guards thread_, stopped_
  std::atomic<bool> started_{false};
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

struct Runtime::Impl {
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  explicit Impl(const Options& o, Runtime* owner)
      : workers_wanted(o.worker_threads != 0 ? o.worker_threads
                                             : std::max(1u, std::thread::hardware_concurrency())),
        thread_name(o.thread_name),
        timers(std::make_unique<TimerThread>(o.thread_name)),
        main_ctx(std::make_unique<WorkerContext>(timers.get())),
        pool(o.max_blocking_threads, o.blocking_keep_alive, owner, [namer = o.thread_name] { name_this_thread(namer); }) {
    for (std::size_t i = 0; i < workers_wanted; ++i) {
      contexts.push_back(std::make_unique<WorkerContext>(o.timers_apart ? timers.get() : nullptr));
      work.emplace_back(contexts.back()->get_executor());
    }
  }

  const std::size_t workers_wanted;
  const std::function<ThreadName()> thread_name;
  // Outlives the contexts: timers on it may be destroyed with the frames that emptying them destroys.
  std::unique_ptr<TimerThread> timers;
  // One context per worker wanted; the first `running` have a thread. Emptied only at shutdown.
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  std::unique_ptr<WorkerContext> main_ctx;  // the block_on caller's context
  std::vector<WorkGuard> work;
  std::mutex start_mu;  // guards `workers`
  std::atomic<bool> workers_started{false};
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> next{0};  // round-robin position
  std::vector<std::thread> workers;
  BlockingPool pool;

  std::atomic<bool> stopping{false};
  std::atomic<bool> shutting_down{false};
  std::mutex tasks_mu;
  std::unordered_map<detail::TaskCore*, std::weak_ptr<detail::TaskCore>> tasks;
};

Runtime::Scope::Scope(Runtime* rt) noexcept : previous_(t_current) { t_current = rt; }
Runtime::Scope::~Scope() { t_current = previous_; }

Runtime* Runtime::current() noexcept { return t_current; }

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options, this)) {}

error::Result<std::unique_ptr<Runtime>> Runtime::create(Options options) {
  return std::unique_ptr<Runtime>(new Runtime(options));
}

void Runtime::start_workers() const {
  Impl& impl = *impl_;
  if (impl.workers_started.load(std::memory_order_acquire)) return;
  std::lock_guard lock(impl.start_mu);
  if (impl.workers_started.load(std::memory_order_relaxed) || impl.stopping.load()) return;
  try {
    for (std::size_t i = 0; i < impl.workers_wanted; ++i) {
      impl.workers.emplace_back([raw = const_cast<Runtime*>(this), i] {
        name_this_thread(raw->impl_->thread_name);
        platform::error::PanicGuard guard;
        Scope scope(raw);
        t_worker_of = raw;
        t_worker_index = i;
        // Tasks catch their own failures.
        run_guarded(*raw->impl_->contexts[i]);
      });
    }
  } catch (const std::system_error& e) {
    // The workers already started keep running and take every task (placement maps onto them);
    // without a single one no task could ever run.
    if (impl.workers.empty()) error::panic(std::string("Failed building the Runtime: ") + e.what());
  }
  impl.running.store(impl.workers.size(), std::memory_order_relaxed);
  impl.workers_started.store(true, std::memory_order_release);
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::is_shutting_down() const noexcept { return impl_->shutting_down.load(); }

std::size_t Runtime::worker_count() const noexcept {
  if (impl_->workers_started.load(std::memory_order_acquire)) return impl_->running.load(std::memory_order_relaxed);
  return impl_->workers_wanted;
}

std::optional<std::size_t> Runtime::current_worker() const noexcept {
  if (t_worker_of != this) return std::nullopt;
  return t_worker_index;
}

BlockingPool& Runtime::blocking_pool() { return impl_->pool; }

std::size_t Runtime::pick_worker(Placement where) const noexcept {
  const std::size_t n = impl_->running.load(std::memory_order_relaxed);
  // None running: shutdown began before the start, and whatever is placed is dropped unrun.
  if (n == 0) return 0;
  switch (where.kind()) {
    case Placement::Kind::Worker:
      return where.index() % n;
    case Placement::Kind::Here:
      if (t_worker_of == this) return t_worker_index;
      break;
    case Placement::Kind::Spread:
      break;
  }
  return impl_->next.fetch_add(1, std::memory_order_relaxed) % n;
}

Executor Runtime::executor(Placement where) const {
  KESTRUNE_ASSERT(!impl_->contexts.empty(), "the runtime is not shut down");
  // Whatever is posted to it needs workers.
  start_workers();
  return impl_->contexts[pick_worker(where)]->get_executor();
}

Placement Runtime::resolve(Placement where) const {
  start_workers();
  return Placement::worker(pick_worker(where));
}

void Runtime::run_main(asio::awaitable<void> main) {
  KESTRUNE_ASSERT(impl_->main_ctx != nullptr, "block_on before shutdown");
  asio::io_context& mctx = *impl_->main_ctx;
  mctx.restart();
  Scope scope(this);
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(mctx, std::move(main), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    mctx.stop();
  });
  // Runs until the routine is done: pending waits of the routine keep the context busy, and the stop
  // above ends run() even if stray work of the routine's children is still queued.
  auto guard = asio::make_work_guard(mctx);
  while (!done) {
    mctx.run();
    if (!done) mctx.restart();
  }
  if (failure) std::rethrow_exception(failure);
}

void Runtime::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  // 1. Workers stop: nothing is resumed any more. Only then does is_shutting_down() turn true, so
  //    whatever a blocking job does on seeing it can no longer resume a task.
  impl_->work.clear();
  for (auto& ctx : impl_->contexts) ctx->stop();
  impl_->shutting_down.store(true);
  std::vector<std::thread> workers;
  {
    // Waits out a start in progress; none begins after `stopping`.
    std::lock_guard lock(impl_->start_mu);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  // No timer fires any more either: what it would post could reach a context being emptied below.
  impl_->timers->stop();
  // 2. Jobs already running on the blocking pool return; queued ones are dropped.
  impl_->pool.shutdown();
  // 3. Every live task's current wait is cancelled: its completion is queued on a stopped context,
  //    so emptying the contexts below destroys the frame without resuming it. Its outcome becomes
  //    "cancelled" now, also for a task that never started (whose frame holds no guard yet).
  std::vector<std::shared_ptr<detail::TaskCore>> live;
  {
    std::lock_guard lock(impl_->tasks_mu);
    for (auto& [raw, weak] : impl_->tasks) {
      if (auto core = weak.lock()) live.push_back(std::move(core));
    }
  }
  for (auto& core : live) core->cancel_for_shutdown();
  live.clear();
  // 4. The contexts are emptied, destroying every queued handler and with it the frames of pending
  //    tasks, while all of them still exist (a frame may own objects of another worker); then they go.
  for (auto& ctx : impl_->contexts) ctx->shutdown();
  impl_->main_ctx->shutdown();
  // The timers those frames owned were cancelled on the timer context; their queued completions hold
  // wakeups that name the contexts, so they go before the contexts do.
  impl_->timers->drop_queued();
  impl_->contexts.clear();
  impl_->main_ctx.reset();
}

namespace detail {

namespace {

// The completion handler of a spawned task's thread of execution. It carries the task's cancellation
// slot and deliberately no executor: Asio then forwards an emitted cancellation to the task at once
// (rather than by a dispatch to the task's worker, which at shutdown would never run).
// The task's cancellation machinery lives in core->signal_ and is touched until the thread of
// execution has fully unwound, after this handler has run: the handler keeps the core alive and hands
// it to one last step on the task's worker, which runs only once that unwinding is done.
struct TaskCompletion {
  std::shared_ptr<TaskCore> core;
  Executor executor;
  asio::cancellation_slot slot;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }

  void operator()(std::exception_ptr) {
    asio::post(executor, [core = std::move(core)] {});
  }
};

}  // namespace

Executor timer_executor(const Executor& waiter) {
  if (const auto* ex = waiter.target<asio::io_context::executor_type>()) {
    asio::execution_context& ctx = asio::query(*ex, asio::execution::context);
    if (asio::has_service<TimersApart>(ctx)) {
      if (TimerThread* timers = asio::use_service<TimersApart>(ctx).timers) return timers->executor();
    }
  }
  return waiter;
}

bool launch(Runtime& rt, std::shared_ptr<TaskCore> core, asio::awaitable<void> wrapper, Placement where) {
  Runtime::Impl& impl = *rt.impl_;
  if (impl.stopping.load() || impl.contexts.empty()) return false;
  rt.start_workers();
  return launch_on(rt, std::move(core), std::move(wrapper), impl.contexts[rt.pick_worker(where)]->get_executor());
}

bool launch_on(Runtime& rt, std::shared_ptr<TaskCore> core, asio::awaitable<void> wrapper, Executor executor) {
  Runtime::Impl& impl = *rt.impl_;
  if (impl.stopping.load() || impl.contexts.empty()) return false;
  rt.start_workers();
  core->runtime_ = &rt;
  core->executor_ = executor;
  {
    std::lock_guard lock(impl.tasks_mu);
    impl.tasks.emplace(core.get(), core);
  }
  auto slot = core->signal_.slot();
  asio::co_spawn(executor, std::move(wrapper), TaskCompletion{std::move(core), executor, slot});
  return true;
}

void TaskCore::on_finished() {
  if (runtime_ == nullptr) return;
  std::lock_guard lock(runtime_->impl_->tasks_mu);
  runtime_->impl_->tasks.erase(this);
}

}  // namespace detail

}  // namespace platform::async
