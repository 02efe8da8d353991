// Trace, error log and catalog events of the tunnel client. One destination
// setting (off, the system log, or a file) serves all three. The password and
// the PASS and SESSION request lines are never handed to these functions.
#pragma once

// Trace categories used by the tunnel.
enum : int {
  QN_TR_FUNC = 0x1,
  QN_TR_EVENT = 0x2,
  QN_TR_STATE = 0x8,
  QN_TR_OBJ = 0x10,
  QN_COMM_REAL_SEND = 0x100,
  QN_COMM_REAL_RECV = 0x200,
  QN_DUMP_VAR2 = 0x20000,
  QN_DUMP_VAR3 = 0x40000,
  QN_DUMP_VAR6 = 0x200000,
};

// 0 ok; 2 the log file cannot be opened; 3 unknown facility (destination then off).
int qn_log_init(const char* ident, const char* destination, const char* facility, int level);
int qn_log_init_logfile(int level, const char* destination, const char* facility);
int qn_log_init_catalog(void);
// "local0".."local7" -> the system log's local facilities; -1 otherwise.
int qn_log_check_facility(const char* name);
// 0 clears; a mask without a known bit is refused (-1, mask kept); else 0.
int qn_debug_setmask(int mask);
int qn_debug_getmask(void);
int qn_log_switch(void);
void qn_debug(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));
// format starts with a three-character header: level letter, '-' or ' ', ':'.
void errlog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void usrlog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Catalog event; there is no catalog, so nothing is written.
void _qn_log(const char* function, const char* code, ...);
// The label a trace category is written with (empty for an unknown bit).
const char* qn_debug_prefix(int category);

int stat_init(void);
int stat_shutdown(void);
int stat_put(int event);
