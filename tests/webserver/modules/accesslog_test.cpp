// Access-log lines, field by field, for file and pipe targets.

#include <set>
#include <sstream>

#include "tests/webserver/modules/modules_fixture.h"

namespace modules_test {
namespace {

// A final newline does not produce an empty last entry, so the size equals the number of lines
// written.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Empty fields are kept, so the result has one entry more than there are separators: "a||b" gives
// three, and an empty string gives one empty entry. Field numbers therefore stay fixed whatever a
// field holds.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t p; (p = s.find(sep, start)) != std::string::npos; start = p + 1) out.push_back(s.substr(start, p - start));
    out.push_back(s.substr(start));
    return out;
}

TEST(AccessLog, FieldsOfEachRequest) {
    std::string log_path;
    {
        // The bar separates 18 fields, numbered 0 to 17 in the table below. None of the values
        // sent contains a bar, so splitting on it is unambiguous.
        ModulesHttpd httpd("accesslog.filename = \"ALIAS/access.log\"\n"
                           "accesslog.format = \"%h|%V|%u|%l|%r|%>s|%b|%{Referer}i|%{User-Agent}i|"
                           "%{Authorization}i|%{Cookie}i|%m|%H|%U|%q|%{Content-Type}o|%I|%a%%\"\n",
                           [](ModulesHttpd &h) { h.put("ten.txt", "0123456789"); }, true);
        ASSERT_TRUE(httpd.started);
        log_path = httpd.dir.file("access.log");
        // The same secret text is sent both as Basic credentials and inside a cookie, so one
        // search of the log further down covers both.
        curl({"-e", "http://from.example/", "-A", "agent/1", "-H", "Authorization: Basic c2VjcmV0OnB3",
              "-H", "Cookie: SESSID=c2VjcmV0OnB3; other=1"},
             httpd.url("/ten.txt?q=1"));
        // "-I" makes curl send HEAD and "-0" makes it speak HTTP/1.0, giving the second line its
        // own method, protocol and zero body size.
        curl({"-I", "-0"}, httpd.url("/ten.txt"));
        curl({}, httpd.url("/missing%20file"));
        httpd.stop(); // the last lines reach the file at shutdown at the latest
        std::string text = read_file(log_path);
        std::vector<std::string> got = lines_of(text);
        ASSERT_EQ(got.size(), 3u) << text;

        struct Row {
            size_t line;
            size_t field;
            std::string value;
            const char *why;
        } rows[] = {
            {0, 0, "127.0.0.1", "%h client address"},
            {0, 1, "127.0.0.1:" + std::to_string(httpd.port), "%V host"},
            {0, 2, "-", "%u no user"},
            {0, 3, "-", "%l always a dash"},
            {0, 4, "GET /ten.txt?q=1 HTTP/1.1", "%r request line"},
            {0, 5, "200", "%>s status"},
            {0, 6, "10", "%b body bytes"},
            {0, 7, "http://from.example/", "%{Referer}i"},
            {0, 8, "agent/1", "%{User-Agent}i"},
            {0, 9, "-", "credentials never reach the log"},
            {0, 10, "-", "cookies never reach the log"},
            {0, 11, "GET", "%m"},
            {0, 12, "HTTP/1.1", "%H"},
            {0, 13, "/ten.txt", "%U raw path"},
            {0, 14, "q=1", "%q query"},
            {0, 15, "text/plain", "%{Content-Type}o"},
            {0, 17, "%", "%a writes nothing, %% a percent sign"},
            {1, 4, "HEAD /ten.txt HTTP/1.0", "HEAD request line"},
            {1, 6, "0", "HEAD sends only the header"},
            {1, 7, "-", "absent header is a dash"},
            {1, 12, "HTTP/1.0", "%H of an HTTP/1.0 request"},
            {2, 5, "404", "missing file"},
            {2, 13, "/missing%20file", "%U keeps the encoding"},
        };
        for (const Row &row : rows) {
            ASSERT_LT(row.line, got.size());
            std::vector<std::string> fields = split(got[row.line], '|');
            // The field count is checked before indexing, so a missing or extra separator is
            // reported with the whole line instead of shifting the comparisons.
            ASSERT_EQ(fields.size(), 18u) << got[row.line];
            EXPECT_EQ(fields[row.field], row.value) << got[row.line] << ": " << row.why;
        }
        // This also covers fields the table does not look at, and the other two lines.
        EXPECT_EQ(text.find("c2VjcmV0OnB3"), std::string::npos) << "no credential anywhere in the log";
        EXPECT_NE(split(got[0], '|')[16], "-") << "%I counts the bytes read";
    }
}

// %I counts the whole request, a body the PUT reads itself from the socket
// as much as one the core collects.
TEST(AccessLog, BytesInCountTheBodyOfAPut) {
    ModulesHttpd httpd("accesslog.filename = \"ALIAS/access.log\"\naccesslog.format = \"%m|%>s|%I\"\n"
                       "webdav.activate = \"enable\"\n",
                       [](ModulesHttpd &) {}, true);
    ASSERT_TRUE(httpd.started);
    // The size is far above what request headers take up, so a count that left out the body would
    // fall clearly short of it.
    const std::string body(300000, 'x');
    write_file(httpd.dir.file("body"), body);
    // An empty "Expect:" removes the header curl may add to large uploads, so the body is sent
    // without waiting for a 100 answer. In the chunked row no length is announced, so the count
    // has to come from what was really read.
    const std::vector<std::vector<std::string>> uploads = {
        {"-H", "Expect:"},                                      // a length
        {"-H", "Expect:", "-H", "Transfer-Encoding: chunked"}, // chunked
    };
    for (const auto &how : uploads) {
        std::vector<std::string> args = how;
        args.insert(args.end(), {"-T", httpd.dir.file("body")});
        // Both uploads go to the same name: the first creates the file and the second replaces it.
        // The two may answer with different success codes, so any 2xx is accepted.
        EXPECT_EQ(curl(args, httpd.url("/put.txt")).status / 100, 2);
    }
    httpd.stop();
    std::vector<std::string> got = lines_of(read_file(httpd.dir.file("access.log")));
    ASSERT_EQ(got.size(), uploads.size());
    for (const std::string &line : got) {
        std::vector<std::string> fields = split(line, '|');
        ASSERT_EQ(fields.size(), 3u) << line;
        EXPECT_EQ(fields[0], "PUT");
        // Strictly greater, because the request line and headers are counted on top of the 300000
        // body bytes.
        EXPECT_GT(std::stoll(fields[2]), (long long)body.size()) << line;
    }
}

TEST(AccessLog, DefaultFormat) {
    ModulesHttpd httpd("accesslog.filename = \"ALIAS/access.log\"\n",
                       [](ModulesHttpd &h) { h.put("ten.txt", "0123456789"); }, true);
    ASSERT_TRUE(httpd.started);
    curl({"-A", "agent/2"}, httpd.url("/ten.txt"));
    httpd.stop();
    std::string line = read_file(httpd.dir.file("access.log"));
    std::string host = "127.0.0.1:" + std::to_string(httpd.port);
    // 127.0.0.1 host - [14/Dec/2026:21:50:57 +0000] "GET /ten.txt HTTP/1.1" 200 10 "-" "agent/2"
    ASSERT_GT(line.size(), 30u);
    EXPECT_EQ(line.substr(0, 10 + host.size() + 4), "127.0.0.1 " + host + " - [") << line;
    size_t close = line.find("] ");
    ASSERT_NE(close, std::string::npos);
    // The stamp is cut out with both brackets: it starts one character before the end of the
    // prefix checked above and runs through the closing bracket.
    std::string stamp = line.substr(10 + host.size() + 3, close + 1 - (10 + host.size() + 3));
    EXPECT_EQ(stamp.size(), 28u) << stamp; // [dd/Mon/yyyy:hh:mm:ss +hhmm]
    // The bracket, the date, a colon, the time and a blank take 1 + 11 + 1 + 8 + 1 = 22
    // characters, so the sign of the zone offset is at index 22.
    EXPECT_TRUE(stamp[22] == '+' || stamp[22] == '-') << stamp;
    // Comparing to the end of the text also proves that the single request left a single line.
    EXPECT_EQ(line.substr(close + 2), "\"GET /ten.txt HTTP/1.1\" 200 10 \"-\" \"agent/2\"\n");
}

TEST(AccessLog, PipeChildGetsOnlyItsInput) {
    // The leading bar makes the target a command. In it "$$" is the shell's own process number, so
    // the listing shows what the shell inherited and not what ls has open. ls finishes before cat
    // starts to read the log lines.
    ModulesHttpd httpd("accesslog.filename = \"|ls -l /proc/$$/fd > ALIAS/fds.txt; cat > ALIAS/piped.log\"\n"
                       "accesslog.format = \"%s %U\"\n",
                       [](ModulesHttpd &h) { h.put("ten.txt", "0123456789"); }, true);
    ASSERT_TRUE(httpd.started);
    curl({}, httpd.url("/ten.txt"));
    curl({}, httpd.url("/nothing"));
    // Lines to a pipe are written at once; wait for cat to pass them on.
    std::string piped;
    // Waits at most 200 times 50 ms, about ten seconds, and stops as soon as two lines have
    // arrived. The server stays up meanwhile, which shows that the lines do not wait for shutdown.
    for (int i = 0; i < 200 && lines_of(piped).size() < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        piped = read_file(httpd.dir.file("piped.log"));
    }
    EXPECT_EQ(piped, "200 /ten.txt\n404 /nothing\n");
    // The shell's descriptors: its input is the pipe; no socket, log or
    // served file of the server reached it.
    std::string fds = read_file(httpd.dir.file("fds.txt"));
    bool input_is_pipe = false;
    for (const std::string &l : lines_of(fds)) {
        // ls -l prints each descriptor as its number, an arrow and its target; descriptor 0 is the
        // shell's standard input.
        if (l.find(" 0 -> pipe:") != std::string::npos) input_is_pipe = true;
        EXPECT_EQ(l.find("socket:"), std::string::npos) << l;
        EXPECT_EQ(l.find("error.log"), std::string::npos) << l;
        EXPECT_EQ(l.find(httpd.dir.file("www")), std::string::npos) << l;
    }
    EXPECT_TRUE(input_is_pipe) << fds;
}

} // namespace
} // namespace modules_test
