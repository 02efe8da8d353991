// Server runs and the main loop.
//
// createHttpd (the app's thread) runs one run at a time on a joinable thread
// and starts the next one after a pause, until stopHttpd. A run reads the
// configuration, loads the modules, logs into the relay, opens the listening
// sockets, starts the relay event thread and loops over the system
// listening sockets with the once-a-second housekeeping. Its end releases
// everything, in an order that never frees what another thread still uses:
// the relay event thread is joined, every connection thread has ended
// before the pool goes.
//
// Process-wide changes (signal dispositions, standard descriptors, user and
// root directory, resource limits) are the host program's business; a run
// makes none of them.

#include "webserver/server.h"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "qnlib/qnsdk.h"
#include "webserver/base.h"
#include "webserver/configfile.h"
#include "webserver/connections.h"
#include "webserver/fdevent.h"
#include "webserver/httpd_api.h"
#include "webserver/joblist.h"
#include "webserver/log.h"
#include "webserver/mutex_spin.h"
#include "webserver/network.h"
#include "webserver/stat_cache.h"

std::atomic<int> srv_shutdown{0};
std::atomic<int> graceful_shutdown{0};
std::atomic<int> handle_sig_hup{0};
std::atomic<int> handle_sig_alarm{1};
std::atomic<int> thread_count{0};
std::mutex sel_mutex;
namespace {
// Every connection thread takes sel_mutex for a few instructions at its
// connection's end, a leading thread around each accept.
[[maybe_unused]] const bool sel_mutex_spins = [] {
    mutex_spins_first(sel_mutex);
    return true;
}();
} // namespace
std::atomic<int> httpd_retry_seconds{30};
std::atomic<int> httpd_shutdown_wait_seconds{5};
std::atomic<int> httpd_runs_releasing{0};

namespace {

std::atomic<int> wlock{0};
std::atomic<int> unique_id_made{0};

// Sender of the last stopping signal and of the last SIGHUP.
std::atomic<int> last_sigterm_uid{0}, last_sigterm_pid{0};
std::atomic<int> last_sighup_uid{0}, last_sighup_pid{0};

// An eventfd the main loop watches, so that an ending connection can wake it.
// Writers hold wake_mutex while they write: the shutdown clears wake_fd under
// it, so no writer is still using the descriptor when it is closed. (Idle
// connection threads outlive a run and may wake the loop at any time.)
std::atomic<int> wake_fd{-1};
std::mutex wake_mutex;

handler_result wake_handler(server *srv, void *ctx, int revents) {
    (void)srv;
    (void)ctx;
    (void)revents;
    uint64_t n;
    while (read(wake_fd, &n, sizeof(n)) > 0) {
    }
    return HANDLER_GO_ON;
}

const plugin_registration *extra_modules = nullptr;
size_t extra_module_count = 0;

// The run's relay event thread, joined at the end of the run.
struct relay_thread {
    pthread_t thread;
    bool started = false;
};

// Sleeps up to `seconds`, waking early when a stop is requested.
void pause_unless_stopped(int seconds) {
    for (int i = 0; i < seconds * 10 && loop_end != 1; i++) usleep(100000);
}

void dispatch(server *srv, fdevents *ev, int n) {
    int ndx = -1;
    for (int i = 0; i < n; i++) {
        int next = fdevent_event_next_fdndx(ev, ndx);
        // A descriptor counted once per set is dispatched once.
        if (next < 0 || next == ndx) break;
        ndx = next;
        int revents = fdevent_event_get_revent(ev, (size_t)ndx);
        int fd = fdevent_event_get_fd(ev, (size_t)ndx);
        if (revents == 0) break;
        fdevent_handler h = fdevent_get_handler(ev, fd);
        if (h == nullptr) continue;
        handler_result r = h(srv, fdevent_get_context(ev, fd), revents);
        switch (r) {
        case HANDLER_GO_ON:
        case HANDLER_FINISHED:
        case HANDLER_WAIT_FOR_EVENT:
        case HANDLER_WAIT_FOR_FD:
            break;
        default:
            log_error_write(srv, __FILE__, __LINE__, "d", (int)r);
            break;
        }
    }
}

void remove_pid_file(server *srv) {
    if (buffer_is_empty(srv->srvconf.pid_file) || srv->srvconf.pid_file->used < 2) return;
    if (!buffer_is_empty(srv->srvconf.changeroot) && srv->srvconf.changeroot->used > 1) return;
    if (unlink(srv->srvconf.pid_file->ptr) != 0 && errno != EACCES && errno != EPERM)
        log_error_write(srv, __FILE__, __LINE__, "sbds", "unlink failed for:", srv->srvconf.pid_file, errno,
                        strerror(errno));
}

void close_listeners_for_good(server *srv) {
    connection_acceptors_close();
    for (size_t i = 0; i < srv->srv_sockets.used; i++) {
        server_socket *s = srv->srv_sockets.ptr[i];
        if (s->fd == -1) continue;
        // Relay sockets are closed by the relay event thread's own
        // instance at the end of the run; here they only stop being watched.
        if (s->is_relay) continue;
        fdevent_event_del(srv->ev, &s->fde_ndx, s->fd);
        fdevent_unregister(srv->ev, s->fd);
        close(s->fd);
        s->fd = -1;
    }
}

void throttle_listeners(server *srv) {
    size_t used;
    {
        std::lock_guard<std::mutex> g(sel_mutex);
        used = srv->conns->used;
    }
    // Clients that come while every slot is taken are accepted and held (see
    // connection_accept), so the listeners stay watched at the connection
    // limit. While a waiting connection thread watches them, this loop does not.
    if (!connection_acceptor_leading()) network_watch_listeners(srv, 0);
    else network_unwatch_listeners(srv, 0);

    int cur = srv->cur_fds + srv->want_fds;
    if (srv->sockets_disabled) {
        if (cur < srv->max_fds * 0.8 && used < srv->max_conns * 0.9 && !graceful_shutdown) {
            network_watch_listeners(srv, 0);
            log_error_write(srv, __FILE__, __LINE__, "s", "[note] sockets enabled again");
            srv->sockets_disabled = 0;
        }
    } else if (cur > srv->max_fds * 0.9 || used > srv->max_conns || graceful_shutdown) {
        network_unwatch_listeners(srv, 0);
        if (graceful_shutdown) {
            close_listeners_for_good(srv);
            remove_pid_file(srv);
            log_error_write(srv, __FILE__, __LINE__, "s", "[note] graceful shutdown started");
        } else if (used > srv->max_conns) {
            log_error_write(srv, __FILE__, __LINE__, "s", "[note] sockets disabled, connection limit reached");
        } else {
            log_error_write(srv, __FILE__, __LINE__, "s", "[note] sockets disabled, out-of-fds");
        }
        srv->sockets_disabled = 1;
    }
    connection_acceptors_pause(srv->sockets_disabled);
}

void per_second(server *srv, time_t now) {
    handler_result r = plugins_call_handle_trigger(srv);
    if (r == HANDLER_ERROR) log_error_write(srv, __FILE__, __LINE__, "s", "one of the triggers failed");
    else if (r != HANDLER_GO_ON) log_error_write(srv, __FILE__, __LINE__, "d", (int)r);
    srv->cur_ts = now;
    stat_cache_trigger_cleanup(srv);
    // Request heads grow old and connections go idle: held clients may be
    // owed their slots now.
    {
        std::lock_guard<std::mutex> g(sel_mutex);
        connections_rebalance(srv);
    }
    // Idle limits and per-connection traffic counters are kept by each
    // connection's own thread; the shared per-context counters are reset here.
    for (size_t i = 0; i < srv->config_context->used; i++) {
        context_config *s = srv->config_storage[i];
        if (s) __atomic_store_n(&s->global_bytes_per_second_cnt, 0, __ATOMIC_RELAXED);
    }
}

void main_loop(server *srv) {
    while (srv_shutdown == 0 && loop_end != 1) {
        if (handle_sig_hup) {
            handle_sig_hup = 0;
            handler_result r = plugins_call_handle_sighup(srv);
            if (r != HANDLER_GO_ON) log_error_write(srv, __FILE__, __LINE__, "sd", "sighup-handler return with an error", (int)r);
            if (log_error_cycle(srv) == -1) {
                log_error_write(srv, __FILE__, __LINE__, "s", "cycling errorlog failed, dying");
                break;
            }
            log_error_write(srv, __FILE__, __LINE__, "sdsd", "logfiles cycled UID =", (int)last_sighup_uid,
                            "PID =", (int)last_sighup_pid);
        }

        time_t now = time(nullptr);
        if (now != srv->cur_ts) per_second(srv, now);

        throttle_listeners(srv);

        if (graceful_shutdown) {
            std::lock_guard<std::mutex> g(sel_mutex);
            if (srv->conns->used == 0) srv_shutdown = 1;
        }

        // While the listeners are held back unwatched (a waiting thread
        // watches them, or descriptors are short), wake more often to watch
        // them again soon.
        bool limited = false;
        for (size_t i = 0; i < srv->srv_sockets.used; i++)
            if (!srv->srv_sockets.ptr[i]->is_relay && srv->srv_sockets.ptr[i]->unwatched) limited = true;
        int n = fdevent_poll(srv->ev, limited && wake_fd < 0 ? 100 : 1000);
        int poll_errno = errno;

        if (n > 0) {
            if (loop_end == 1) break;
            std::lock_guard<std::mutex> g(sel_mutex);
            dispatch(srv, srv->ev, n);
        } else if (n < 0 && poll_errno != EINTR) {
            log_error_write(srv, __FILE__, __LINE__, "ss", "fdevent_poll failed:", strerror(poll_errno));
            srv_shutdown = 1;
            break;
        }
    }
}

void *run_qn_entry(void *arg) { return runQN(arg); }

bool start_thread(pthread_t *t, void *(*body)(void *), void *arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, HTTPD_THREAD_STACK);
    int rc = pthread_create(t, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

// Asks every connection thread to end and waits for them, for at most
// httpd_shutdown_wait_seconds. False when some are still running then.
bool stop_connections(server *srv) {
    {
        std::lock_guard<std::mutex> g(sel_mutex);
        for (size_t i = 0; i < srv->conns->used; i++) {
            connection *con = srv->conns->ptr[i];
            con->thread_stop = 1;
            std::lock_guard<std::mutex> fg(con->fd_lock);
            if (!con->is_relay && con->fd >= 0) shutdown(con->fd, SHUT_RDWR);
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(httpd_shutdown_wait_seconds.load());
    while (srv->connection_threads > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(50000);
    }
    return true;
}

// The relay connections end before the session that carries their sockets,
// so that no thread still reads or writes a relay socket while the session
// closes it (its number could already belong to another socket). Bounded
// like the wait for all connection threads.
void stop_relay_connections(server *srv) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(httpd_shutdown_wait_seconds.load());
    for (;;) {
        int left = 0;
        {
            std::lock_guard<std::mutex> g(sel_mutex);
            for (size_t i = 0; i < srv->conns->used; i++) {
                connection *con = srv->conns->ptr[i];
                if (!con->is_relay) continue;
                con->thread_stop = 1;
                left++;
            }
        }
        if (left == 0) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            log_error_write(srv, __FILE__, __LINE__, "sds", "[note]", left,
                            "relay connections still running when their session ends");
            return;
        }
        usleep(20000);
    }
}

// The end of a run: frees everything the run made. Connection threads have
// all ended, so nothing else uses the server any more.
void release_run(server *srv, int wake) {
    if (wake >= 0) close(wake);
    log_error_close(srv);
    network_close(srv);
    connections_free(srv);
    plugins_free(srv);
    fdevent_free(srv->ev);
    fdevent_free(srv->ev_qn);
    srv->ev = srv->ev_qn = nullptr;
    server_free(srv);
}

// Connection threads that outlived the shutdown wait still use their records,
// the server's settings, modules and log. The run ends without them: its
// listening sockets are closed so that a next run can open its own, and the
// rest is released by a detached thread once the last of them has ended.
void release_run_later(server *srv, int wake) {
    close_listeners_for_good(srv);
    httpd_runs_releasing++;
    std::thread([srv, wake] {
        while (srv->connection_threads > 0) usleep(100000);
        release_run(srv, wake);
        httpd_runs_releasing--;
    }).detach();
}

} // namespace

void httpd_wake_main_loop(void) {
    std::lock_guard<std::mutex> g(wake_mutex);
    int fd = wake_fd;
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof(one));
    (void)r;
}

void httpd_set_extra_modules(const plugin_registration *list, size_t n) {
    extra_modules = list;
    extra_module_count = n;
}

void sigaction_handler(int sig, siginfo_t *si, void *context) {
    (void)context;
    switch (sig) {
    case SIGTERM:
        srv_shutdown = 1;
        if (si) {
            last_sigterm_uid = (int)si->si_uid;
            last_sigterm_pid = (int)si->si_pid;
        }
        break;
    case SIGINT:
        if (graceful_shutdown) srv_shutdown = 1;
        else graceful_shutdown = 1;
        if (si) {
            last_sigterm_uid = (int)si->si_uid;
            last_sigterm_pid = (int)si->si_pid;
        }
        break;
    case SIGALRM:
        handle_sig_alarm = 1;
        break;
    case SIGHUP:
        handle_sig_hup = 1;
        if (si) {
            last_sighup_uid = (int)si->si_uid;
            last_sighup_pid = (int)si->si_pid;
        }
        break;
    default:
        break;
    }
}

void *runQN(void *arg) {
    server *srv = static_cast<server *>(arg);
    while (srv_shutdown == 0 && loop_end != 1) {
        // Watched at the connection limit too (see throttle_listeners), but
        // not while resting after a failed accept.
        int wait_ms;
        {
            std::lock_guard<std::mutex> g(sel_mutex);
            wait_ms = network_watch_relay_listeners(srv, 1000);
        }
        int n = fdevent_poll(srv->ev_qn, wait_ms);
        int poll_errno = errno;
        if (n > 0) {
            std::lock_guard<std::mutex> g(sel_mutex);
            dispatch(srv, srv->ev_qn, n);
        } else if (n < 0 && poll_errno != EINTR) {
            srv_shutdown = 1;
            break;
        }
        if (srv_shutdown || loop_end == 1) break;
    }
    {
        // Held relay sockets go before the session that carries them.
        std::lock_guard<std::mutex> g(sel_mutex);
        connections_drop_held(srv);
    }
    stop_relay_connections(srv);
    int rc = QNS_disconnectServer();
    execDisconnectCallback(rc);
    thread_count--;
    return nullptr;
}

void *runHttpd(void *arg) {
    (void)arg;
    // loop_end is left alone: a stop requested while this run starts must
    // not be forgotten.
    thread_count = 0;
    graceful_shutdown = 0;
    setlocale(LC_TIME, "C");

    server *srv = server_init();
    srv->srvconf.port = 0;
    srv->srvconf.dont_daemonize = 0;

    bool modules_loaded = false;
    bool network_started = false;
    auto fail = [&](const char *msg) {
        if (msg) log_error_write(srv, __FILE__, __LINE__, "s", msg);
        if (network_started) network_close(srv);
        // A session opened by this run ends with it.
        if (network_started && getQNConn()) {
            int rc = QNS_disconnectServer();
            execDisconnectCallback(rc);
        }
        if (modules_loaded) plugins_free(srv);
        fdevent_free(srv->ev);
        fdevent_free(srv->ev_qn);
        srv->ev = srv->ev_qn = nullptr;
        log_error_close(srv);
        server_free(srv);
        return nullptr;
    };

    if (config_read(srv, webdav_conf) != 0 || srv->config_storage == nullptr)
        return fail("No configuration available. Try using -f option.");
    if (config_set_defaults(srv) != 0) return fail("setting default values failed");
    if (buffer_is_empty(srv->config_storage[0]->document_root)) return fail("document-root is not set\n");

    if (plugins_load(srv) != 0) return fail("loading plugins finally failed");
    modules_loaded = true;
    if (extra_modules && plugins_load_list(srv, extra_modules, extra_module_count) != 0)
        return fail("loading plugins finally failed");

    // The descriptor budget of the run, from the process's limit.
    srv->max_fds = srv->event_handler == FDEVENT_HANDLER_SELECT ? 824 : 4096;
    struct rlimit rlim;
    if (getrlimit(RLIMIT_NOFILE, &rlim) != 0) {
        log_error_write(srv, __FILE__, __LINE__, "ss", "couldn't get 'max filedescriptors'", strerror(errno));
        return fail(nullptr);
    }
    // Every connection's event instance has a table entry per descriptor:
    // the budget stays at 4096 however high the process limit is.
    srv->max_fds = rlim.rlim_cur == RLIM_INFINITY || rlim.rlim_cur > 4096 ? 4096 : (int)rlim.rlim_cur;
    if (srv->srvconf.max_fds && srv->srvconf.max_fds < srv->max_fds) srv->max_fds = srv->srvconf.max_fds;
    if (srv->event_handler == FDEVENT_HANDLER_SELECT && srv->max_fds > 824) srv->max_fds = 824;

    if (loop_end == 1) return fail(nullptr);
    if (network_init(srv) != 0) {
        network_started = true;
        return fail(nullptr);
    }
    network_started = true;
    if (loop_end == 1) return fail(nullptr);

    srv->max_conns = (srv->srvconf.max_conns == 0 || srv->srvconf.max_conns > srv->max_fds) ? (size_t)srv->max_fds
                                                                                             : srv->srvconf.max_conns;

    if (plugins_call_init(srv) != HANDLER_GO_ON) return fail("Initialization of plugins failed. Going down.");
    srv->gid = getgid();
    srv->uid = getuid();

    if (!buffer_is_empty(srv->srvconf.pid_file) && srv->srvconf.pid_file->used > 1) {
        int fd = open(srv->srvconf.pid_file->ptr, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
        if (fd == -1 && errno == EEXIST) {
            struct stat st;
            if (stat(srv->srvconf.pid_file->ptr, &st) != 0) {
                log_error_write(srv, __FILE__, __LINE__, "sbs", "stating existing pid-file failed:",
                                srv->srvconf.pid_file, strerror(errno));
            } else if (!S_ISREG(st.st_mode)) {
                log_error_write(srv, __FILE__, __LINE__, "sb", "pid-file exists and isn't regular file:",
                                srv->srvconf.pid_file);
                return fail(nullptr);
            }
            fd = open(srv->srvconf.pid_file->ptr, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        }
        if (fd == -1) {
            log_error_write(srv, __FILE__, __LINE__, "sbs", "opening pid-file failed:", srv->srvconf.pid_file,
                            strerror(errno));
            return fail(nullptr);
        }
        char text[32];
        int len = snprintf(text, sizeof(text), "%d\n", (int)getpid());
        if (write(fd, text, (size_t)len) != len) log_error_write(srv, __FILE__, __LINE__, "s", "writing pid-file failed");
        close(fd);
    }

    if (log_error_open(srv) != 0) return fail("Opening errorlog failed. Going down.");
    if (plugins_call_set_defaults(srv) != HANDLER_GO_ON) return fail("Configuration of plugins failed. Going down.");

    config_log_unknown_keys(srv);
    if (srv->config_unsupported) return fail("Configuration contains unsupported keys. Going down.");
    if (srv->config_deprecated) return fail("Configuration contains deprecated keys. Going down.");

    srv->ev = fdevent_init((size_t)srv->max_fds + 1, srv->event_handler);
    srv->ev_qn = fdevent_init_qns((size_t)srv->max_fds + 1, srv->event_handler);
    if (srv->ev == nullptr || srv->ev_qn == nullptr) return fail("fdevent_init failed");
    if (network_register_fdevents(srv) != 0) return fail(nullptr);
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int wake_ndx = -1;
    if (wake >= 0 && fdevent_register(srv->ev, wake, wake_handler, nullptr) == 0) {
        fdevent_event_add(srv->ev, &wake_ndx, wake, FDEVENT_IN);
        wake_fd = wake;
    }

    srv->stat_cache = stat_cache_init();
    if (srv->stat_cache == nullptr) return fail("stat-cache could not be setup, dieing.");

    {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            srv->cur_fds = fd;
            close(fd);
        }
    }

    relay_thread relay;
    if (getQNConn() == 1) {
        thread_count++;
        relay.started = start_thread(&relay.thread, run_qn_entry, srv);
        if (!relay.started) {
            thread_count--;
            return fail("cannot start the relay event thread");
        }
    }

    connection_acceptors_open(srv);
    main_loop(srv);
    connection_acceptors_close();

    // Shutdown.
    if (!graceful_shutdown) remove_pid_file(srv);
    log_error_write(srv, __FILE__, __LINE__, "sdsd", "server stopped by UID =", (int)last_sigterm_uid, "PID =",
                    (int)last_sigterm_pid);
    // The relay thread sees srv_shutdown within one poll period.
    srv_shutdown = 1;
    if (relay.started) pthread_join(relay.thread, nullptr);
    bool all_ended = stop_connections(srv);
    {
        std::lock_guard<std::mutex> g(sel_mutex);
        connections_drop_held(srv);
    }

    if (wake >= 0) {
        // A thread that wakes the loop from now on finds no descriptor; one
        // writing now has finished before this goes on to close it.
        {
            std::lock_guard<std::mutex> g(wake_mutex);
            wake_fd = -1;
        }
        fdevent_event_del(srv->ev, &wake_ndx, wake);
        fdevent_unregister(srv->ev, wake);
    }
    if (!relay.started && getQNConn()) {
        int rc = QNS_disconnectServer();
        execDisconnectCallback(rc);
    }
    if (all_ended) {
        release_run(srv, wake);
        connection_threads_release_idle();
    } else {
        log_error_write(srv, __FILE__, __LINE__, "sdsd", "[note]", (int)srv->connection_threads,
                        "connection threads still running after the shutdown wait of seconds:",
                        httpd_shutdown_wait_seconds.load());
        log_error_write(srv, __FILE__, __LINE__, "s", "[note] the run ends without them; they are released when they end");
        release_run_later(srv, wake);
    }
    return nullptr;
}

void *createHttpd(void *arg) {
    // loop_end is not cleared here: the app starts this thread and may ask
    // for a stop before the thread runs, and clearing it then would lose the
    // stop and leave the server running. The loop clears it as it ends.
    int expected = 0;
    if (!wlock.compare_exchange_strong(expected, 1)) return nullptr;
    srv_shutdown = 0;

    if (!unique_id_made.exchange(1)) qns_makeUniqueId();

    while (loop_end != 1) {
        srv_shutdown = 0;
        pthread_t run;
        if (!start_thread(&run, runHttpd, arg)) break;
        pthread_join(run, nullptr);
        if (loop_end != 1) {
            fputs("HTTP RETRY\n", stderr);
            pause_unless_stopped(httpd_retry_seconds);
        }
    }
    // The stop is taken: the next start begins afresh.
    loop_end = 0;
    wlock = 0;
    return nullptr;
}
