#pragma once
// Running a command through the shell with its three standard streams on
// pipes (include_shell of the configuration).

#include <sys/types.h>

struct buffer;

// One pipe of the child: the server keeps parent_fd, the child gets child_fd.
struct proc_pipe {
    int parent_fd;
    int child_fd;
    int fd; // after the fork: the parent's end in the parent
};

struct proc_handler {
    proc_pipe in;  // child's standard input
    proc_pipe out; // child's standard output
    proc_pipe err; // child's standard error
    pid_t pid;
};

// Creates the pipes and starts $SHELL -c command (/bin/sh when SHELL is
// unset). A non-NULL cwd is the child's working directory; the calling
// process keeps its own. 0 or -1.
int proc_open(proc_handler *proc, const char *command, const char *cwd);

// Closes the parent's ends and reaps the child, retrying when a signal
// interrupts the wait. The exit status when the child exited, else the raw
// wait status; PROC_EXIT_UNKNOWN when the child was reaped without us (the
// host ignores SIGCHLD, so waitpid finds no child); -1 when waiting failed.
int proc_close(proc_handler *proc);
enum { PROC_EXIT_UNKNOWN = -2147483647 - 1 };

// Runs the command, writes `in` (may be NULL) to its standard input and
// collects its standard output into `out` and its standard error into `err`
// (either may be NULL: the stream is then drained and dropped). Both streams
// are read together, so a child that fills one pipe cannot stall the other.
// The child is reaped; *exit_status (may be NULL) receives proc_close's
// result. 0, or -1 when the child could not be started, the input could not
// be written, or waiting for it failed (an unknown exit status is no failure:
// the output is kept).
int proc_open_buffer(proc_handler *proc, const char *command, const char *cwd, const buffer *in, buffer *out,
                     buffer *err, int *exit_status);

// Reads fd until end of file or an error, appending to b (may be NULL: the
// bytes are dropped). Returns the last read's result: 0 at end of file,
// -1 on error.
int proc_read_fd_to_buffer(int fd, buffer *b);
