#pragma once
// The server's error log: one formatted line per report, to standard error,
// a file, or the system log. Safe to call from every server thread.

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
