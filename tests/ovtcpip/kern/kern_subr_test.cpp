// Kernel utilities: hash tables, flsl, sbuf, uiomove and MD5.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ovtcpip/sys/libkern.h"
#include "ovtcpip/sys/md5.h"
#include "ovtcpip/sys/queue.h"
#include "ovtcpip/sys/sbuf.h"
#include "ovtcpip/sys/systm.h"
#include "ovtcpip/sys/uio.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace ovtcpip {
namespace {

class KernSubr : public ovtcpip_test::StackTest {};

struct node {
  int key;
  LIST_ENTRY(node) link;
};
LIST_HEAD(nodehead, node);

TEST_F(KernSubr, HashinitMakesLargestPowerOfTwoNotAboveCount) {
  struct Row {
    int elements;
    unsigned long mask;
  };
  // The mask is the bucket count minus one: 100 elements round down to 64 buckets and mask 63, and
  // 1 element gives a single bucket and mask 0.
  const Row rows[] = {{512, 511}, {100, 63}, {1, 0}, {2, 1}, {3, 1}, {1024, 1023}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.elements);
    // A value no row expects, so a mask that was never written would be noticed.
    unsigned long mask = 12345;
    auto* heads = static_cast<nodehead*>(hashinit(r.elements, 0, &mask));
    EXPECT_EQ(mask, r.mask);
    for (unsigned long i = 0; i <= mask; i++) EXPECT_TRUE(LIST_EMPTY(&heads[i]));
    node n{7, {}};
    // The mask picks the bucket as real users of the table would: key 7 lands in bucket 7 with
    // mask 63, bucket 1 with mask 1 and bucket 0 with mask 0.
    LIST_INSERT_HEAD(&heads[7 & mask], &n, link);
    EXPECT_EQ(LIST_FIRST(&heads[7 & mask]), &n);
    // The node lives on the stack and is linked in place, so it must leave the chain before the
    // table is destroyed.
    LIST_REMOVE(&n, link);
    hashdestroy(heads, 0, mask);
  }
}

TEST_F(KernSubr, FlslFindsHighestSetBit) {
  struct Row {
    uint32_t v;
    int want;
  };
  // Positions count from 1, which leaves 0 free to mean that no bit is set: 0x80 has bit 7 set and
  // gives 8.
  const Row rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {0x80, 8}, {0x80000000u, 32}, {0xffffffffu, 32}};
  for (const Row& r : rows) EXPECT_EQ(flsl(r.v), r.want) << r.v;
}

TEST_F(KernSubr, SbufExtendsize) {
  struct Row {
    int size, want;
  };
  // Sizes up to 4096 round up to a power of two, at least 16. Larger ones round up to a multiple
  // of 4096, so 8193 gives 12288 and not 16384.
  const Row rows[] = {{10, 16}, {16, 16}, {17, 32}, {3000, 4096}, {4096, 4096}, {4097, 8192}, {5000, 8192},
                      {8193, 12288}};
  for (const Row& r : rows) EXPECT_EQ(sbuf_extendsize(r.size), r.want) << r.size;
}

TEST_F(KernSubr, FixedSbufOverflowsAndFinishClearsIt) {
  char buf[8];
  sbuf s;
  ASSERT_EQ(sbuf_new(&s, buf, sizeof buf, SBUF_FIXEDLEN), &s);
  EXPECT_EQ(sbuf_bcat(&s, "abcd", 4), 0);
  EXPECT_EQ(sbuf_len(&s), 4);
  // The part that fits is kept: "efg" is stored before the overflow is flagged, which is why the
  // finished text is "abcdefg".
  EXPECT_EQ(sbuf_bcat(&s, "efghij", 6), -1);  // only 3 more fit, one byte stays for NUL
  EXPECT_EQ(sbuf_overflowed(&s), 1);
  // While the overflow flag is set the length reads as -1 and further appends fail, until
  // sbuf_finish clears the flag.
  EXPECT_EQ(sbuf_len(&s), -1);
  EXPECT_EQ(sbuf_bcat(&s, "z", 1), -1);
  sbuf_finish(&s);
  EXPECT_EQ(sbuf_overflowed(&s), 0);
  EXPECT_STREQ(sbuf_data(&s), "abcdefg");
  sbuf_delete(&s);
}

TEST_F(KernSubr, AutoextendSbufGrows) {
  // With both pointers null, sbuf_new allocates the record and the buffer, and the requested 4
  // bytes are raised to the minimum of 16.
  sbuf* s = sbuf_new(nullptr, nullptr, 4, SBUF_AUTOEXTEND);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->s_size, 16);
  std::string text(5000, 'x');
  EXPECT_EQ(sbuf_bcat(s, text.data(), 5000), 0);
  sbuf_finish(s);
  EXPECT_EQ(sbuf_len(s), 5000);
  EXPECT_EQ(std::strlen(sbuf_data(s)), 5000u);
  sbuf_delete(s);  // frees buffer and record (LeakSanitizer checks)
}

TEST_F(KernSubr, UiomoveFillsAndDrainsSegments) {
  char a[4] = {}, b[6] = {};
  iovec iov[3] = {{a, sizeof a}, {nullptr, 0}, {b, sizeof b}};
  // An empty segment in the middle is skipped.
  iovec shuffled[3] = {iov[0], iov[1], iov[2]};
  // uiomove advances the segment entries and the uio as it copies, so it works on a copy of the
  // array and the second call resumes where the first stopped.
  uio u{shuffled, 3, 0, 10, UIO_SYSSPACE, UIO_READ};
  const char src[] = "0123456789";
  // UIO_READ copies from the flat buffer into the segments: 4 bytes fill a and the other 3 start
  // b, leaving a residual of 3.
  EXPECT_EQ(uiomove(const_cast<char*>(src), 7, &u), 0);
  EXPECT_EQ(std::string(a, 4), "0123");
  EXPECT_EQ(std::string(b, 3), "456");
  EXPECT_EQ(u.uio_resid, 3);
  EXPECT_EQ(u.uio_offset, 7);
  EXPECT_EQ(uiomove(const_cast<char*>(src + 7), 10, &u), 0);  // stops at the residual count
  EXPECT_EQ(std::string(b, 6), "456789");
  EXPECT_EQ(u.uio_resid, 0);

  char out[10] = {};
  iovec w[2] = {{a, 4}, {b, 6}};
  // UIO_WRITE turns the direction around and gathers a and b into out.
  uio wu{w, 2, 0, 10, UIO_USERSPACE, UIO_WRITE};
  EXPECT_EQ(uiomove(out, 10, &wu), 0);
  EXPECT_EQ(std::string(out, 10), "0123456789");
  EXPECT_EQ(wu.uio_resid, 0);
}

// The residual count, not the segments' lengths, bounds a transfer.
TEST_F(KernSubr, UiomoveNeverMovesMoreThanTheResidualCount) {
  struct Row {
    const char* what;
    int resid;
    int n;
    int moved;
  };
  const Row rows[] = {
      {"residual below segment and n", 3, 8, 3},
      {"n below residual", 6, 2, 2},
      {"residual 0", 0, 8, 0},
  };
  for (const Row& r : rows) {
    char dst[8];
    std::memset(dst, '.', sizeof dst);
    iovec iov{dst, sizeof dst};
    uio u{&iov, 1, 0, r.resid, UIO_SYSSPACE, UIO_READ};
    const char src[] = "ABCDEFGH";
    EXPECT_EQ(uiomove(const_cast<char*>(src), r.n, &u), 0) << r.what;
    // Bytes that were not moved must still be dots: residual 3 with n 8 gives "ABC.....". The call
    // returns 0 even when it moves fewer bytes than asked.
    EXPECT_EQ(std::string(dst, sizeof dst),
              std::string(src, static_cast<size_t>(r.moved)) +
                  std::string(sizeof dst - static_cast<size_t>(r.moved), '.'))
        << r.what;
    EXPECT_EQ(u.uio_resid, r.resid - r.moved) << r.what;
    EXPECT_EQ(u.uio_offset, r.moved) << r.what;
  }
}

// Hashes s in pieces of at most chunk bytes. The chunk must not be 0, or the loop would never
// advance; an empty string skips MD5Update altogether.
std::string md5_hex(const std::string& s, size_t chunk) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  for (size_t i = 0; i < s.size(); i += chunk)
    MD5Update(&ctx, s.data() + i, static_cast<unsigned int>(std::min(chunk, s.size() - i)));
  unsigned char d[16];
  MD5Final(d, &ctx);
  char hex[33];
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
  // hex[32].
  for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST_F(KernSubr, Md5MatchesRfc1321Vectors) {
  struct Row {
    std::string in;
    const char* want;
  };
  const Row rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    // The added 1 keeps the chunk above 0 for the empty input and passes any other input in a
    // single update.
    EXPECT_EQ(md5_hex(r.in, r.in.size() + 1), r.want);
    // 7 does not divide MD5's 64-byte block, so in the 80-byte input the piece holding bytes 63 to
    // 69 straddles a block boundary.
    EXPECT_EQ(md5_hex(r.in, 7), r.want);  // fed in pieces
  }
}

}  // namespace
}  // namespace ovtcpip
