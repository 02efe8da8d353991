/*
 * Routes messages to syslog or a log file. qn_log_init stores the program name and level, then
 * qn_log_init_logfile chooses the destination and records it in log_switch: 0 off, 1 syslog, 2
 * file. qn_debug filters by category mask and follows log_switch; errlog filters by severity, goes
 * to syslog whatever the switch says, and adds the file when it is in use. File output passes
 * through usrlog to append_to_file, which opens and closes the file for each message.
 */
#include "unix/lib/log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "unix/lib/util.h"

namespace {

// Written by qn_log_init and qn_debug_setmask before a session's threads
// start; read by every thread. The mutex keeps a reader from seeing a
// half-copied file name.
std::mutex log_mutex;
char proc_name[32] = "qn-client";
// Until initialisation raises it, errlog lets only level 1 ('A') messages through.
std::atomic<int> log_level{1};
std::atomic<int> log_switch{0};
char log_filename[1024];
std::atomic<int> syslog_open_flag{0};
std::atomic<int> debug_mask{0};
// The union of the bits in debug_prefix. A new category needs its bit here as well, or
// qn_debug_setmask refuses a mask made of it alone.
constexpr int debug_mask_compare = 0xff0f1f;

struct prefix_row {
  int bit;
  const char* label;
};
constexpr prefix_row debug_prefix[] = {
    {0x1, "[DEBUG_TR_FUNC]"},           {0x2, "[DEBUG_TR_EVENT]"},
    {0x4, "[DEBUG_TR_SQL]"},            {0x8, "[DEBUG_TR_STATE]"},
    {0x10, "[DEBUG_TR_OBJ]"},           {0x100, "[DEBUG_COMM_REAL_SEND]"},
    {0x200, "[DEBUG_COMM_REAL_RECV]"},  {0x400, "[DEBUG_COMM_VIRTUAL_SEND]"},
    {0x800, "[DEBUG_COMM_VIRTUAL_RECV]"}, {0x10000, "[DEBUG_DUMP_VAR1]"},
    {0x20000, "[DEBUG_DUMP_VAR2]"},     {0x40000, "[DEBUG_DUMP_VAR3]"},
    {0x80000, "[DEBUG_DUMP_VAR4]"},     {0x100000, "[DEBUG_DUMP_VAR5]"},
    {0x200000, "[DEBUG_DUMP_VAR6]"},    {0x400000, "[DEBUG_DUMP_VAR7]"},
    {0x800000, "[DEBUG_DUMP_VAR8]"},
};
// Indexed by the result of level_of; entry 0 only fills the place of the rejected level.
const char* const log_prefix[] = {"no-used", "alert", "critical", "error", "warn", "notice", "info", "debug"};

// The numbers equal the syslog priorities from LOG_ALERT to LOG_DEBUG, so errlog can pass them on
// directly. 0 marks an unknown letter.
int level_of(char c) {
  switch (c) {
    case 'A': return 1;
    case 'C': return 2;
    case 'E': return 3;
    case 'W': return 4;
    case 'N': return 5;
    case 'I': return 6;
    case 'D': return 7;
    default: return 0;
  }
}

void open_syslog(int facility) {
  closelog();
  // openlog may keep the pointer instead of copying the name, so proc_name has to outlive the
  // call.
  openlog(proc_name, LOG_PID | LOG_ODELAY, facility);
  syslog_open_flag = 1;
}

void append_to_file(const char* message) {
  char path[1024];
  {
    // Only the copy is made under the mutex, so slow file access does not hold up other threads.
    std::lock_guard<std::mutex> g(log_mutex);
    std::memcpy(path, log_filename, sizeof(path));
  }
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) {
    // Calls syslog directly: errlog could come back here through usrlog and fail on the same file
    // again.
    syslog(3, "qn-log system [error]:log-file open error: %s. \"%s\"\n", path, message);
    return;
  }
  const time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  std::fprintf(f, "%04d-%02d-%02d %02d:%02d:%02d %s", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
               tmv.tm_hour, tmv.tm_min, tmv.tm_sec, message);
  std::fclose(f);
}

}  // namespace

const char* qn_debug_prefix(int category) {
  for (const auto& row : debug_prefix)
    if (row.bit == category) return row.label;
  return "";
}

int qn_log_check_facility(const char* name) {
  static const int facilities[] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                                   LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};
  if (name == nullptr || std::strncmp(name, "local", 5) != 0) return -1;
  // Accepts exactly one digit: "local3" passes, while "local8" and "local12" give -1. The tests
  // run left to right, so none reads past the terminator.
  if (name[5] < '0' || name[5] > '7' || name[6] != '\0') return -1;
  return facilities[name[5] - '0'];
}

// Returns 0, 2 when the file cannot be opened, or 3 for a bad facility. On failure log_switch is
// not touched here; qn_log_init turns it off.
int qn_log_init_logfile(int level, const char* destination, const char* facility) {
  log_level = level;
  if (level == 0) {
    log_switch = 0;
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(log_mutex);
    log_filename[0] = '\0';
  }
  // No destination, or "-", means logging is off, which counts as success.
  if (destination == nullptr || destination[0] == '\0' || std::strcmp(destination, "-") == 0) {
    log_switch = 0;
    return 0;
  }
  if (std::strcmp(destination, "syslog") == 0) {
    const int fac = qn_log_check_facility(facility);
    if (fac < 0) {
      errlog("E-:facility error. (%s)", facility ? facility : "");
      return 3;
    }
    open_syslog(fac);
    log_switch = 1;
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(log_mutex);
    qn_strlcpy(log_filename, destination, sizeof(log_filename));
  }
  // A trial open creates the file if needed and reports a bad path at start-up instead of at the
  // first message.
  FILE* f = std::fopen(destination, "a");
  if (f == nullptr) {
    errlog("E-:log-file open error. (%s)", destination);
    return 2;
  }
  std::fclose(f);
  // Set last, so that a writer seeing 2 finds the file name already stored.
  log_switch = 2;
  return 0;
}

int qn_log_init_catalog(void) { return 0; }

int qn_log_init(const char* ident, const char* destination, const char* facility, int level) {
  {
    std::lock_guard<std::mutex> g(log_mutex);
    // Must precede qn_log_init_logfile, which may hand proc_name to syslog.
    qn_strlcpy(proc_name, ident ? ident : "", sizeof(proc_name));
  }
  log_level = level;
  const int rc = qn_log_init_logfile(level, destination, facility);
  if (rc != 0) {
    // Switched off before errlog runs, so the report is not sent to the file that just failed.
    log_switch = 0;
    errlog("E-:logfile initialize error.");
    return rc;
  }
  if (qn_log_init_catalog() != 0) {
    log_switch = 0;
    errlog("E-:catalog-file initialize error.");
  }
  return 0;
}

int qn_debug_setmask(int mask) {
  if (mask == 0) {
    debug_mask = 0;
    return 0;
  }
  // One known bit is enough, and the mask is stored whole: 0x21 is accepted for its 0x1, while
  // 0x20 alone gives -1 and keeps the old mask.
  if ((mask & debug_mask_compare) == 0) return -1;
  debug_mask = mask;
  return 0;
}

int qn_debug_getmask(void) { return debug_mask; }
int qn_log_switch(void) { return log_switch; }

void qn_debug(int category, const char* format, ...) {
  if ((debug_mask & category) == 0) return;
  char message[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof(message), format, ap);
  va_end(ap);
  // Read once, so both tests see the same destination even if it changes meanwhile.
  const int sw = log_switch;
  if (sw == 1) {
    syslog(7, "%s %s\n", qn_debug_prefix(category), message);
  } else if (sw == 2) {
    usrlog("%s %s\n", qn_debug_prefix(category), message);
  }
}

// A format starts with a severity letter, then '-' or a space, then ':'. In "E-:log-file open
// error. (%s)" the E gives level 3, shown only when log_level is at least 3, the '-' adds a copy
// on stderr, and the text starts at format + 3.
void errlog(const char* format, ...) {
  if (!syslog_open_flag) open_syslog(LOG_LOCAL5);
  const int level = level_of(format[0]);
  if (level == 0 || level > log_level) return;
  if (std::strlen(format) < 3 || (format[1] != '-' && format[1] != ' ') || format[2] != ':') {
    syslog(1, "qn-log system: invalid error-log message format. \"%s\"\n", format);
    return;
  }
  char message[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof(message), format + 3, ap);
  va_end(ap);
  char line[1100];
  std::snprintf(line, sizeof(line), "qn-log system [%s]: %s", log_prefix[level], message);
  syslog(level, "%s\n", line);
  if (format[1] == '-') std::fprintf(stderr, "%s\n", line);
  if (log_switch == 2) usrlog("%s\n", line);
}

// Adds no line feed, so the format must bring its own. Text beyond 1023 bytes is cut.
void usrlog(const char* format, ...) {
  char message[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof(message), format, ap);
  va_end(ap);
  append_to_file(message);
}

// Discards its arguments, so callers such as qn_io_read report failures only through their return
// values.
void _qn_log(const char*, const char*, ...) {}

int stat_init(void) { return 0; }
int stat_shutdown(void) { return 0; }
int stat_put(int) { return 0; }
