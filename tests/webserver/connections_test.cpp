// Connections end to end: request bodies in memory and in temporary files,
// the connection limit and the slots idle connections give up to waiting
// clients, idle limits, a header read a byte at a time, descriptor numbers
// above 128, and both kinds of listening socket.

#include <csignal>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <vector>

#include "tests/webserver/busy_crowd.h"
#include "tests/webserver/httpd_fixture.h"
#include "webserver/connections.h"
#include "webserver/modules/mod_auth.h"
#include "webserver/modules/mod_webdav.h"
#include "webserver/modules/modules.h"
#include "webserver/plugin.h"

using namespace httpd_test;

namespace {

std::string body_of(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + i / 13) % 26);
    return s;
}

std::string echo_answer(const std::string &body, int files) {
    unsigned long long sum = testhandler_checksum(body.data(), body.size(), TESTHANDLER_CHECKSUM_START);
    return "length=" + std::to_string(body.size()) + " files=" + std::to_string(files) + " sum=" + std::to_string(sum) +
           "\n";
}

TEST(RequestBody, StoredInMemoryOrTemporaryFilesAndRemovedAfterwards) {
    RunningHttpd httpd;
    struct Case {
        const char *name;
        size_t size;
        int files; // temporary files that held the body
    } cases[] = {
        {"64 KiB stays in memory", 65536, 0},
        {"one byte more goes to a file", 65537, 1},
        {"2.5 MiB fills three files of about 1 MiB", 5 * 1048576 / 2, 3},
        {"6 MiB", 6 * 1048576, 6},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string body = body_of(k.size);
        Client c(httpd.port);
        ASSERT_TRUE(c.send_all("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body));
        Client::Response r = c.response();
        EXPECT_EQ(r.status, 200);
        if (k.files <= 1) {
            EXPECT_EQ(r.body, echo_answer(body, k.files));
        } else {
            // A piece is never split, so a file may hold a little more than
            // 1 MiB and the count may be one lower.
            EXPECT_TRUE(r.body == echo_answer(body, k.files) || r.body == echo_answer(body, k.files - 1)) << r.body;
        }
        // Keep-alive goes on after a body.
        ASSERT_TRUE(c.send_all(get("/hello")));
        EXPECT_EQ(c.response().body, "hello\n");
    }
    httpd.stop();
    EXPECT_EQ(httpd.upload_files(), 0u) << "temporary upload files left behind";
}

TEST(RequestBody, BodyInSeveralWritesAndAClientThatVanishesMidway) {
    RunningHttpd httpd;
    std::string body = body_of(200000);
    {
        Client c(httpd.port);
        ASSERT_TRUE(c.send_all("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 200000\r\n\r\n"));
        for (size_t off = 0; off < body.size(); off += 30000) {
            ASSERT_TRUE(c.send_all(body.substr(off, 30000)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(c.response().body, echo_answer(body, 1));
    }
    {
        Client c(httpd.port);
        ASSERT_TRUE(c.send_all("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 200000\r\n\r\n" + body.substr(0, 90000)));
    }
    // The server is still there and the half body's file is gone.
    Client c(httpd.port);
    ASSERT_TRUE(c.send_all(get("/hello")));
    EXPECT_EQ(c.response().status, 200);
    httpd.stop();
    EXPECT_EQ(httpd.upload_files(), 0u);
}

double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec +
           ((double)ru.ru_utime.tv_usec + (double)ru.ru_stime.tv_usec) / 1e6;
}

// A run for the connection-limit tests: ready once a probe of each listening
// socket has been taken in by the server and closed by it. A probe that only
// connects may still wait to be accepted when the test begins (the relay one
// above all, accepted by a thread of its own); taken in once the test has
// filled every slot, it would be a held client of another address, owed the
// slot of the connection idle longest.
struct SettledHttpd : RunningHttpd {
    explicit SettledHttpd(const std::string &extra_config = "",
                          const std::vector<plugin_registration> *modules = nullptr)
        : RunningHttpd(extra_config, true, false, modules) {
        for (bool relay : {true, false}) {
            SCOPED_TRACE(relay ? "relay socket" : "direct socket");
            EXPECT_TRUE(probe_taken_in(relay));
        }
    }

    // A connection that sends nothing and ends its side at once: the server
    // closes it once it has read that end. The ceilings are for a loaded
    // machine.
    bool probe_taken_in(bool relay) const {
        for (int i = 0; i < 20 * 20; i++) {
            Client c(port, relay, 60);
            if (c.ok()) return shutdown(c.fd, SHUT_WR) == 0 && c.closed_by_server();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

// The owner's request (by default GET /hello), from 127.0.0.1 or through the
// relay, waiting at most timeout_s for the answer: the response, or an empty
// one (status 0) when it could not connect or send.
Client::Response owner_fetch(int port, bool relay, int timeout_s, const std::string &request = get("/hello")) {
    Client owner(port, relay, timeout_s, relay ? nullptr : "127.0.0.1");
    if (!owner.ok() || !owner.send_all(request)) return {};
    return owner.response();
}

TEST(ConnectionLimit, SeventeenthWaitsWithoutLoadAndIsServedWhenOneEnds) {
    // The held connections must not end by their idle limit meanwhile.
    SettledHttpd httpd("server.max-keep-alive-idle = 120\n");
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay socket" : "direct socket");
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < MAX_LIVE_CONNECTIONS; i++) {
            held.push_back(std::make_unique<Client>(httpd.port, relay));
            ASSERT_TRUE(held.back()->send_all(get("/hello")));
            ASSERT_EQ(held.back()->response().status, 200);
        }
        Client waiting(httpd.port, relay, 3);
        ASSERT_TRUE(waiting.ok()) << "the listen queue takes the 17th";
        ASSERT_TRUE(waiting.send_all(get("/hello")));

        double before = process_cpu_seconds();
        Client::Response none = waiting.response(); // waits out its 3-second limit
        double used = process_cpu_seconds() - before;
        EXPECT_EQ(none.status, 0) << "answered while 16 connections were live";
        EXPECT_LT(used, 1.0) << "the server spun while the 17th waited";

        held.front().reset();
        timeval tv{15, 0};
        setsockopt(waiting.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        Client::Response r = waiting.response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello\n");
    }
}

const std::vector<plugin_registration> probed_modules = {test_modules[0], {"probe", probe_plugin_init}};

TEST(ConnectionLimit, SilentReconnectingClientsLeaveASlotForAnotherAddress) {
    // Silent heads would hold their slots for two minutes by the idle limit,
    // and the owner's connection, idle while the crowd is watched, stays.
    SettledHttpd httpd("server.max-read-idle = 120\nserver.max-keep-alive-idle = 120\n", &probed_modules);
    struct Row {
        const char *why;
        std::vector<std::pair<std::string, int>> crowd; // source and count
        bool owner_relay;                                // else direct from 127.0.0.1
    } rows[] = {
        {"16 from one address, the owner direct from another", {{"127.0.0.2", 16}}, false},
        {"16 from one address, the owner through the relay", {{"127.0.0.2", 16}}, true},
        {"16 through the relay, the owner direct", {{"relay", 16}}, false},
        {"8 from each of two addresses, the owner direct", {{"127.0.0.3", 8}, {"127.0.0.4", 8}}, false},
        {"8 from each of two addresses, the owner through the relay", {{"127.0.0.3", 8}, {"127.0.0.4", 8}}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        {
            // Dropped clients connect again at once.
            BusyCrowd crowd(httpd.port, Busy::Silent, row.crowd, 5);
            // Every slot served to the crowd: the owner can only be held, and
            // served once a crowd connection gives its slot up. A slot that
            // another client held meanwhile would free for the owner without
            // the crowd giving one up.
            ASSERT_TRUE(eventually([&] { return waiting_in(row.crowd) >= MAX_LIVE_CONNECTIONS; }, 30))
                << "the crowd never took every slot";
            // The owner waits for a silent head to grow HEAD_RECLAIM_MS old at
            // most; the ceiling is for a loaded machine.
            Client owner(httpd.port, row.owner_relay, 60, row.owner_relay ? nullptr : "127.0.0.1");
            ASSERT_TRUE(owner.ok());
            ASSERT_TRUE(owner.send_all(get("/hello")));
            Client::Response r = owner.response();
            EXPECT_EQ(r.status, 200) << "no answer while the crowd kept reconnecting";
            EXPECT_EQ(r.body, "hello\n");
            // The crowd sees the slot given up on its own time.
            EXPECT_TRUE(eventually([&] { return crowd.drops > 0; }, 30))
                << "no silent connection gave its slot up";
            // Answered again on the same connection: the crowd's new
            // connections take no slot from an address that holds fewer.
            ASSERT_TRUE(owner.send_all(get("/hello")));
            EXPECT_EQ(owner.response().body, "hello\n");
        }
        EXPECT_TRUE(eventually([] { return live_connections() == 0; }, 30)) << "the crowd's connections stayed";
    }
}

// The brake's clock in the run below: it stands still while a crowd guesses,
// so that a guess refused beyond the first five is held until the test
// moves the clock on.
std::atomic<time_t> still_brake_time{1000};
time_t still_brake_clock() { return still_brake_time.load(); }

const std::vector<plugin_registration> guarded_modules = {
    {"auth", mod_auth_plugin_init}, {"webdav", mod_webdav_plugin_init}, test_modules[0], {"probe", probe_plugin_init}};

TEST(ConnectionLimit, WhateverOneAddressesConnectionsDoAnotherIsAnsweredWithinEightSeconds) {
    TempDir users;
    users.write("users", "alice:wonderland\n");
    http_auth_set_brake_clock(still_brake_clock);
    SettledHttpd httpd("server.max-read-idle = 120\nserver.max-keep-alive-idle = 120\n"
                       "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"" +
                           users.file("users") +
                           "\"\nauth.require = ( \"/hello\" => ( \"method\" => \"basic\", \"realm\" => \"Private\", "
                           "\"require\" => \"valid-user\" ) )\n"
                           "$HTTP[\"url\"] =~ \"^/dav/\" { webdav.activate = \"enable\" }\n",
                       &guarded_modules);
    std::filesystem::create_directories(httpd.dir.file("www/dav"));
    // Far more than the socket buffers on both sides hold.
    httpd.dir.write("www/large.bin", "");
    std::filesystem::resize_file(httpd.dir.file("www/large.bin"), 64 * 1048576);
    // As every program that runs the server does: a response cut short ends
    // its file's sending with an error, not the process.
    signal(SIGPIPE, SIG_IGN);
    struct Row {
        const char *why;
        Busy how;
        std::vector<std::pair<std::string, int>> crowd; // source and count
        bool owner_relay;                                // else direct from 127.0.0.1
        // When the owner comes: this long after the crowd began, or (0) as
        // soon as the crowd holds every slot.
        int arrive_ms = 0;
    } rows[] = {
        {"wrong passwords from one address, the owner direct", Busy::WrongPassword, {{"127.0.0.41", 16}}, false},
        {"wrong passwords from one address, the owner through the relay", Busy::WrongPassword,
         {{"127.0.0.42", 16}}, true},
        {"wrong passwords through the relay, the owner direct", Busy::WrongPassword, {{"relay", 16}}, false},
        {"wrong passwords from two addresses with 8 each, the owner direct", Busy::WrongPassword,
         {{"127.0.0.43", 8}, {"127.0.0.44", 8}}, false},
        {"trickled heads from one address, the owner through the relay", Busy::TrickledHead,
         {{"127.0.0.45", 16}}, true},
        {"trickled bodies from one address, the owner direct", Busy::TrickledBody, {{"127.0.0.46", 16}}, false},
        {"trickled bodies through the relay, the owner direct", Busy::TrickledBody, {{"relay", 16}}, false},
        {"trickled PUTs with a length from one address, the owner direct", Busy::TrickledPut,
         {{"127.0.0.47", 16}}, false},
        {"trickled PUTs with a length through the relay, the owner direct", Busy::TrickledPut, {{"relay", 16}}, false},
        {"trickled chunked PUTs from one address, the owner through the relay", Busy::TrickledChunkedPut,
         {{"127.0.0.48", 16}}, true},
        // A fresh response's bytes fill the socket buffers at once; only what
        // the client acknowledges is taken.
        {"responses never read by one address, the owner direct 1 s after they began", Busy::NeverReading,
         {{"127.0.0.49", 16}}, false, 1000},
        {"responses never read through the relay, the owner direct 3 s after they began", Busy::NeverReading,
         {{"relay", 16}}, false, 3000},
        {"responses never read by two addresses with 8 each, the owner through the relay 1 s after they began",
         Busy::NeverReading, {{"127.0.0.75", 8}, {"127.0.0.76", 8}}, true, 1000},
        // Twice the slow rate: beyond its share, the client gives slots up
        // all the same.
        {"responses read at 1,000 bytes a second by one address, the owner through the relay 1 s after they "
         "began",
         Busy::SlowReading, {{"127.0.0.50", 16}}, true, 1000},
        {"responses read at 1,000 bytes a second through the relay, the owner direct 12 s after they began",
         Busy::SlowReading, {{"relay", 16}}, false, 12000},
        // Within their shares: the trickles are slow long before a whole
        // slow window has passed.
        {"trickled PUTs with a length from two addresses with 8 each, the owner direct 1 s after they began",
         Busy::TrickledPut, {{"127.0.0.71", 8}, {"127.0.0.72", 8}}, false, 1000},
        {"trickled chunked PUTs from two addresses with 8 each, the owner through the relay 1 s after they began",
         Busy::TrickledChunkedPut, {{"127.0.0.73", 8}, {"127.0.0.74", 8}}, true, 1000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        {
            const auto began = std::chrono::steady_clock::now();
            BusyCrowd crowd(httpd.port, row.how, row.crowd);
            // Every slot busy with the crowd: the owner can only be held.
            // Guesses are busy once the brake holds them, the fifth refusal
            // of the address (no later guess is answered: its clock stands
            // still).
            const connection_state busy = row.how == Busy::TrickledBody   ? CON_STATE_READPOST
                                          : row.how == Busy::TrickledHead ? CON_STATE_READ
                                          : crowd.reads_responses()       ? CON_STATE_WRITE
                                                                          : CON_STATE_HANDLE_REQ;
            ASSERT_TRUE(eventually([&] { return waiting_in(row.crowd, busy) >= MAX_LIVE_CONNECTIONS; }, 60))
                << "the crowd never took every slot";
            std::this_thread::sleep_until(began + std::chrono::milliseconds(row.arrive_ms));
            const double arrived = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            // The bound the owner is promised, from its arrival.
            const auto t0 = std::chrono::steady_clock::now();
            Client::Response r = owner_fetch(httpd.port, row.owner_relay, 8, get("/hello", RIGHT_PASSWORD));
            EXPECT_EQ(r.status, 200) << "no answer within 8 s";
            EXPECT_EQ(r.body, "hello\n");
            std::cout << "[ figures  ] " << row.why << ": owner came " << arrived << " s after the crowd, answered in "
                      << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s"
                      << std::endl;
        }
        // The guesses still held are answered now, to clients gone.
        still_brake_time += 3600;
        EXPECT_TRUE(eventually([] { return live_connections() == 0; }, 60)) << "the crowd's connections stayed";
        // A PUT cut short leaves nothing behind, not even its temporary file.
        EXPECT_TRUE(std::filesystem::is_empty(httpd.dir.file("www/dav")));
    }
    http_auth_set_brake_clock(nullptr);
}

TEST(ConnectionLimit, AFullListOfHeldClientsMakesRoomForAnAddressHoldingFewer) {
    // Silent heads would hold their slots for two minutes by the idle limit.
    SettledHttpd httpd("server.max-read-idle = 120\nserver.max-keep-alive-idle = 120\n", &probed_modules);
    // 41 addresses with 7 silent connections each: more than the slots and
    // the held places together, and no address beyond its share.
    std::vector<std::pair<std::string, int>> crowd;
    for (int i = 1; i <= 41; i++) crowd.push_back({"127.0.1." + std::to_string(i), 7});
    {
        BusyCrowd silent(httpd.port, Busy::Silent, crowd);
        ASSERT_TRUE(eventually(
            [&] {
                server *srv = probed_server;
                return srv != nullptr && waiting_in(crowd) >= MAX_LIVE_CONNECTIONS &&
                       srv->cur_fds >= (int)MAX_LIVE_CONNECTIONS + (int)MAX_HELD_CLIENTS;
            },
            60))
            << "the crowd never filled the slots and the held places";
        // The bound the owner is promised, directly and through the relay at
        // once.
        Client direct(httpd.port, false, 8, "127.0.0.1");
        Client relay(httpd.port, true, 8);
        ASSERT_TRUE(direct.ok());
        ASSERT_TRUE(relay.ok());
        ASSERT_TRUE(direct.send_all(get("/hello")));
        ASSERT_TRUE(relay.send_all(get("/hello")));
        for (Client *owner : {&direct, &relay}) {
            SCOPED_TRACE(owner == &relay ? "the owner through the relay" : "the owner direct");
            Client::Response r = owner->response();
            EXPECT_EQ(r.status, 200) << "no answer within 8 s";
            EXPECT_EQ(r.body, "hello\n");
        }
    }
    EXPECT_TRUE(eventually([] { return live_connections() == 0; }, 60)) << "the crowd's connections stayed";
}

// A waiting thread takes the last free slot for the client it was woken
// for, and another acceptor takes that client first, finds every slot taken
// and holds it: when the waiting thread then finds no client and gives the
// slot back, the held client is served at once.
struct SlotRace {
    std::mutex m;
    bool armed = false, raced = false, done = false;
    size_t live_after = 0;
};
SlotRace slot_race;

void race_for_slot(server *srv, server_socket *s, int stage) {
    std::lock_guard<std::mutex> r(slot_race.m);
    if (!slot_race.armed) return;
    if (stage == CONNECTION_ACCEPT_SLOT_TAKEN && !slot_race.raced) {
        pollfd p = {s->fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return; // woken without a client: not this time
        std::lock_guard<std::mutex> g(sel_mutex);
        const int fds = srv->cur_fds;
        connection_accept(srv, s); // every slot taken by this reservation: held
        slot_race.raced = srv->cur_fds != fds;
    } else if (stage == CONNECTION_ACCEPT_SLOT_RETURNED && slot_race.raced && !slot_race.done) {
        std::lock_guard<std::mutex> g(sel_mutex);
        slot_race.live_after = srv->conns->used;
        slot_race.done = true;
        slot_race.armed = false;
    }
}

TEST(ConnectionLimit, ASlotGivenBackByAWaitingThreadGoesToTheClientHeldMeanwhile) {
    SettledHttpd httpd("server.max-keep-alive-idle = 120\n", &probed_modules);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < MAX_LIVE_CONNECTIONS - 1; i++) {
        held.push_back(std::make_unique<Client>(httpd.port));
        ASSERT_TRUE(held.back()->send_all(get("/hello")));
        ASSERT_EQ(held.back()->response().status, 200);
    }
    ASSERT_TRUE(eventually([] { return probed_server != nullptr; }, 30));
    connection_set_accept_hook(race_for_slot);
    // A client whose connection ends leaves a thread that waits for the next
    // one on the listeners; a client the main loop took instead, or one that
    // came after that thread stopped waiting, is let go for another try.
    std::unique_ptr<Client> last;
    bool done = false;
    for (int attempt = 0; attempt < 100 && !done; attempt++) {
        {
            std::lock_guard<std::mutex> r(slot_race.m);
            slot_race.raced = slot_race.done = false;
            slot_race.live_after = 0;
        }
        {
            Client ended(httpd.port);
            ASSERT_TRUE(ended.send_all(get("/hello", "Connection: close\r\n")));
            ASSERT_EQ(ended.response().status, 200);
        }
        ASSERT_TRUE(eventually([] { return live_connections() == MAX_LIVE_CONNECTIONS - 1; }, 30));
        {
            std::lock_guard<std::mutex> r(slot_race.m);
            slot_race.armed = true;
        }
        last = std::make_unique<Client>(httpd.port, false, 30);
        ASSERT_TRUE(last->send_all(get("/hello")));
        EXPECT_EQ(last->response().body, "hello\n");
        std::lock_guard<std::mutex> r(slot_race.m);
        slot_race.armed = false;
        done = slot_race.done;
        if (!done) last.reset();
    }
    connection_set_accept_hook(nullptr);
    ASSERT_TRUE(done) << "no waiting thread ever accepted";
    EXPECT_EQ(slot_race.live_after, (size_t)MAX_LIVE_CONNECTIONS) << "the held client waited while a slot was free";
}

TEST(ConnectionLimit, AHeldClientTakesTheSlotOfTheConnectionIdleLongest) {
    SettledHttpd httpd("server.max-keep-alive-idle = 120\n", &probed_modules);
    // Every slot held by keep-alive waits of two addresses, the first one
    // the oldest; 127.0.0.11 holds the most.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < MAX_LIVE_CONNECTIONS; i++) {
        const char *source = i == 0 || i >= 6 ? "127.0.0.11" : "127.0.0.12";
        held.push_back(std::make_unique<Client>(httpd.port, false, 30, source));
        ASSERT_TRUE(held.back()->send_all(get("/hello")));
        ASSERT_EQ(held.back()->response().status, 200);
        // Each waits from a later millisecond than the one before.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    struct Row {
        const char *why;
        const char *source;
        size_t gone; // the held connection that gives its slot up, if any
        bool answered_at_once;
    } rows[] = {
        {"a new address: the longest wait of the address with the most goes", "127.0.0.13", 0, true},
        {"an address beyond its share waits for a slot to free", "127.0.0.11", SIZE_MAX, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        auto newcomer = std::make_unique<Client>(httpd.port, false, row.answered_at_once ? 30 : 3, row.source);
        ASSERT_TRUE(newcomer->send_all(get("/hello")));
        Client::Response r = newcomer->response();
        if (row.answered_at_once) {
            EXPECT_EQ(r.body, "hello\n");
            EXPECT_TRUE(held[row.gone]->closed_by_server()) << "the longest wait gave its slot up";
            held[row.gone] = std::move(newcomer);
        } else {
            EXPECT_EQ(r.status, 0) << "answered while every slot was taken";
            // The slot that frees is its own.
            held.back().reset();
            timeval tv{30, 0};
            setsockopt(newcomer->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            EXPECT_EQ(newcomer->response().body, "hello\n");
            held.back() = std::move(newcomer);
        }
    }
    // None of the others was cut.
    for (size_t i = 0; i < held.size(); i++) {
        ASSERT_TRUE(held[i]->send_all(get("/hello")));
        EXPECT_EQ(held[i]->response().body, "hello\n") << "held connection " << i;
    }
}

TEST(ConnectionLimit, OneAddressReusingMoreKeepAliveConnectionsThanSlotsIsNeverCut) {
    SettledHttpd httpd;
    // Like a client with a pool of 24 connections: each makes its requests
    // one after another, idle a moment between them, and closes at the end.
    // Those beyond the 16 slots are held until others close.
    const int pool = 24, per_connection = 6;
    std::atomic<int> answered{0};
    std::vector<std::string> faults(pool);
    std::vector<std::thread> threads;
    for (int t = 0; t < pool; t++) {
        threads.emplace_back([&, t] {
            Client c(httpd.port, false, 60, "127.0.0.21");
            for (int i = 0; i < per_connection; i++) {
                const bool post = (t + i) % 2 == 1;
                const std::string body = "part " + std::to_string(t) + "." + std::to_string(i);
                if (!c.send_all(post ? "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body
                                     : get("/hello"))) {
                    faults[t] = "request " + std::to_string(i) + " not sent";
                    return;
                }
                Client::Response r = c.response();
                if (r.body != (post ? echo_answer(body, 0) : "hello\n")) {
                    faults[t] = "request " + std::to_string(i) + " got status " + std::to_string(r.status);
                    return;
                }
                answered++;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < pool; t++) EXPECT_EQ(faults[t], "") << "connection " << t;
    EXPECT_EQ(answered, pool * per_connection);
}

// A request body the server has asked for with "100 Continue": a busy
// connection, which gives its slot up only once its body has come slowly
// for BODY_RECLAIM_MS while its client holds more than its share, or for
// SLOW_WINDOW_MS whatever its client holds.
std::unique_ptr<Client> busy_upload(int port, const char *source, const std::string &body) {
    auto c = std::make_unique<Client>(port, false, 60, source);
    EXPECT_TRUE(c->send_all("POST /echo HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n"));
    EXPECT_EQ(c->response().status, 100);
    return c;
}

TEST(ConnectionLimit, RapidPollsWhileEverySlotIsBusyAreHeldNotRefused) {
    SettledHttpd httpd;
    struct Row {
        const char *why;
        const char *polls_from;
    } rows[] = {
        {"polls from an address of the uploads", "127.0.0.31"},
        {"polls from another address", "127.0.0.32"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        const std::string body = "uploaded";
        // Two addresses with their share each: no upload may be cut however
        // long it waits for its body.
        std::vector<std::unique_ptr<Client>> uploads;
        for (int i = 0; i < MAX_LIVE_CONNECTIONS; i++)
            uploads.push_back(busy_upload(httpd.port, i % 2 == 0 ? "127.0.0.31" : "127.0.0.33", body));
        // Short polls, each on a connection of its own, from several threads.
        const int pollers = 6, polls_each = 8;
        std::atomic<int> answered{0}, refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < pollers; t++) {
            threads.emplace_back([&] {
                for (int i = 0; i < polls_each; i++) {
                    Client c(httpd.port, false, 60, row.polls_from);
                    if (c.send_all(get("/hello", "Connection: close\r\n")) && c.response().body == "hello\n") answered++;
                    else refused++;
                }
            });
        }
        // The uploads end one after another while the polls wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (auto &u : uploads) {
            ASSERT_TRUE(u->send_all(body));
            EXPECT_EQ(u->response().body, echo_answer(body, 0));
            u.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(refused, 0);
        EXPECT_EQ(answered, pollers * polls_each);
    }
}

// The server's open descriptors: one more for each client it holds.
int open_descriptors() {
    std::lock_guard<std::mutex> g(sel_mutex);
    server *srv = probed_server;
    return srv != nullptr ? srv->cur_fds.load() : 0;
}

TEST(ConnectionLimit, AClientOneSlotBehindAnotherWaitsForAFreeSlotInsteadOfTakingOne) {
    SettledHttpd httpd("server.max-keep-alive-idle = 120\n", &probed_modules);
    ASSERT_TRUE(eventually([] { return probed_server != nullptr; }, 30));
    // 127.0.0.14 holds 8 keep-alive waits, 127.0.0.15 holds 7, and an upload
    // of a third address the last slot.
    std::vector<std::unique_ptr<Client>> eight, seven;
    for (int i = 0; i < 8; i++) {
        eight.push_back(std::make_unique<Client>(httpd.port, false, 30, "127.0.0.14"));
        ASSERT_TRUE(eight.back()->send_all(get("/hello")));
        ASSERT_EQ(eight.back()->response().status, 200);
    }
    for (int i = 0; i < 7; i++) {
        seven.push_back(std::make_unique<Client>(httpd.port, false, 30, "127.0.0.15"));
        ASSERT_TRUE(seven.back()->send_all(get("/hello")));
        ASSERT_EQ(seven.back()->response().status, 200);
    }
    const std::string body = "uploaded";
    std::unique_ptr<Client> upload = busy_upload(httpd.port, "127.0.0.16", body);
    ASSERT_EQ(live_connections(), (size_t)MAX_LIVE_CONNECTIONS);
    const int fds = open_descriptors();
    // Taking a slot of the one holding 8 would only turn the two round, and
    // the next connection of that one would take it back.
    auto newcomer = std::make_unique<Client>(httpd.port, false, 2, "127.0.0.15");
    ASSERT_TRUE(newcomer->send_all(get("/hello")));
    EXPECT_EQ(newcomer->response().status, 0) << "a slot was taken from a client one slot ahead";
    EXPECT_EQ(open_descriptors(), fds + 1) << "the newcomer is not held";
    EXPECT_EQ(live_connections(), (size_t)MAX_LIVE_CONNECTIONS);
    // A slot that frees is its.
    ASSERT_TRUE(upload->send_all(body));
    EXPECT_EQ(upload->response().body, echo_answer(body, 0));
    upload.reset();
    timeval tv{30, 0};
    setsockopt(newcomer->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(newcomer->response().body, "hello\n");
    for (auto *group : {&eight, &seven})
        for (size_t i = 0; i < group->size(); i++) {
            ASSERT_TRUE((*group)[i]->send_all(get("/hello")));
            EXPECT_EQ((*group)[i]->response().body, "hello\n") << "a kept connection was cut";
        }
}

TEST(ConnectionLimit, UploadsThatKeepComingAreNotCutForAHeldClient) {
    // The owner's first connection waits in keep-alive throughout.
    SettledHttpd httpd("server.max-keep-alive-idle = 120\n", &probed_modules);
    ASSERT_TRUE(eventually([] { return probed_server != nullptr; }, 30));
    // The owner holds a slot (a client that holds none is given one by a
    // client beyond its share, whatever its rate); every other slot is an
    // upload of one address, beyond its share, and the owner's second
    // connection is held meanwhile: the uploads go on far longer than
    // BODY_RECLAIM_MS, each bringing a piece at a time, and none is cut.
    Client kept(httpd.port, false, 60, "127.0.0.1");
    ASSERT_TRUE(kept.send_all(get("/hello")));
    ASSERT_EQ(kept.response().body, "hello\n");
    // Under 1 MiB: one temporary file each.
    // A piece every 0.6 s, each more than BODY_PROGRESS_BYTES: a server
    // slowed by a busy machine still reads far more than a trickle.
    const size_t pieces = 8, piece = 20 * 1024;
    std::string body;
    for (size_t i = 0; body.size() < pieces * piece; i++) body += "piece " + std::to_string(i) + "\n";
    body.resize(pieces * piece);
    std::vector<std::unique_ptr<Client>> uploads;
    for (int i = 1; i < MAX_LIVE_CONNECTIONS; i++) uploads.push_back(busy_upload(httpd.port, "127.0.0.17", body));
    const int fds = open_descriptors();
    Client owner(httpd.port, false, 60, "127.0.0.1");
    ASSERT_TRUE(owner.send_all(get("/hello")));
    ASSERT_TRUE(eventually([&] { return open_descriptors() == fds + 1; }, 30)) << "the owner was never held";
    for (size_t p = 0; p < pieces; p++) {
        for (auto &u : uploads) ASSERT_TRUE(u->send_all(body.substr(p * piece, piece))) << "piece " << p;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    for (size_t i = 0; i < uploads.size(); i++)
        EXPECT_EQ(uploads[i]->response().body, echo_answer(body, 1)) << "upload " << i;
    // Then the owner is served, and its first connection was kept.
    EXPECT_EQ(owner.response().body, "hello\n");
    ASSERT_TRUE(kept.send_all(get("/hello")));
    EXPECT_EQ(kept.response().body, "hello\n");
}

// A GET from source whose client never reads what comes: a receive buffer
// of 2 KiB, so that the server's writes stall as soon as the buffers are
// full. -1 when it could not connect.
int never_reading_get(int port, const char *source, const std::string &path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int small = 2048;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)port);
    const std::string req = get(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0 ||
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(ConnectionLimit, ResponsesTheirClientsDoNotTakeGiveTheirSlotsUpOnlyWhenAnotherClientWaits) {
    // As every program that runs the server does: a response cut short ends
    // its file's sending with an error, not the process.
    signal(SIGPIPE, SIG_IGN);
    SettledHttpd httpd("server.max-keep-alive-idle = 120\n", &probed_modules);
    ASSERT_TRUE(eventually([] { return probed_server != nullptr; }, 30));
    // Far more than the socket buffers on both sides hold.
    httpd.dir.write("www/large.bin", "");
    std::filesystem::resize_file(httpd.dir.file("www/large.bin"), 64 * 1048576);
    struct Row {
        const char *why;
        std::vector<std::pair<std::string, int>> crowd; // source and count
    } rows[] = {
        {"16 from one address", {{"127.0.0.51", 16}}},
        {"8 from each of two addresses, none beyond its share", {{"127.0.0.52", 8}, {"127.0.0.53", 8}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<int> crowd;
        for (const auto &[source, n] : row.crowd)
            for (int i = 0; i < n; i++) crowd.push_back(never_reading_get(httpd.port, source.c_str(), "/large.bin"));
        for (int fd : crowd) ASSERT_GE(fd, 0);
        ASSERT_TRUE(eventually([&] { return waiting_in(row.crowd, CON_STATE_WRITE) >= MAX_LIVE_CONNECTIONS; }, 60))
            << "the crowd's responses never took every slot";
        // With nobody waiting, a response waits for its client as long as
        // the write idle limit lets it, far beyond the slow window.
        std::this_thread::sleep_for(std::chrono::milliseconds(SLOW_WINDOW_MS + 1000));
        EXPECT_EQ(waiting_in(row.crowd, CON_STATE_WRITE), (size_t)MAX_LIVE_CONNECTIONS)
            << "a response gave its slot up while nobody waited";
        // Another client comes: a response its client takes nothing of
        // gives its slot up. The ceiling is for a loaded machine.
        Client::Response r = owner_fetch(httpd.port, false, 60);
        EXPECT_EQ(r.status, 200) << "no answer while responses waited for clients that take nothing";
        EXPECT_EQ(r.body, "hello\n");
        for (int fd : crowd) close(fd);
        EXPECT_TRUE(eventually([] { return live_connections() <= 1; }, 60)) << "the crowd's connections stayed";
    }
}

TEST(ConnectionLimit, ResponsesNeverReadBehindAFullReceiveWindowAreSlowWithinTheOwnersEightSeconds) {
    // As every program that runs the server does: a response cut short ends
    // its file's sending with an error, not the process.
    signal(SIGPIPE, SIG_IGN);
    struct Row {
        const char *why;
        bool owner_relay; // else direct from 127.0.0.1
    } rows[] = {
        {"the owner direct", false},
        {"the owner through the relay", true},
    };
    // Two addresses with their share each: no client beyond it. Each
    // client's kernel acknowledges a window's worth of its response at once
    // (the system's receive buffer), its reader nothing.
    const std::vector<std::pair<std::string, int>> sources = {{"127.0.0.77", 8}, {"127.0.0.78", 8}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        SettledHttpd httpd("server.max-keep-alive-idle = 120\n", &probed_modules);
        ASSERT_TRUE(eventually([] { return probed_server != nullptr; }, 30));
        // Far more than the socket buffers on both sides hold.
        httpd.dir.write("www/large.bin", "");
        std::filesystem::resize_file(httpd.dir.file("www/large.bin"), 64 * 1048576);
        const auto began = std::chrono::steady_clock::now();
        BusyCrowd crowd(httpd.port, Busy::NeverReadingSystemBuffer, sources);
        ASSERT_TRUE(eventually([&] { return waiting_in(sources, CON_STATE_WRITE) >= MAX_LIVE_CONNECTIONS; }, 60))
            << "the crowd's responses never took every slot";
        // The owner comes 1 s after the crowd began and is promised an
        // answer within 8 s: the window's worth taken at the start must not
        // pass for a rate kept since.
        std::this_thread::sleep_until(began + std::chrono::seconds(1));
        Client::Response r = owner_fetch(httpd.port, row.owner_relay, 8);
        EXPECT_EQ(r.status, 200) << "no answer within 8 s";
        EXPECT_EQ(r.body, "hello\n");
    }
}

TEST(ConnectionLimit, SlowBodiesGiveTheirSlotsUpWhateverTheirClientsShare) {
    // Silent heads would hold their slots for two minutes by the idle limit.
    const std::vector<plugin_registration> modules = {
        {"webdav", mod_webdav_plugin_init}, test_modules[0], {"probe", probe_plugin_init}};
    SettledHttpd httpd("server.max-read-idle = 120\nserver.max-keep-alive-idle = 120\n"
                       "$HTTP[\"url\"] =~ \"^/dav/\" { webdav.activate = \"enable\" }\n",
                       &modules);
    std::filesystem::create_directories(httpd.dir.file("www/dav"));
    struct Row {
        const char *why;
        Busy how;
        bool owner_relay; // else direct from 127.0.0.1
    } rows[] = {
        {"POSTs with a length", Busy::TrickledBody, false},
        {"WebDAV PUTs with a length, the owner through the relay", Busy::TrickledPut, true},
        {"chunked WebDAV PUTs", Busy::TrickledChunkedPut, false},
    };
    // Two addresses with their share each: no client beyond it.
    const std::vector<std::pair<std::string, int>> sources = {{"127.0.0.61", 8}, {"127.0.0.62", 8}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        {
            BusyCrowd crowd(httpd.port, row.how, sources);
            const connection_state busy = row.how == Busy::TrickledBody ? CON_STATE_READPOST : CON_STATE_HANDLE_REQ;
            ASSERT_TRUE(eventually([&] { return waiting_in(sources, busy) >= MAX_LIVE_CONNECTIONS; }, 60))
                << "the crowd never took every slot";
            // A body slower than 500 bytes a second over the slow window
            // gives its slot up; the ceiling is for a loaded machine.
            Client::Response r = owner_fetch(httpd.port, row.owner_relay, 60);
            EXPECT_EQ(r.status, 200) << "no answer while trickled bodies held every slot";
            EXPECT_EQ(r.body, "hello\n");
        }
        EXPECT_TRUE(eventually([] { return live_connections() == 0; }, 60)) << "the crowd's connections stayed";
        // A PUT cut short leaves nothing behind, not even its temporary file.
        EXPECT_TRUE(std::filesystem::is_empty(httpd.dir.file("www/dav")));
    }
}

TEST(ConnectionLimit, UploadsOfTwoKilobytesASecondAreNeverCutForAnotherAddress) {
    SettledHttpd httpd("server.max-read-idle = 120\nserver.max-keep-alive-idle = 120\n", &probed_modules);
    ASSERT_TRUE(eventually([] { return probed_server != nullptr; }, 30));
    // Ten uploads of the owner take ten slots while they are free, beyond its
    // share; each brings 512 bytes every quarter second, 2 KiB a second, for
    // 8 s. Then another address wants 8 slots: 6 are free, 2 of its
    // connections are held, and the owner holds the most.
    const int uploads = 10;
    const size_t piece = 512, pieces = 32;
    std::string body;
    for (size_t i = 0; body.size() < piece * pieces; i++) body += "piece " + std::to_string(i) + "\n";
    body.resize(piece * pieces);
    const std::vector<std::pair<std::string, int>> owner_source = {{"127.0.0.1", uploads}};
    std::vector<std::unique_ptr<Client>> owner;
    for (int i = 0; i < uploads; i++) {
        owner.push_back(std::make_unique<Client>(httpd.port, false, 60, "127.0.0.1"));
        ASSERT_TRUE(owner.back()->send_all("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, piece)));
    }
    ASSERT_TRUE(eventually([&] { return waiting_in(owner_source, CON_STATE_READPOST) == (size_t)uploads; }, 30));
    std::unique_ptr<BusyCrowd> crowd;
    for (size_t p = 1; p < pieces; p++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        for (auto &u : owner) ASSERT_TRUE(u->send_all(body.substr(p * piece, piece))) << "piece " << p;
        if (p == 1) crowd = std::make_unique<BusyCrowd>(httpd.port, Busy::TrickledBody,
                                                        std::vector<std::pair<std::string, int>>{{"127.0.0.71", 8}});
    }
    for (int i = 0; i < uploads; i++) EXPECT_EQ(owner[i]->response().body, echo_answer(body, 0)) << "upload " << i;
    // The other address's connections got the slots that freed.
    EXPECT_TRUE(eventually([] { return waiting_in({{"127.0.0.71", 8}}) == 8; }, 30));
}

TEST(RequestBody, ATargetThatTakesNoBodyIsAnsweredAtTheEndOfItsHeader) {
    const std::vector<plugin_registration> modules = {
        {"dirlisting", mod_dirlisting_plugin_init}, {"staticfile", mod_staticfile_plugin_init}, test_modules[0]};
    RunningHttpd httpd("dir-listing.activate = \"enable\"\n", true, true, &modules);
    std::filesystem::create_directories(httpd.dir.file("www/folder"));
    httpd.dir.write("www/folder/inside.txt", "inside\n");
    struct Row {
        const char *why;
        std::string path;
        std::string sent_body; // sent with the header, of the length the header gives
        size_t length;         // the length the header gives
        std::string answer;    // found in the body of the answer
        bool kept;             // the connection serves a next request
    } rows[] = {
        {"a static file, the body never sent", "/index.txt", "", 1000000, "served file\n", false},
        {"a folder's page, the body never sent", "/folder/", "", 1000000, "inside.txt", false},
        {"a static file, half of the body sent", "/index.txt", std::string(500, 'b'), 1000, "served file\n", false},
        {"a static file, the whole body sent with the header", "/index.txt", "name=value", 10, "served file\n", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // Answered long before the read idle limit would end the wait.
        Client c(httpd.port, false, 10);
        ASSERT_TRUE(c.send_all("POST " + row.path + " HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                               std::to_string(row.length) + "\r\n\r\n" + row.sent_body));
        Client::Response r = c.response();
        EXPECT_EQ(r.status, 200) << "no answer before the body";
        EXPECT_NE(r.body.find(row.answer), std::string::npos) << r.body;
        if (row.kept) {
            ASSERT_TRUE(c.send_all(get("/index.txt")));
            EXPECT_EQ(c.response().body, "served file\n");
        } else {
            EXPECT_TRUE(c.closed_by_server()) << "the connection stayed open for a body nobody reads";
        }
    }
}

// Whether the direct listener hands over only clients whose request has
// begun to arrive.
bool listener_defers(const server *srv) {
    for (size_t i = 0; i < srv->srv_sockets.used; i++) {
        const server_socket *s = srv->srv_sockets.ptr[i];
        if (s->is_relay) continue;
        int seconds = 0;
        socklen_t len = sizeof(seconds);
        return getsockopt(s->fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, &len) == 0 && seconds > 0;
    }
    return false;
}

TEST(Accepting, ABusyListenerWaitsForRequestsUntilAClientComesAloneAndLosesNoClient) {
    SettledHttpd httpd("server.max-keep-alive-idle = 60\n", &probed_modules);
    ASSERT_TRUE(eventually([] { return probed_server != nullptr && live_connections() == 0; }, 30));
    const server *srv = probed_server;
    auto served = [](Client &c) { return c.send_all(get("/hello")) && c.response().body == "hello\n"; };
    std::vector<std::unique_ptr<Client>> kept;
    struct Row {
        size_t keep;  // connections left open before the next client comes
        bool defers;  // the listener's setting once that client is served
        const char *why;
    } rows[] = {
        {0, false, "alone"},
        {2, false, "three at once: as it was"},
        {3, true, "four at once"},
        {2, true, "three at once again: as it was"},
        {0, false, "alone again"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        kept.resize(std::min(kept.size(), r.keep));
        while (kept.size() < r.keep) {
            kept.push_back(std::make_unique<Client>(httpd.port));
            ASSERT_TRUE(served(*kept.back()));
        }
        ASSERT_TRUE(eventually([&] { return live_connections() == r.keep; }, 30));
        Client next(httpd.port);
        ASSERT_TRUE(served(next));
        EXPECT_EQ(listener_defers(srv), r.defers);
        if (r.defers) {
            // A client that sends nothing is still handed over, after about
            // a second, and served once it asks.
            Client silent(httpd.port);
            EXPECT_TRUE(eventually([&] { return live_connections() == r.keep + 2; }, 15))
                << "a silent client was never taken";
            EXPECT_TRUE(served(silent));
        }
    }
}

TEST(IdleLimits, SlowHeadersAndIdleKeepAliveConnectionsAreClosed) {
    RunningHttpd httpd("server.max-read-idle = 2\nserver.max-keep-alive-idle = 1\n");
    {
        // A byte every half second never completes a header in time.
        Client c(httpd.port);
        std::string req = get("/hello", "X-Dribble: " + std::string(60, 'd') + "\r\n");
        bool cut = false;
        for (char ch : req) {
            if (!c.send_all(std::string(1, ch))) {
                cut = true;
                break;
            }
            pollfd p{c.fd, POLLIN, 0};
            if (poll(&p, 1, 500) == 1) {
                cut = c.closed_by_server();
                break;
            }
        }
        EXPECT_TRUE(cut) << "a dribbling client held its slot";
    }
    {
        Client c(httpd.port);
        ASSERT_TRUE(c.send_all(get("/hello")));
        EXPECT_EQ(c.response().status, 200);
        EXPECT_TRUE(c.closed_by_server()) << "an idle keep-alive connection stayed open";
    }
}

// Bytes held by a read queue's memory chunks, and the text they carry.
size_t allocated_bytes(const chunkqueue *cq) {
    size_t n = 0;
    for (const chunk *c = cq->first; c; c = c->next)
        if (c->type == MEM_CHUNK) n += c->mem->size;
    return n;
}

std::string queued_text(const chunkqueue *cq) {
    std::string s;
    for (const chunk *c = cq->first; c; c = c->next)
        if (c->type == MEM_CHUNK && c->mem->used > 1) s.append(c->mem->ptr + c->offset, c->mem->used - 1 - c->offset);
    return s;
}

TEST(HeaderReading, AHeaderTrickledAByteAtATimeFillsChunksInsteadOfTakingOnePerByte) {
    struct Case {
        const char *name;
        size_t first_block; // sent in one piece before the trickle
        size_t trickled;    // then this many one-byte sends, each read on its own
    } cases[] = {
        {"from an empty queue", 0, 2000},
        {"across the end of a first chunk", 16380, 400},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        server *srv = server_init();
        connection *con = connections_get_new_connection(srv);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        con->fd = sv[0];
        con->state = CON_STATE_READ;
        std::string sent = body_of(k.first_block + k.trickled);
        if (k.first_block) {
            ASSERT_EQ(send(sv[1], sent.data(), k.first_block, 0), (ssize_t)k.first_block);
            con->is_readable = 1;
            ASSERT_EQ(connection_handle_read(srv, con), 0);
        }
        for (size_t i = k.first_block; i < sent.size(); i++) {
            ASSERT_EQ(send(sv[1], &sent[i], 1, 0), 1);
            con->is_readable = 1;
            ASSERT_EQ(connection_handle_read(srv, con), 0);
        }
        EXPECT_EQ(queued_text(con->read_queue), sent);
        // A few chunks' worth at most, whatever the number of reads.
        EXPECT_LE(allocated_bytes(con->read_queue), 65536u) << "for " << sent.size() << " bytes read";
        close(sv[0]);
        close(sv[1]);
        con->fd = -1;
        connections_free(srv);
        server_free(srv);
    }
}

TEST(Descriptors, SystemDescriptorsAbove128AreNeverTakenForRelaySockets) {
    std::vector<int> filler;
    for (int i = 0; i < 200; i++) filler.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    {
        RunningHttpd httpd;
        for (bool relay : {false, true}) {
            SCOPED_TRACE(relay ? "relay socket" : "direct socket");
            for (int i = 0; i < 3; i++) {
                Client c(httpd.port, relay);
                ASSERT_TRUE(c.send_all(get("/index.txt") + get("/hello")));
                EXPECT_EQ(c.response().body, "served file\n");
                EXPECT_EQ(c.response().body, "hello\n");
            }
            Client c(httpd.port, relay);
            std::string body = body_of(300000);
            ASSERT_TRUE(c.send_all("PUT /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 300000\r\n\r\n" + body));
            EXPECT_EQ(c.response().body, echo_answer(body, 1));
        }
    }
    for (int fd : filler) close(fd);
}

TEST(Response, DirectoryRedirectConditionalAndErrorPage) {
    RunningHttpd httpd;
    std::filesystem::create_directories(httpd.dir.file("www/sub"));
    Client c(httpd.port);

    ASSERT_TRUE(c.send_all(get("/sub?x=1")));
    Client::Response redirect = c.response();
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("Location"), "http://test/sub/?x=1");

    ASSERT_TRUE(c.send_all(get("/index.txt")));
    Client::Response file = c.response();
    ASSERT_EQ(file.status, 200);
    ASSERT_FALSE(file.header("ETag").empty());

    struct Case {
        const char *name;
        std::string extra;
        int status;
    } cases[] = {
        {"matching ETag", "If-None-Match: " + file.header("ETag") + "\r\n", 304},
        {"same Last-Modified", "If-Modified-Since: " + file.header("Last-Modified") + "\r\n", 304},
        {"Last-Modified with a suffix", "If-Modified-Since: " + file.header("Last-Modified") + "; length=12\r\n", 304},
        {"older date", "If-Modified-Since: Mon, 01 Jan 1990 00:00:00 GMT\r\n", 200},
        {"other ETag", "If-None-Match: \"other\"\r\n", 200},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c.send_all(get("/index.txt", k.extra)));
        Client::Response r = c.response();
        EXPECT_EQ(r.status, k.status);
        if (k.status == 304) {
            EXPECT_EQ(r.header("Content-Length"), "");
        }
    }

    ASSERT_TRUE(c.send_all(get("/nothing-here")));
    Client::Response missing = c.response();
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("Content-Type"), "text/html");
    EXPECT_NE(missing.body.find("<title>404 - Not Found</title>"), std::string::npos) << missing.body;
}

// Between requests a connection's thread waits inside its read, which gives
// up every second to see a stop and the idle limit: whatever falls on either
// side of those seconds is still one request.
TEST(Response, KeepAliveRequestsAreServedHoweverTheyArriveBetweenTheReadsWaits) {
    RunningHttpd httpd("server.max-keep-alive-idle = 30\nserver.max-read-idle = 30\n");
    const std::string req = get("/hello");
    struct Case {
        const char *name;
        int pause_ms;      // before the next request
        size_t first_part; // bytes of it sent before a second pause; 0: all at once
        bool pipelined;    // the next two requests in one send
    } cases[] = {
        {"at once", 0, 0, false},
        {"after a pause longer than a read's wait", 1200, 0, false},
        {"half a header, a pause, then the rest", 0, req.size() / 2, false},
        {"two requests in one send after a pause", 1200, 0, true},
    };
    Client c(httpd.port);
    ASSERT_TRUE(c.send_all(req));
    ASSERT_EQ(c.response().status, 200);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::this_thread::sleep_for(std::chrono::milliseconds(k.pause_ms));
        if (k.first_part) {
            ASSERT_TRUE(c.send_all(req.substr(0, k.first_part)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            ASSERT_TRUE(c.send_all(req.substr(k.first_part)));
        } else {
            ASSERT_TRUE(c.send_all(k.pipelined ? req + req : req));
        }
        for (int i = 0; i < (k.pipelined ? 2 : 1); i++) {
            Client::Response r = c.response();
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "hello\n");
        }
    }
}

TEST(Response, HttpOneZeroKeepAliveAndKeepAliveRequestLimit) {
    RunningHttpd httpd("server.max-keep-alive-requests = 2\n");
    Client c(httpd.port);
    ASSERT_TRUE(c.send_all(get("/hello")));
    Client::Response first = c.response();
    EXPECT_EQ(first.header("Connection"), "") << "HTTP/1.1 keep-alive needs no header";
    EXPECT_EQ(first.header("Server"), "twkhttpd/1.4.19");
    ASSERT_TRUE(c.send_all(get("/hello")));
    EXPECT_EQ(c.response().status, 200);
    ASSERT_TRUE(c.send_all(get("/hello")));
    EXPECT_EQ(c.response().header("Connection"), "close") << "the third request passes the limit of 2";
    EXPECT_TRUE(c.closed_by_server());

    Client old(httpd.port);
    ASSERT_TRUE(old.send_all("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Client::Response r = old.response();
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.header("Connection"), "keep-alive");
}

TEST(Clients, CurlOverTheDirectAndTheRelaySocket) {
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    RunningHttpd httpd;
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        std::string out = httpd.dir.file("curl.out");
        std::string cmd = "curl -sS -g -o " + out + " -w '%{http_code}' http://" + host + ":" +
                          std::to_string(httpd.port) + "/index.txt > " + httpd.dir.file("code.txt");
        ASSERT_EQ(system(cmd.c_str()), 0);
        EXPECT_EQ(read_file(httpd.dir.file("code.txt")), "200");
        EXPECT_EQ(read_file(out), "served file\n");
    }
}

} // namespace
