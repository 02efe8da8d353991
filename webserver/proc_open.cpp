// Shell commands on pipes. Runs while the configuration is read; nothing here
// touches process-wide state (working directory, signal dispositions,
// standard descriptors) of the calling process.

#include "webserver/proc_open.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "webserver/buffer.h"

static const char proc_default_shell[] = "/bin/sh";

static void proc_pipe_reset(proc_pipe *p) {
    p->parent_fd = -1;
    p->child_fd = -1;
    p->fd = -1;
}

static void proc_close_fd(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

static void proc_pipe_close(proc_pipe *p) {
    proc_close_fd(&p->parent_fd);
    proc_close_fd(&p->child_fd);
    p->fd = -1;
}

// Both ends close-on-exec: a child started by another thread must not
// inherit them, and our own child gets its end through dup2, which clears
// the flag on the copy.
static int proc_pipe_open(proc_pipe *p, bool child_reads) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    if (child_reads) {
        p->child_fd = fds[0];
        p->parent_fd = fds[1];
    } else {
        p->parent_fd = fds[0];
        p->child_fd = fds[1];
    }
    p->fd = p->parent_fd;
    return 0;
}

// Only async-signal-safe calls after fork: the parent may run other threads.
[[noreturn]] static void proc_child(proc_handler *proc, const char *shell, const char *command, const char *cwd) {
    static const char dup_failed[] = "pipe_child dup2 failed\n";
    static const char chdir_failed[] = "cannot change into the command's directory\n";
    int child_fds[3] = {proc->in.child_fd, proc->out.child_fd, proc->err.child_fd};
    int moved[3];
    // Moved above 2 first, so that placing one end cannot overwrite another
    // that happens to sit on a standard descriptor number.
    for (int i = 0; i < 3; i++) {
        moved[i] = fcntl(child_fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) {
            (void)!write(2, dup_failed, sizeof(dup_failed) - 1);
            _exit(127);
        }
    }
    for (int i = 0; i < 3; i++) {
        if (dup2(moved[i], i) < 0) {
            (void)!write(2, dup_failed, sizeof(dup_failed) - 1);
            _exit(127);
        }
    }
    if (cwd != nullptr && chdir(cwd) != 0) {
        (void)!write(2, chdir_failed, sizeof(chdir_failed) - 1);
        _exit(127);
    }
    execl(shell, shell, "-c", command, (char *)nullptr);
    _exit(127);
}

int proc_open(proc_handler *proc, const char *command, const char *cwd) {
    proc_pipe_reset(&proc->in);
    proc_pipe_reset(&proc->out);
    proc_pipe_reset(&proc->err);
    proc->pid = -1;

    const char *shell = getenv("SHELL");
    if (shell == nullptr || *shell == '\0')
        shell = proc_default_shell;

    if (proc_pipe_open(&proc->in, true) != 0 || proc_pipe_open(&proc->out, false) != 0 ||
        proc_pipe_open(&proc->err, false) != 0) {
        int err = errno;
        fprintf(stderr, "can't open pipe\n");
        proc_pipe_close(&proc->in);
        proc_pipe_close(&proc->out);
        proc_pipe_close(&proc->err);
        errno = err;
        return -1;
    }

    pid_t pid = fork();
    if (pid == 0)
        proc_child(proc, shell, command, cwd);
    if (pid < 0) {
        int err = errno;
        fprintf(stderr, "failed to forking\n");
        proc_pipe_close(&proc->in);
        proc_pipe_close(&proc->out);
        proc_pipe_close(&proc->err);
        errno = err;
        return -1;
    }

    proc->pid = pid;
    proc_close_fd(&proc->in.child_fd);
    proc_close_fd(&proc->out.child_fd);
    proc_close_fd(&proc->err.child_fd);
    return 0;
}

int proc_close(proc_handler *proc) {
    proc_pipe_close(&proc->in);
    proc_pipe_close(&proc->out);
    proc_pipe_close(&proc->err);
    if (proc->pid <= 0)
        return -1;

    int status;
    pid_t r;
    do {
        r = waitpid(proc->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    proc->pid = -1;
    if (r < 0)
        return errno == ECHILD ? PROC_EXIT_UNKNOWN : -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return status;
}

// One read of up to 511 bytes into room of 512, keeping the text
// NUL-terminated. The read's result.
static ssize_t proc_read_once(int fd, buffer *b) {
    char scratch[512];
    char *dst = scratch;
    if (b != nullptr) {
        buffer_prepare_append(b, 512);
        if (b->used == 0) {
            b->ptr[0] = '\0';
            b->used = 1;
        }
        dst = b->ptr + b->used - 1;
    }
    ssize_t r;
    do {
        r = read(fd, dst, 511);
    } while (r < 0 && errno == EINTR);
    if (r > 0 && b != nullptr) {
        b->used += (size_t)r;
        b->ptr[b->used - 1] = '\0';
    }
    return r;
}

int proc_read_fd_to_buffer(int fd, buffer *b) {
    ssize_t r;
    do {
        r = proc_read_once(fd, b);
    } while (r > 0);
    return r < 0 ? -1 : 0;
}

// A write to a pipe whose reader is gone raises SIGPIPE; it is blocked for
// this thread only and a SIGPIPE raised here is consumed, so the process's
// disposition stays as the host set it.
static ssize_t proc_write_nosigpipe(int fd, const char *p, size_t n) {
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t r;
    do {
        r = write(fd, p, n);
    } while (r < 0 && errno == EINTR);
    int err = errno;
    if (r < 0 && err == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return r;
}

int proc_open_buffer(proc_handler *proc, const char *command, const char *cwd, const buffer *in, buffer *out,
                     buffer *err, int *exit_status) {
    if (proc_open(proc, command, cwd) != 0)
        return -1;

    int result = 0;
    int saved_errno = 0;
    const char *in_ptr = nullptr;
    size_t in_left = 0;
    if (in != nullptr && in->used > 1) {
        in_ptr = in->ptr;
        in_left = in->used - 1;
        fcntl(proc->in.fd, F_SETFL, fcntl(proc->in.fd, F_GETFL) | O_NONBLOCK);
    } else {
        proc_close_fd(&proc->in.parent_fd);
        proc->in.fd = -1;
    }
    if (out != nullptr && out->used == 0)
        buffer_copy_string_len(out, "", 0);
    if (err != nullptr && err->used == 0)
        buffer_copy_string_len(err, "", 0);

    // Output and error are read as they come: a child that writes much to
    // one of them while we wait on the other would otherwise block forever.
    while (proc->in.parent_fd >= 0 || proc->out.parent_fd >= 0 || proc->err.parent_fd >= 0) {
        struct pollfd pfd[3];
        int *owners[3];
        buffer *sinks[3] = {nullptr, out, err};
        int n = 0;
        int map[3];
        if (proc->in.parent_fd >= 0) {
            pfd[n] = {proc->in.parent_fd, POLLOUT, 0};
            owners[n] = &proc->in.parent_fd;
            map[n++] = 0;
        }
        if (proc->out.parent_fd >= 0) {
            pfd[n] = {proc->out.parent_fd, POLLIN, 0};
            owners[n] = &proc->out.parent_fd;
            map[n++] = 1;
        }
        if (proc->err.parent_fd >= 0) {
            pfd[n] = {proc->err.parent_fd, POLLIN, 0};
            owners[n] = &proc->err.parent_fd;
            map[n++] = 2;
        }
        int pr = poll(pfd, (nfds_t)n, -1);
        if (pr < 0) {
            if (errno == EINTR)
                continue;
            saved_errno = errno;
            result = -1;
            break;
        }
        for (int i = 0; i < n; i++) {
            if (pfd[i].revents == 0)
                continue;
            if (map[i] == 0) {
                ssize_t w = proc_write_nosigpipe(*owners[i], in_ptr, in_left);
                if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    saved_errno = errno;
                    fprintf(stderr, "error writing pipe: %s\n", strerror(errno));
                    result = -1;
                    proc_close_fd(owners[i]);
                } else if (w > 0) {
                    in_ptr += w;
                    in_left -= (size_t)w;
                    if (in_left == 0)
                        proc_close_fd(owners[i]);
                }
            } else {
                ssize_t r = proc_read_once(*owners[i], sinks[map[i]]);
                if (r <= 0)
                    proc_close_fd(owners[i]);
            }
        }
    }

    int status = proc_close(proc);
    if (status == -1 && result == 0) {
        saved_errno = errno;
        result = -1;
    }
    if (exit_status != nullptr)
        *exit_status = status;
    if (result != 0)
        errno = saved_errno;
    return result;
}
