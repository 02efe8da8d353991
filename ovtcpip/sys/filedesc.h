// The descriptor table of the pseudo-process and the global file list.
//
// The table has its own sleeping lock (fd_locked, built from fd_mtx and
// fd_wait) so that work done under it may allocate or sleep; fd_mtx itself is
// never held while sleeping. Lock order: filelist_lock, then the table, then
// a file's mutex.
#pragma once

#include <cstdint>

#include "ovtcpip/sys/condvar.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/sx.h"

namespace ovtcpip {

struct kqueue;
struct call_context;
struct uma_zone;

inline constexpr int NDFILE = 20;         // slots of the embedded arrays
inline constexpr int NDSLOTSIZE = 32;     // bits per used-map word
inline constexpr int NDFILE_MAX = 128;    // descriptors run from 0 to 127
using NDSLOTTYPE = uint32_t;

inline constexpr int UF_EXCLOSE = 0x01;   // per-descriptor flag (stored, never read)

struct filedesc {
  file** fd_ofiles;         // slot per descriptor
  char* fd_ofileflags;      // flag byte per descriptor
  int fd_nfiles;            // capacity: 20, then 64, then 128
  NDSLOTTYPE* fd_map;       // bit n set when descriptor n is in use
  int fd_lastfile;          // highest descriptor in use, -1 when none
  int fd_freefile;          // no descriptor below it is free
  mtx fd_mtx;               // guards fd_locked and fd_wanted
  int fd_locked;            // 0 free, 1 short look-up, 2 change
  int fd_wanted;            // threads sleeping for the table
  kqueue* fd_kqlist;        // event queues made through this table (kq_list links)
  cv fd_wait;               // "fdesc"
  file* fd_dfiles[NDFILE];  // the initial storage
  char fd_dfileflags[NDFILE];
  NDSLOTTYPE fd_dmap[1];
};

// Sleeping table lock; `how` is 1 for a quick look-up, 2 for a change.
void FILEDESC_LOCK(filedesc* fdp, int how = 2);
inline void FILEDESC_LOCK_FAST(filedesc* fdp) { FILEDESC_LOCK(fdp, 1); }
void FILEDESC_UNLOCK(filedesc* fdp);

extern file* filehead;   // every open file, under filelist_lock
extern int openfiles;
extern sx filelist_lock;
extern uma_zone* file_zone;  // "Files", 128 items
extern mtx sigio_lock;   // nothing takes it
extern mtx fdesc_mtx;    // nothing takes it

filedesc* fdinit();
void ovtcpip_filelistinit();
int fdalloc(call_context* td, int minfd, int* result);  // table locked
int fd_first_free(filedesc* fdp, int low, int size);
void fdused(filedesc* fdp, int fd);
void fdunused(filedesc* fdp, int fd);
void fdclose(filedesc* fdp, file* fp, int idx, call_context* td);
int getsock(filedesc* fdp, int fd, file** fpp);  // reference held on success
int kern_fcntl(call_context* td, int fd, int cmd, long arg);

// fcntl commands and their flag mask.
inline constexpr int F_DUPFD = 0;
inline constexpr int F_GETFD = 1;
inline constexpr int F_SETFD = 2;
inline constexpr int F_GETFL = 3;
inline constexpr int F_SETFL = 4;
inline constexpr int F_GETOWN = 5;
inline constexpr int F_SETOWN = 6;
inline constexpr int F_GETLK = 7;
inline constexpr int F_SETLK = 8;
inline constexpr int F_SETLKW = 9;
inline constexpr unsigned FCNTLFLAGS = 0x101cc;  // settable status flags
inline constexpr int O_NONBLOCK = 0x0004;
inline constexpr int O_ASYNC = 0x0040;

// ioctl requests answered by sockets.
inline constexpr unsigned long FIONREAD = 0x4004667f;
// Bytes in the send buffer: not yet sent, or sent and not yet acknowledged.
inline constexpr unsigned long FIONWRITE = 0x40046677;
inline constexpr unsigned long SIOCATMARK = 0x40047307;
inline constexpr unsigned long FIONBIO = 0x8004667e;
inline constexpr unsigned long FIOASYNC = 0x8004667d;
inline constexpr int IOCGROUP(unsigned long x) { return static_cast<int>((x >> 8) & 0xff); }

}  // namespace ovtcpip
