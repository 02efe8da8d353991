// Open files: the record behind a descriptor and its operation table.
//
// Sockets, event queues and the interface's link-state channel are all open
// files. f_count counts the descriptor slot plus every call using the file;
// the last fdrop runs the close operation.
#pragma once

#include <cstdint>

namespace ovtcpip {

struct mtx;
struct uio;
struct knote;
struct stat;
struct socket;
struct call_context;
struct file;

using fo_rdwr_t = int(file* fp, uio* uio, int flags, call_context* td);
using fo_ioctl_t = int(file* fp, unsigned long com, void* data, call_context* td);
using fo_poll_t = int(file* fp, int events, call_context* td);
using fo_kqfilter_t = int(file* fp, knote* kn);
using fo_stat_t = int(file* fp, stat* sb, call_context* td);
using fo_close_t = int(file* fp, call_context* td);

struct fileops {
  fo_rdwr_t* fo_read;
  fo_rdwr_t* fo_write;
  fo_ioctl_t* fo_ioctl;
  fo_poll_t* fo_poll;
  fo_kqfilter_t* fo_kqfilter;
  fo_stat_t* fo_stat;
  fo_close_t* fo_close;
  int fo_flags;  // DFLAG_ bits
};

inline constexpr int DFLAG_PASSABLE = 0x01;  // may be passed between processes

struct file {
  file* f_next;   // global file list (filehead), under filelist_lock
  file** f_prevp;
  int16_t f_type;  // DTYPE_
  void* f_data;    // the socket, the event queue or the interface
  unsigned f_flag;  // F flags below, under f_mtxp
  mtx* f_mtxp;     // a mutex of the sleep pool; guards f_count and f_flag
  fileops* f_ops;
  int f_count;
};

inline constexpr int DTYPE_SOCKET = 2;
inline constexpr int DTYPE_NETDEV = 4;  // link-state descriptor of the interface
inline constexpr int DTYPE_KQUEUE = 5;

inline constexpr unsigned FREAD = 0x0001;
inline constexpr unsigned FWRITE = 0x0002;
inline constexpr unsigned FNONBLOCK = 0x0004;
inline constexpr unsigned FAPPEND = 0x0008;
inline constexpr unsigned FASYNC = 0x0040;

extern fileops badfileops;
extern fileops socketops;
extern fileops kqueueops;

void FILE_LOCK(file* fp);
void FILE_UNLOCK(file* fp);

// New file in the lowest free descriptor: count 1, or 2 when resultfp is
// given (the caller then owns one reference and must fdrop it).
int falloc(call_context* td, file** resultfp, int* resultfd);
// Takes a reference on the open file of fd; 9 when fd is out of range,
// empty or not set up yet.
int fget(call_context* td, int fd, file** fpp);
// As fget for a socket descriptor (38 when it is not one), but hands out a
// socket reference instead of a file reference; release it with fputsock.
int fgetsock(call_context* td, int fd, socket** spp, unsigned* fflagp);
void fputsock(socket* so);
int fdrop(file* fp, call_context* td);
int fdrop_locked(file* fp, call_context* td);  // FILE_LOCK held; released on return
int closef(file* fp, call_context* td);

inline void fhold_locked(file* fp) { fp->f_count++; }
void fhold(file* fp);

// Socket file operations.
int soo_read(file* fp, uio* uio, int flags, call_context* td);
int soo_write(file* fp, uio* uio, int flags, call_context* td);
int soo_ioctl(file* fp, unsigned long com, void* data, call_context* td);
int soo_poll(file* fp, int events, call_context* td);
int soo_kqfilter(file* fp, knote* kn);
int soo_stat(file* fp, stat* sb, call_context* td);
int soo_close(file* fp, call_context* td);

}  // namespace ovtcpip
