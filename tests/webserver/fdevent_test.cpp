// The select and poll backends over socket pairs, and the refused kinds.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "webserver/fdevent.h"

namespace {

// Two connected stream sockets: a byte written to b makes a readable, and a is writable while its
// send buffer has room. The tests free the event set before these descriptors close at scope end.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        close(a);
        close(b);
    }
};

TEST(FdeventSelect, OneDirectionAtATimeAndEachDescriptorDispatchedOnce) {
    fdevents *ev = fdevent_init(64, FDEVENT_HANDLER_SELECT);
    ASSERT_NE(ev, nullptr);
    Pair p;
    ASSERT_EQ(write(p.b, "x", 1), 1); // p.a is readable and writable

    int ndx = -1;
    fdevent_event_add(ev, &ndx, p.a, FDEVENT_IN);
    // The select backend uses the descriptor itself as the index, which is why p.a is passed as an
    // index below.
    EXPECT_EQ(ndx, p.a);
    ASSERT_EQ(fdevent_poll(ev, 0), 1);
    EXPECT_EQ(fdevent_event_get_revent(ev, (size_t)p.a), FDEVENT_IN);

    // Asking for output stops watching input.
    fdevent_event_add(ev, &ndx, p.a, FDEVENT_OUT);
    ASSERT_EQ(fdevent_poll(ev, 0), 1);
    EXPECT_EQ(fdevent_event_get_revent(ev, (size_t)p.a), FDEVENT_OUT);

    // Both sets: counted twice by select, found once.
    FD_SET(p.a, &ev->select_set_read);
    EXPECT_EQ(fdevent_poll(ev, 0), 2);
    int first = fdevent_event_next_fdndx(ev, -1);
    EXPECT_EQ(first, p.a);
    EXPECT_EQ(fdevent_event_get_revent(ev, (size_t)first), FDEVENT_IN | FDEVENT_OUT);
    // The end of a search is one past the highest watched descriptor, not -1, because -1 is the
    // value that starts a search.
    EXPECT_EQ(fdevent_event_next_fdndx(ev, first), ev->select_max_fd + 1);

    fdevent_event_del(ev, &ndx, p.a);
    EXPECT_EQ(ndx, -1);
    // The byte sent to p.a is still unread, so a count of 0 shows that removal cleared the read
    // bit set by hand as well as the write bit.
    EXPECT_EQ(fdevent_poll(ev, 0), 0);
    fdevent_free(ev);
}

TEST(FdeventPoll, FreedIndicesAreReusedAndEventsReported) {
    fdevents *ev = fdevent_init(64, FDEVENT_HANDLER_POLL);
    ASSERT_NE(ev, nullptr);
    Pair p[4];
    int ndx[4] = {-1, -1, -1, -1};
    for (int i = 0; i < 4; i++) {
        fdevent_event_add(ev, &ndx[i], p[i].a, FDEVENT_IN);
        // Here an index is a position in the backend's own array, given out from 0 in order of
        // adding, and has no tie to the descriptor's number.
        EXPECT_EQ(ndx[i], i);
    }
    fdevent_event_del(ev, &ndx[3], p[3].a);
    EXPECT_EQ(ndx[3], -1);
    Pair extra;
    int n = -1;
    fdevent_event_add(ev, &n, extra.a, FDEVENT_IN);
    EXPECT_EQ(n, 3) << "the freed entry is taken again";

    ASSERT_EQ(write(p[1].b, "x", 1), 1);
    ASSERT_EQ(fdevent_poll(ev, 0), 1);
    int ready = fdevent_event_next_fdndx(ev, -1);
    EXPECT_EQ(ready, 1);
    // Since index 1 says nothing about the descriptor, a caller has to map it back before touching
    // the socket.
    EXPECT_EQ(fdevent_event_get_fd(ev, (size_t)ready), p[1].a);
    EXPECT_EQ(fdevent_event_get_revent(ev, (size_t)ready), FDEVENT_IN);
    // Entries 0 to 3 are in use, so the search that finds nothing after 1 returns 4.
    EXPECT_EQ(fdevent_event_next_fdndx(ev, ready), 4) << "none after it: used";
    fdevent_free(ev);
}

TEST(FdeventInit, KindsWithoutABackendAreRefused) {
    // The casts give the braced list a single element type, int, without which the loop would not
    // compile.
    for (int kind : {(int)FDEVENT_HANDLER_LINUX_RTSIG, (int)FDEVENT_HANDLER_LINUX_SYSEPOLL,
                     (int)FDEVENT_HANDLER_SOLARIS_DEVPOLL, 6, 0}) {
        SCOPED_TRACE(kind);
        // Capture starts before the call and ends in the same round, so each kind is judged by its
        // own message.
        testing::internal::CaptureStderr();
        EXPECT_EQ(fdevent_init(16, kind), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("try to set server.event-handler = \"poll\" or \"select\""), std::string::npos) << err;
    }
}

TEST(FdeventRegister, HandlersAreFoundByDescriptorAndOutsideTheTableRefused) {
    fdevents *ev = fdevent_init(8, FDEVENT_HANDLER_POLL);
    ASSERT_NE(ev, nullptr);
    int ctx = 0;
    auto h = [](server *, void *, int) { return HANDLER_GO_ON; };
    EXPECT_EQ(fdevent_register(ev, 5, h, &ctx), 0);
    EXPECT_EQ(fdevent_get_context(ev, 5), &ctx);
    EXPECT_NE(fdevent_get_handler(ev, 5), nullptr);
    // A table made for 8 takes descriptors 0 to 7, so 8 is the first one refused.
    EXPECT_EQ(fdevent_register(ev, 8, h, &ctx), -1) << "beyond the table";
    EXPECT_EQ(fdevent_register(ev, -1, h, &ctx), -1);
    fdevent_unregister(ev, 5);
    EXPECT_EQ(fdevent_get_handler(ev, 5), nullptr);
    fdevent_free(ev);
}

} // namespace
