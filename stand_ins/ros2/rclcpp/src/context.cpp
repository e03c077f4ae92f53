/*
 * Manages the life of contexts and the process's reaction to SIGINT and SIGTERM. Context::init()
 * parses arguments, sets log levels, takes a transport and enters the context in a process-wide
 * list; Context::shutdown() marks it invalid, runs the callbacks and then wakes sleepers,
 * notifiers and graph waiters. A signal handler posts a semaphore, and a dedicated thread shuts
 * down the listed contexts or, when none is still valid, ends the process. The free functions
 * taking a context use the global default one when given null.
 */
#include "rclcpp/context.hpp"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "rclcpp/detail/stop_phase.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/transport/transport.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {
namespace {

// Every context of the process, so that a signal can shut down those that asked for it.
std::mutex& contexts_mutex() {
  // A function-local static is built on first use, so contexts initialised during static
  // initialisation can already rely on it.
  static std::mutex m;
  return m;
}

std::vector<std::weak_ptr<Context>>& all_contexts() {
  static std::vector<std::weak_ptr<Context>> v;
  return v;
}

}  // namespace

Context::Context() = default;

Context::~Context() {
  // Shutdown callbacks may use shared_from_this(); they are not run from the destructor.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  valid_ = false;
}

void Context::init(int argc, char const* const* argv, const InitOptions& init_options) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (valid_) {
    throw ContextAlreadyInitialized();
  }
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    if (argv && argv[i]) {
      args.emplace_back(argv[i]);
    }
  }
  // Steps that can throw on bad arguments run before valid_ is set, so a failure leaves the
  // context invalid and init() can be called again.
  global_arguments_ = detail::parse_arguments(args);
  init_options_ = init_options;
  if (init_options.auto_initialize_logging()) {
    detail::ensure_logging_initialized();
    for (const auto& [logger, level] : global_arguments_.log_levels) {
      int severity = RCUTILS_LOG_SEVERITY_INFO;
      if (rcutils_logging_severity_level_from_string(level.c_str(), rcutils_get_default_allocator(),
                                                     &severity) != RCUTILS_RET_OK) {
        throw std::invalid_argument("invalid log level '" + level + "'");
      }
      if (logger.empty()) {
        rcutils_logging_set_default_logger_level(severity);
      } else {
        if (rcutils_logging_set_logger_level(logger.c_str(), severity) != RCUTILS_RET_OK) {
          throw std::invalid_argument("cannot set the level of logger '" + logger + "'");
        }
      }
    }
  }
  transport_ = transport::get_transport();
  shutdown_reason_.clear();
  valid_ = true;
  // Taken while mutex_ is held, so the list's mutex must not be held while asking for a context's
  // mutex; signal_thread_main() copies the list and releases it first.
  std::lock_guard<std::mutex> clock(contexts_mutex());
  auto& v = all_contexts();
  v.erase(std::remove_if(v.begin(), v.end(), [](auto& w) { return w.expired(); }), v.end());
  // A context initialised again after a shutdown is listed twice; the repeat has no effect because
  // its second shutdown() call returns false.
  v.push_back(weak_from_this());
}

bool Context::is_valid() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return valid_;
}

std::string Context::shutdown_reason() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return shutdown_reason_;
}

bool Context::shutdown(const std::string& reason) {
  std::vector<std::shared_ptr<OnShutdownCallback>> callbacks;
  std::vector<std::weak_ptr<detail::Notifier>> notifiers;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!valid_) {
      return false;
    }
    // Cleared under the lock, so of several concurrent callers just one goes on, and code woken
    // below already finds the context invalid.
    valid_ = false;
    shutdown_reason_ = reason;
    // Copies let the callbacks run without the lock. One removed meanwhile still runs, and one
    // added meanwhile waits for a later shutdown. The member list is kept, so the callbacks run
    // again after another init() and shutdown().
    callbacks = on_shutdown_callbacks_;
    notifiers = notifiers_;
  }
  for (auto& cb : callbacks) {
    if (cb && *cb) {
      (*cb)();
    }
  }
  // Comes after the callbacks, so a slow callback delays the wake-ups. The lock on mutex_ is
  // released by now: sleep_for() takes sleep_mutex_ and then mutex_, and the reverse order here
  // could deadlock.
  interrupt_all_sleep_for();
  for (auto& w : notifiers) {
    if (auto n = w.lock()) {
      n->notify();
    }
  }
  if (transport_) {
    transport_->wake_graph_waiters();
  }
  return true;
}

Context::OnShutdownCallback Context::on_shutdown(OnShutdownCallback callback) {
  add_on_shutdown_callback(callback);
  return callback;
}

OnShutdownCallbackHandle Context::add_on_shutdown_callback(OnShutdownCallback callback) {
  auto ptr = std::make_shared<OnShutdownCallback>(std::move(callback));
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  on_shutdown_callbacks_.push_back(ptr);
  OnShutdownCallbackHandle handle;
  // The handle refers to the callback weakly, so keeping a handle does not keep a removed callback
  // alive.
  handle.callback = ptr;
  return handle;
}

bool Context::remove_on_shutdown_callback(const OnShutdownCallbackHandle& callback_handle) {
  auto ptr = callback_handle.callback.lock();
  if (!ptr) {
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Compares pointers, since std::function objects cannot be compared; the same function added
  // twice has two distinct handles.
  auto it = std::find(on_shutdown_callbacks_.begin(), on_shutdown_callbacks_.end(), ptr);
  if (it == on_shutdown_callbacks_.end()) {
    return false;
  }
  on_shutdown_callbacks_.erase(it);
  return true;
}

std::vector<Context::OnShutdownCallback> Context::get_on_shutdown_callbacks() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<OnShutdownCallback> out;
  for (const auto& p : on_shutdown_callbacks_) {
    out.push_back(*p);
  }
  return out;
}

bool Context::sleep_for(const std::chrono::nanoseconds& nanoseconds) {
  std::unique_lock<std::mutex> lock(sleep_mutex_);
  uint64_t seen = sleep_interrupts_;
  // Looked at after the count is taken: a shutdown that came before this sleep (after the
  // caller's own look at ok()) has already interrupted, and its wake-up would not end the wait.
  if (!is_valid()) {
    return false;
  }
  // The steady clock keeps changes of the system time from stretching or cutting the sleep. A zero
  // or negative duration is already due and gives true if nothing has shut the context down.
  auto deadline = std::chrono::steady_clock::now() + nanoseconds;
  sleep_cv_.wait_until(lock, deadline, [&] { return sleep_interrupts_ != seen; });
  // An interrupt gives false even when the context is still valid.
  return sleep_interrupts_ == seen && is_valid();
}

void Context::interrupt_all_sleep_for() {
  {
    // Counting under the mutex means a sleeper cannot miss the change between testing its
    // predicate and blocking.
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    ++sleep_interrupts_;
  }
  sleep_cv_.notify_all();
}

std::shared_ptr<transport::Transport> Context::get_transport() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Before init() has stored a transport, the process-wide one is used.
  return transport_ ? transport_ : transport::get_transport();
}

void Context::add_shutdown_notifier(const std::weak_ptr<detail::Notifier>& notifier) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  notifiers_.erase(
      std::remove_if(notifiers_.begin(), notifiers_.end(), [](auto& w) { return w.expired(); }),
      notifiers_.end());
  notifiers_.push_back(notifier);
}

namespace contexts {
DefaultContext::SharedPtr get_global_default_context() {
  static DefaultContext::SharedPtr context = DefaultContext::make_shared();
  return context;
}
}  // namespace contexts

// ---------------------------------------------------------------------------------------------
// Signal handling: the handler only posts a semaphore; a thread does the actual shutdown.

namespace {
// sem_post() is async-signal-safe, unlike locking a mutex or notifying a condition variable, so
// the handler can use it to hand over work.
sem_t g_signal_sem;
std::atomic<bool> g_signal_installed{false};
std::atomic<int> g_last_signal{0};
struct sigaction g_old_sigint;
struct sigaction g_old_sigterm;
std::thread g_signal_thread;
std::atomic<bool> g_signal_thread_stop{false};

// Set while the signal thread runs the contexts' shutdown (their on-shutdown callbacks included).
std::atomic<bool> g_in_signal_shutdown{false};

void on_signal(int signo) {
  if (g_in_signal_shutdown.load()) {
    // The signal thread is still inside the first signal's shutdown and would never see this
    // one: end the process from here, with only async-signal-safe calls.
    static const char kInt[] =
        "[ERROR] [rclcpp]: SIGINT while stopping (the shutdown on the first signal has not "
        "returned): ending the process now\n";
    static const char kTerm[] =
        "[ERROR] [rclcpp]: SIGTERM while stopping (the shutdown on the first signal has not "
        "returned): ending the process now\n";
    const ssize_t written = signo == SIGINT ? ::write(STDERR_FILENO, kInt, sizeof(kInt) - 1)
                                            : ::write(STDERR_FILENO, kTerm, sizeof(kTerm) - 1);
    (void)written;
    ::signal(signo, SIG_DFL);
    ::raise(signo);
    // A signal is blocked while its own handler runs, so the one raised above stays pending and
    // takes its default action once this returns.
    return;
  }
  // Stored before the post, so the woken thread reads this signal or a later one.
  g_last_signal = signo;
  sem_post(&g_signal_sem);
}

std::mutex g_stop_phase_mutex;
std::string g_stop_phase;  // guarded by g_stop_phase_mutex

// A signal once no context is left running, the process on its way out: the launcher's next
// stage, or a second Ctrl-C. The stop has hung or is too slow for whoever asked, so the process
// ends now, by that signal's own default action, after one line that says where the stop was.
[[noreturn]] void end_stopping_process(int signo) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string phase = detail::stop_phase();
  std::fprintf(
      stderr, "[ERROR] [%lld.%09ld] [rclcpp]: %s while stopping (%s): ending the process now\n",
      static_cast<long long>(now.tv_sec), now.tv_nsec, signo == SIGINT ? "SIGINT" : "SIGTERM",
      phase.empty() ? "no phase recorded" : phase.c_str());
  std::fflush(stderr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  // Raising a blocked signal would just leave it pending, so it is unblocked once the default
  // action is back in place.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
  ::_exit(128 + signo);  // not reached: the default action of SIGINT and SIGTERM ends the process
}

void signal_thread_main() {
  pthread_setname_np(pthread_self(), "ros-signals");
  while (true) {
    // sem_wait() can fail with EINTR; without the retry the thread would act on a signal that
    // never came.
    while (sem_wait(&g_signal_sem) != 0) {}
    if (g_signal_thread_stop) {
      return;
    }
    // Strong references keep the contexts alive while they are shut down without contexts_mutex
    // held.
    std::vector<std::shared_ptr<Context>> targets;
    {
      std::lock_guard<std::mutex> lock(contexts_mutex());
      for (auto& w : all_contexts()) {
        if (auto c = w.lock()) {
          targets.push_back(c);
        }
      }
    }
    // Contexts that opted out of signal shutdown count as running too, so while one of them is
    // valid this branch does not end the process.
    const bool any_running =
        std::any_of(targets.begin(), targets.end(), [](const auto& c) { return c->is_valid(); });
    if (!any_running) {
      end_stopping_process(g_last_signal);
    }
    detail::set_stop_phase(std::string("stopping after ") +
                           (g_last_signal == SIGINT ? "SIGINT" : "SIGTERM"));
    // Until this is cleared, on_signal() ends the process itself, because this thread cannot get
    // back to sem_wait().
    g_in_signal_shutdown = true;
    for (auto& c : targets) {
      if (c->get_init_options().shutdown_on_signal) {
        c->shutdown("signal handler");
      }
    }
    g_in_signal_shutdown = false;
  }
}
}  // namespace

namespace detail {
void set_stop_phase(const std::string& phase) {
  std::lock_guard<std::mutex> lock(g_stop_phase_mutex);
  g_stop_phase = phase;
}

std::string stop_phase() {
  std::lock_guard<std::mutex> lock(g_stop_phase_mutex);
  return g_stop_phase;
}
}  // namespace detail

bool install_signal_handlers(SignalHandlerOptions options) {
  if (options == SignalHandlerOptions::None) {
    return false;
  }
  bool expected = false;
  // The atomic exchange lets one caller win; a second installation returns false and leaves the
  // saved old handlers untouched.
  if (!g_signal_installed.compare_exchange_strong(expected, true)) {
    return false;
  }
  // The semaphore and thread come before the handlers, since a signal may arrive as soon as
  // sigaction() returns.
  sem_init(&g_signal_sem, 0, 0);
  g_signal_thread_stop = false;
  g_signal_thread = std::thread(signal_thread_main);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  if (options == SignalHandlerOptions::All || options == SignalHandlerOptions::SigInt) {
    sigaction(SIGINT, &sa, &g_old_sigint);
  }
  if (options == SignalHandlerOptions::All || options == SignalHandlerOptions::SigTerm) {
    sigaction(SIGTERM, &sa, &g_old_sigterm);
  }
  // Joined at exit so no thread outlives the statics it uses.
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit([] { uninstall_signal_handlers(); });
  }
  return true;
}

bool signal_handlers_installed() {
  return g_signal_installed;
}

bool uninstall_signal_handlers() {
  bool expected = true;
  if (!g_signal_installed.compare_exchange_strong(expected, false)) {
    return false;
  }
  // The old handlers come back first, so later signals do not post a semaphore that is about to be
  // destroyed.
  sigaction(SIGINT, &g_old_sigint, nullptr);
  sigaction(SIGTERM, &g_old_sigterm, nullptr);
  // Set before the post, which the thread would otherwise take for a signal.
  g_signal_thread_stop = true;
  sem_post(&g_signal_sem);
  if (g_signal_thread.joinable()) {
    g_signal_thread.join();
  }
  sem_destroy(&g_signal_sem);
  return true;
}

void init(int argc, char const* const* argv, const InitOptions& init_options,
          SignalHandlerOptions signal_handler_options) {
  // If this throws, no signal handlers are installed.
  contexts::get_global_default_context()->init(argc, argv, init_options);
  install_signal_handlers(signal_handler_options);
}

std::vector<std::string> remove_ros_arguments(int argc, char const* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return detail::parse_arguments(args).non_ros_arguments;
}

std::vector<std::string> init_and_remove_ros_arguments(int argc, char const* const* argv,
                                                       const InitOptions& init_options) {
  init(argc, argv, init_options);
  return remove_ros_arguments(argc, argv);
}

bool ok(Context::SharedPtr context) {
  if (!context) {
    context = contexts::get_global_default_context();
  }
  return context->is_valid();
}

bool shutdown(Context::SharedPtr context, const std::string& reason) {
  auto default_context = contexts::get_global_default_context();
  if (!context) {
    context = default_context;
  }
  bool ret = context->shutdown(reason);
  // Also runs when shutdown() returned false, as when the signal thread has already shut the
  // default context down. Shutting down another context leaves the handlers in place.
  if (context == default_context) {
    uninstall_signal_handlers();
  }
  return ret;
}

void on_shutdown(std::function<void()> callback, Context::SharedPtr context) {
  if (!context) {
    context = contexts::get_global_default_context();
  }
  context->on_shutdown(std::move(callback));
}

bool sleep_for(const std::chrono::nanoseconds& nanoseconds, Context::SharedPtr context) {
  if (!context) {
    context = contexts::get_global_default_context();
  }
  return context->sleep_for(nanoseconds);
}

}  // namespace rclcpp
