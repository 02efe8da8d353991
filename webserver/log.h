#pragma once
// The server's error log: one formatted line per report, to standard error,
// a file, or the system log. Safe to call from every server thread.

#include <mutex>

struct server;

// Opens the destination chosen by srvconf.errorlog_use_syslog and
// srvconf.errorlog_file. 0, or -1 when the log file cannot be opened.
int log_error_open(server *srv);

// After SIGHUP: reopens a log file (falls back to the system log when that
// fails). Always 0.
int log_error_cycle(server *srv);

// Always 0.
int log_error_close(server *srv);

// Writes one line: "<time>: (<filename>.<line>) <values>" (no time in
// system-log mode). Format letters, one argument each unless noted:
//   s const char * + ' '    b buffer * + ' '    d int + ' '
//   o int64_t (off_t) + ' ' x int as 0x<hex> + ' '
//   S const char *          B buffer *          D int
//   ' ' ( ) , < >  the character itself, no argument
//   anything else  nothing, no argument
// Always 0.
int log_error_write(server *srv, const char *filename, unsigned int line, const char *fmt, ...);

// The same error repeated (a failing accept that comes back at every wake-up)
// is written at most once a second: a report asks log_repeat_due first, with
// a key for the error (its number) and the time in milliseconds. 1: write it
// now, mentioning *left_out, the reports of that key left out since the last
// one written; 0: leave it out (it is counted). A record serves one call site
// and keeps the last few keys apart; it may be used from any thread.
struct log_repeats {
    enum { KEYS = 8 };
    std::mutex lock;
    struct entry {
        int key;
        long long written_ms; // when the last report of the key was written
        unsigned left_out;    // reports left out since
    } entries[KEYS];
    int used = 0;
};
int log_repeat_due(log_repeats *r, int key, long long now_ms, unsigned *left_out);
