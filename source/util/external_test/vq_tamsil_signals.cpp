// The process's signals: stop, crash, terminate and exit paths.
#include "vq_tamsil_signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>

namespace vq_signals {

namespace {

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
const int crash_signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// A handler takes no argument: what it needs stands here, set before the
// signals can arrive.
stop_actions stop_now;
std::atomic<void (*)()> restore_hook{nullptr};
struct sigaction crash_actions_before[NSIG];
std::terminate_handler terminate_before = nullptr;

void on_stop_signal(int sig) {
  const int saved_errno = errno;  // the interrupted code may read it next
  if (stop_now.first && stop_now.first(sig, stop_now.p_context)) {
    errno = saved_errno;
    return;
  }
  if (stop_now.last_words) stop_now.last_words(sig, stop_now.p_context);
  restore_now();
  // Its default action, once this handler returns.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(sig, &default_action, nullptr);
  raise(sig);
  errno = saved_errno;
}

// A crash: what was asked for is put back, then the signal does what it did
// before.
void on_crash(int sig) {
  restore_now();
  sigaction(sig, &crash_actions_before[sig], nullptr);
  if (sig == SIGABRT) raise(sig);  // a fault repeats by itself on return
}

void on_terminate() {
  restore_now();
  if (terminate_before) terminate_before();
  abort();
}

void restore_at_exit() {
  restore_now();
}

}  // namespace

void install_stop_handlers(const stop_actions &actions) {
  stop_now = actions;
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  for (int sig : stop_signals) sigaction(sig, &action, nullptr);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

void block_stop_signals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : stop_signals) sigaddset(&set, sig);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void restore_on_exit(void (*restore)()) {
  restore_hook.store(restore);
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  atexit(restore_at_exit);
  terminate_before = std::set_terminate(on_terminate);
  for (int sig : crash_signals) {
    struct sigaction action = {};
    action.sa_handler = on_crash;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, &crash_actions_before[sig]);
  }
}

void restore_now() {
  if (void (*restore)() = restore_hook.load()) restore();
}

}  // namespace vq_signals
