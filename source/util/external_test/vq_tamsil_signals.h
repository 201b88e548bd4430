// vq_tamsil_signals: the process's signals, in one room. The stop signals
// (SIGINT, SIGTERM, SIGHUP: a terminal gone) go to the actions the client
// gives; a crash signal, std::terminate and the exit first put back what was
// asked to be put back (the terminal the line editor made raw), then do what
// they did before; SIGPIPE and SIGXFSZ are ignored, so that a reader gone
// or a file-size limit fails the write, which is reported, instead of
// killing the client in the middle of a session.
#ifndef VQ_TAMSIL_SIGNALS_H
#define VQ_TAMSIL_SIGNALS_H

namespace vq_signals {

// What a stop signal does. Both run inside the handler, so only
// async-signal-safe work; errno is kept for the code the signal interrupts.
struct stop_actions {
  // Each signal: true when the run ends in its own time (the first one);
  // false ends the process.
  bool (*first)(int sig, void *p_context) = nullptr;
  // Before a signal that first() refused ends the process by its default
  // action: the last words (a record written at once).
  void (*last_words)(int sig, void *p_context) = nullptr;
  void *p_context = nullptr;  // stays the caller's; outlives the process's run
};

// Installs the stop signals' handler with these actions and ignores SIGPIPE
// and SIGXFSZ. Called once, by the main thread, before the other threads
// start.
void install_stop_handlers(const stop_actions &actions);

// Blocks (or unblocks) the stop signals in the calling thread; a thread
// started while they are blocked never takes them, so that they reach the
// main thread only.
void block_stop_signals(bool block);

// Asks for restore (async-signal-safe, safe to call again) to run at the
// exit, at std::terminate, on SIGABRT, SIGSEGV, SIGBUS, SIGFPE and SIGILL
// (then the signal's previous action runs, so that sanitizers still
// report), and before a stop signal ends the process. The paths are
// installed at the first call; a later call replaces restore. Any thread.
void restore_on_exit(void (*restore)());

// Runs the restore asked for, if any. Async-signal-safe; any thread.
void restore_now();

}  // namespace vq_signals

#endif
