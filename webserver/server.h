#pragma once
// Server runs: the restart loop the app starts, one run with its main loop,
// the relay event thread, and the process-wide control flags.

#include <atomic>
#include <csignal>
#include <mutex>

#include "webserver/plugin.h"

struct server;

// Set by a signal or an event failure: ends the current run.
extern std::atomic<int> srv_shutdown;
// Stop accepting; end the run when no connection is left.
extern std::atomic<int> graceful_shutdown;
extern std::atomic<int> handle_sig_hup;
extern std::atomic<int> handle_sig_alarm;
// Running relay event threads.
extern std::atomic<int> thread_count;
// Serialises event dispatch (and so accept and the pool) between the main
// loop, the relay event thread and ending connections.
extern std::mutex sel_mutex;

// The app's thread body: runs server runs until stopHttpd. 0.
void *createHttpd(void *arg);
// One server run. 0.
void *runHttpd(void *arg);
// The relay event thread. 0.
void *runQN(void *arg);

// Handler a host may install for SIGINT, SIGTERM, SIGHUP, SIGALRM and SIGCHLD.
void sigaction_handler(int sig, siginfo_t *si, void *context);

// Wakes the main loop from its poll (a connection slot became free while
// the listeners were left unwatched). Any thread.
void httpd_wake_main_loop(void);

// Seconds between two runs; a stop request ends the wait at once.
extern std::atomic<int> httpd_retry_seconds;
// How long the end of a run waits for its connection threads (each sees the
// stop within about a second). Threads still running then are left to end on
// their own; what they use is released after the last of them.
extern std::atomic<int> httpd_shutdown_wait_seconds;
// Ended runs whose release waits for such threads.
extern std::atomic<int> httpd_runs_releasing;

// Modules registered after the built-in ones (by hosts and tests that bring
// their own handlers). The list must stay valid while runs start.
void httpd_set_extra_modules(const plugin_registration *list, size_t n);
