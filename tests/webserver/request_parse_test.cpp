// The request parser as a client meets it: raw requests over a real socket
// to a running server, each row checking the status line and whether the
// server closes the connection afterwards.

#include "tests/webserver/httpd_fixture.h"

using namespace httpd_test;

namespace {

struct Row {
    const char *name;
    std::string request;
    int status;
    bool closes;
};

std::string post_with_length(const std::string &length) {
    return "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: " + length + "\r\n\r\n";
}

// A GET whose header, blank line included, is exactly total bytes long.
std::string header_of(size_t total) {
    std::string head = get("/hello", "X-A: \r\n");
    return get("/hello", "X-A: " + std::string(total - head.size(), 'a') + "\r\n");
}

std::vector<Row> rows() {
    return {
        {"plain keep-alive GET", get("/hello"), 200, false},
        {"HTTP/1.0 without keep-alive closes", "GET /hello HTTP/1.0\r\n\r\n", 200, true},
        {"HTTP/1.0 asking for keep-alive stays", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false},
        {"absolute URI is served by its path", "GET http://test/hello HTTP/1.1\r\nHost: test\r\n\r\n", 200, false},
        {"OPTIONS * is answered by the core", "OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n", 200, false},
        {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", 400, true},
        {"Host of blanks counts as missing", "GET /hello HTTP/1.1\r\nHost:   \r\n\r\n", 400, true},
        {"invalid host name", "GET /hello HTTP/1.1\r\nHost: -bad.example\r\n\r\n", 400, true},
        {"IPv4 host with three labels", "GET /hello HTTP/1.1\r\nHost: 10.0.0\r\n\r\n", 400, true},
        {"unknown HTTP minor version", "GET /hello HTTP/1.2\r\nHost: test\r\n\r\n", 505, true},
        {"protocol without a dot", "GET /hello HTTP/2\r\nHost: test\r\n\r\n", 400, true},
        {"foreign protocol", "GET /hello FOO/1.0\r\nHost: test\r\n\r\n", 400, true},
        {"blank in the URI", "GET /a b HTTP/1.1\r\nHost: test\r\n\r\n", 400, true},
        {"unknown method", "BREW /hello HTTP/1.1\r\nHost: test\r\n\r\n", 501, true},
        {"Content-Length of 2^31", post_with_length("2147483648"), 413, true},
        {"Content-Length of 2^32+1 does not wrap to 1", post_with_length("4294967297"), 413, true},
        {"Content-Length of twenty digits", post_with_length("18446744073709551617"), 413, true},
        {"Content-Length with a letter", post_with_length("12a"), 400, true},
        {"duplicate Content-Length",
         "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400, true},
        {"blank before the colon", "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length : 1\r\n\r\nx", 400, true},
        {"folded header line", "GET /hello HTTP/1.1\r\nHost: test\r\nX-A: one\r\n two\r\n\r\n", 400, true},
        {"Transfer-Encoding with Content-Length",
         "POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400,
         true},
        {"transfer coding other than chunked",
         "POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: gzip\r\n\r\n", 501, true},
        {"POST without a length", "POST /echo HTTP/1.1\r\nHost: test\r\n\r\n", 411, true},
        {"an expectation other than 100-continue is refused and no body read",
         "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\nExpect: 200-ok\r\n\r\n", 417, true},
        {"GET with a body length", "GET /hello HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\n\r\nabc", 400, true},
        {"bare LF inside the header", "GET /hello HTTP/1.1\r\nHost: test\nX-A: b\r\n\r\n", 400, true},
        {"tab inside a value", "GET /hello HTTP/1.1\r\nHost: test\r\nX-A: a\tb\r\n\r\n", 400, true},
        {"two different If-Modified-Since",
         "GET /hello HTTP/1.1\r\nHost: test\r\nIf-Modified-Since: a\r\nIf-Modified-Since: b\r\n\r\n", 400, true},
        {"separator in a header name", "GET /hello HTTP/1.1\r\nHost: test\r\nX(A): b\r\n\r\n", 400, true},
        {"header of 65,537 bytes without its end", "GET /hello HTTP/1.1\r\nHost: test\r\nX-A: " + std::string(65537, 'a'),
         414, true},
        {"complete header of exactly 65,536 bytes", header_of(65536), 200, false},
        {"complete header of 65,537 bytes", header_of(65537), 414, true},
        {"complete header of 70 KB in one write", header_of(70 * 1024), 414, true},
        {"complete header of 150 KB in one write", header_of(150 * 1024), 414, true},
        {"missing file", get("/missing"), 404, false},
        {"served file", get("/index.txt"), 200, false},
    };
}

TEST(RequestParse, StatusAndCloseDecisionsOverARawSocket) {
    RunningHttpd httpd;
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        Client c(httpd.port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send_all(row.request));
        Client::Response r = c.response();
        EXPECT_EQ(r.status, row.status) << r.status_line;
        if (row.closes) {
            EXPECT_TRUE(c.closed_by_server());
        } else {
            // Still open: the next request on it is answered.
            ASSERT_TRUE(c.send_all(get("/hello")));
            EXPECT_EQ(c.response().status, 200);
        }
    }
}

TEST(RequestParse, OversizedHeaderIsRefusedHoweverItArrives) {
    RunningHttpd httpd;
    struct Case {
        const char *name;
        size_t total;
        size_t first; // bytes of the first write; the rest follows in a second
        int status;
    } cases[] = {
        {"70 KB cut before the limit", 70 * 1024, 40000, 414},
        {"70 KB cut after the limit", 70 * 1024, 66000, 414},
        {"150 KB cut before the limit", 150 * 1024, 60000, 414},
        {"150 KB cut after the limit", 150 * 1024, 100000, 414},
        {"65,540 bytes: the first part exactly at the limit", 65540, 65536, 414},
        {"65,537 bytes: only the last byte of the blank line comes later", 65537, 65536, 414},
        {"exactly 65,536 bytes cut in the blank line", 65536, 65534, 200},
        {"exactly 65,536 bytes cut early", 65536, 1000, 200},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string req = header_of(k.total);
        Client c(httpd.port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send_all(req.substr(0, k.first)));
        // Give the server the chance to read the first part on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A server that refused early may be draining or gone: the status
        // must arrive either way.
        c.send_all(req.substr(k.first));
        Client::Response r = c.response();
        EXPECT_EQ(r.status, k.status) << r.status_line;
        if (k.status == 414) {
            EXPECT_TRUE(c.closed_by_server());
        }
    }
}

TEST(RequestParse, ChunkedGetCannotHideASecondRequest) {
    RunningHttpd httpd;
    Client c(httpd.port);
    ASSERT_TRUE(c.send_all("GET /hello HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "0\r\n\r\nGET /index.txt HTTP/1.1\r\nHost: test\r\n\r\n"));
    Client::Response r = c.response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_EQ(c.pending.find("HTTP/1."), std::string::npos) << "a second response: " << c.pending;
}

TEST(RequestParse, RefusedBodyStatusReachesAClientStillSending) {
    RunningHttpd httpd;
    struct Case {
        const char *name;
        std::string head;
        int status;
    } cases[] = {
        {"body too large", post_with_length("3000000000"), 413},
        {"no length", "POST /echo HTTP/1.1\r\nHost: test\r\n\r\n", 411},
        {"unknown expectation", "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 300000\r\nExpect: 200-ok\r\n\r\n",
         417},
        {"body too large for a client waiting for 100 Continue",
         "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 3000000000\r\nExpect: 100-continue\r\n\r\n", 413},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Client c(httpd.port);
        ASSERT_TRUE(c.send_all(k.head));
        // The client keeps sending body bytes the server will never read;
        // the status must not be lost to a reset.
        std::string junk(256 * 1024, 'j');
        c.send_all(junk);
        Client::Response r = c.response();
        EXPECT_EQ(r.status, k.status) << r.status_line;
    }
}

// A client that waits for "100 Continue" before its body gets it once the
// request is acceptable; the body then arrives and is answered as usual.
TEST(RequestParse, ContinueBeforeTheBodyWhenTheClientWaitsForIt) {
    RunningHttpd httpd;
    struct Row {
        const char *name;
        std::string head;
        bool interim; // "100 Continue" comes before the body is sent
        bool keep_alive;
    } rows[] = {
        {"HTTP/1.1 waiting client",
         "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n", true, true},
        {"expectation names are case-blind",
         "PUT /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\nExpect: 100-Continue\r\n\r\n", true, true},
        {"an HTTP/1.0 client is never sent an interim answer",
         "POST /echo HTTP/1.0\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Client c(httpd.port);
        ASSERT_TRUE(c.send_all(row.head));
        if (row.interim) {
            Client::Response interim = c.response();
            ASSERT_EQ(interim.status, 100) << interim.status_line;
            EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
        }
        ASSERT_TRUE(c.send_all("abcd"));
        Client::Response r = c.response();
        EXPECT_EQ(r.status, 200) << r.status_line;
        EXPECT_EQ(r.body.rfind("length=4 ", 0), 0u) << r.body;
        if (row.keep_alive) {
            ASSERT_TRUE(c.send_all(get("/hello")));
            EXPECT_EQ(c.response().status, 200);
        } else {
            EXPECT_TRUE(c.closed_by_server());
        }
    }
}

TEST(RequestParse, HeaderArrivingAByteAtATime) {
    RunningHttpd httpd;
    Client c(httpd.port);
    std::string req = get("/hello", "X-Slow: yes\r\n");
    for (char ch : req) {
        ASSERT_TRUE(c.send_all(std::string(1, ch)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Client::Response r = c.response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello\n");
}

TEST(RequestParse, PipelinedRequestsAreAnsweredInOrderFromOneWrite) {
    RunningHttpd httpd;
    Client c(httpd.port);
    std::string three = get("/hello") + get("/index.txt") + "HEAD /hello HTTP/1.1\r\nHost: test\r\n\r\n";
    ASSERT_TRUE(c.send_all(three));
    Client::Response a = c.response();
    Client::Response b = c.response();
    Client::Response h = c.response(true);
    EXPECT_EQ(a.body, "hello\n");
    EXPECT_EQ(b.body, "served file\n");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Content-Length"), "6") << "HEAD carries the length it would send";
}

TEST(RequestParse, LoggedHeadersNeverShowCredentials) {
    RunningHttpd httpd("debug.log-request-header = \"enable\"\n");
    Client c(httpd.port);
    ASSERT_TRUE(c.send_all(get("/hello", "Authorization: Basic c2VjcmV0LXVzZXI6cHc=\r\nCookie: session=topsecret\r\n")));
    EXPECT_EQ(c.response().status, 200);
    httpd.stop();
    std::string log = httpd.error_log();
    EXPECT_NE(log.find("Authorization: <hidden>"), std::string::npos) << log;
    EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(log.find("topsecret"), std::string::npos);
}

} // namespace
