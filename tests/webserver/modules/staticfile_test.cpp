// Static files through curl: ranges, conditional requests, content types,
// HEAD, folder redirects, OPTIONS * and excluded extensions.

#include "tests/webserver/modules/modules_fixture.h"

namespace modules_test {
namespace {

// Requests a handful of small files from one server and compares status, headers and body with
// tables of expected answers. The server is started once for the suite and its files are written
// before any test; the tests leave them unchanged, so they can run in any order. Most requests go
// to a file holding these ten digits, where each digit equals its own offset, so a returned body
// shows directly which bytes were picked.
const char TEN[] = "0123456789";

struct StaticFileTest : ::testing::Test {
    static ModulesHttpd *httpd;
    static void SetUpTestSuite() {
        // ten.txt and plain.bin have the same content and differ only in extension, so differences
        // between their answers come from the content type. page.php exists on disk, which means
        // its 403 cannot be a missing file.
        httpd = new ModulesHttpd("static-file.exclude-extensions = ( \".php\" )\n", [](ModulesHttpd &h) {
            h.put("ten.txt", TEN);
            h.put("plain.bin", TEN);
            h.put("page.php", "<?php ?>");
            h.put("dir/inner.txt", "inner\n");
            h.put("empty.txt", "");
        });
    }
    static void TearDownTestSuite() {
        delete httpd;
        httpd = nullptr;
    }
};
ModulesHttpd *StaticFileTest::httpd = nullptr;

// An empty content_range means the answer must not carry that header. The body is left unchecked
// for 416.
struct RangeRow {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
    const char *why;
};

TEST_F(StaticFileTest, RangesOfATenByteFile) {
    ASSERT_TRUE(httpd->started);
    // Three outcomes are told apart. A range that can be served gives 206: "-3" of 10 bytes starts
    // at 10 - 3 = 7 and gives "789", and an end of 100 is clipped to 9. A header that does not
    // parse, or whose ranges overlap, is ignored and gives the whole file with 200. A well-formed
    // range that selects no byte, such as 20-30 or -0, gives 416.
    const RangeRow rows[] = {
        {"bytes=0-0", 206, "0", "bytes 0-0/10", "first byte"},
        {"bytes=-3", 206, "789", "bytes 7-9/10", "suffix"},
        {"bytes=-20", 206, TEN, "bytes 0-9/10", "suffix longer than the file"},
        {"bytes=5-", 206, "56789", "bytes 5-9/10", "open range"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10", "end clipped"},
        {"bytes=5-2", 200, TEN, "", "start after end does not parse: whole file"},
        {"bytes=x-2", 200, TEN, "", "start without digits does not parse"},
        {"bytes=0-4,3-6", 200, TEN, "", "overlapping ranges: whole file"},
        {"bytes=0-99999999999999999999", 200, TEN, "", "overflowing number does not parse"},
        {"bytes=20-30", 416, "", "", "beyond the end"},
        {"bytes=-0", 416, "", "", "empty suffix"},
    };
    for (const RangeRow &row : rows) {
        CurlResult r = curl({"-H", "Range: " + row.range}, httpd->url("/ten.txt"));
        EXPECT_EQ(r.status, row.status) << row.range << ": " << row.why;
        // An error answer may have a body of its own, so only its status and the absence of
        // Content-Range are checked.
        if (row.status != 416) {
            EXPECT_EQ(r.body, row.body) << row.range << ": " << row.why;
        }
        EXPECT_EQ(r.header("Content-Range"), row.content_range) << row.range << ": " << row.why;
    }
}

TEST_F(StaticFileTest, TwoRangesAnswerMultipart) {
    ASSERT_TRUE(httpd->started);
    CurlResult r = curl({"-H", "Range: bytes=0-1,4-5"}, httpd->url("/ten.txt"));
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("Content-Type"), "multipart/byteranges; boundary=fkj49sn38dcn3");
    // Compared byte for byte, so the line breaks matter: each boundary, the first included, is
    // preceded by CRLF, and a blank line separates the part's headers from its bytes. Offsets 0-1
    // give "01" and 4-5 give "45", each with the full length 10 behind the slash.
    EXPECT_EQ(r.body, "\r\n--fkj49sn38dcn3\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain\r\n\r\n01"
                      "\r\n--fkj49sn38dcn3\r\nContent-Range: bytes 4-5/10\r\nContent-Type: text/plain\r\n\r\n45"
                      "\r\n--fkj49sn38dcn3--\r\n");
}

TEST_F(StaticFileTest, ConditionalRequests) {
    ASSERT_TRUE(httpd->started);
    // The validators for the rows below come from a real answer, as they depend on the file just
    // written. If one were missing the rows would send empty headers, so its absence ends the test
    // here.
    CurlResult first = curl({}, httpd->url("/ten.txt"));
    ASSERT_EQ(first.status, 200);
    std::string etag = first.header("ETag");
    std::string lm = first.header("Last-Modified");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(lm.empty());
    // The value is pasted into request headers as it stands, so it has to include its quotes.
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(first.header("Accept-Ranges"), "bytes");

    struct Row {
        std::vector<std::string> args;
        int status;
        std::string body;
        const char *why;
    } rows[] = {
        {{"-H", "If-None-Match: " + etag}, 304, "", "current ETag"},
        {{"-H", "If-None-Match: \"1\""}, 200, TEN, "other ETag"},
        {{"-H", "If-None-Match: " + etag, "-H", "If-Modified-Since: " + lm}, 304, "", "ETag and same date"},
        {{"-X", "POST", "-d", "", "-H", "If-None-Match: " + etag}, 412, "", "matching ETag on POST"},
        {{"-H", "If-Modified-Since: " + lm}, 304, "", "same date"},
        {{"-H", "If-Modified-Since: Sun, 01 Jan 2090 00:00:00 GMT"}, 304, "", "later date"},
        {{"-H", "If-Modified-Since: Mon, 01 Jan 1990 00:00:00 GMT"}, 200, TEN, "older date"},
        {{"-H", "If-Modified-Since: yesterday"}, 200, TEN, "unreadable date"},
        {{"-H", "Range: bytes=0-1", "-H", "If-Range: " + etag}, 206, "01", "If-Range with the ETag"},
        {{"-H", "Range: bytes=0-1", "-H", "If-Range: \"1\""}, 200, TEN, "If-Range with an old ETag"},
        {{"-H", "Range: bytes=0-1", "-H", "If-Range: " + lm}, 206, "01", "If-Range with the date"},
        {{"-H", "Range: bytes=0-1", "-H", "If-Range: Mon, 01 Jan 1990 00:00:00 GMT"}, 200, TEN,
         "If-Range with an old date"},
    };
    // A matching validator gives 304 on GET but 412 on POST. If-Range works the other way round: a
    // match lets the Range through (206, "01"), a mismatch drops it and sends all ten bytes with
    // 200. The years 1990 and 2090 lie safely on either side of the file's own time, and an
    // unreadable date counts as no condition at all.
    for (const Row &row : rows) {
        CurlResult r = curl(row.args, httpd->url("/ten.txt"));
        EXPECT_EQ(r.status, row.status) << row.why;
        EXPECT_EQ(r.body, row.body) << row.why;
    }
}

TEST_F(StaticFileTest, ContentTypesAndCaching) {
    ASSERT_TRUE(httpd->started);
    CurlResult txt = curl({}, httpd->url("/ten.txt"));
    EXPECT_EQ(txt.header("Content-Type"), "text/plain");

    // Without a type the answer is not cachable: no validators, never 304.
    CurlResult bin = curl({}, httpd->url("/plain.bin"));
    EXPECT_EQ(bin.status, 200);
    EXPECT_EQ(bin.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(bin.header("ETag"), "");
    EXPECT_EQ(bin.header("Last-Modified"), "");
    // The same header on /ten.txt gives 304, so the 200 here shows that the missing type switches
    // the condition off.
    CurlResult bin_ims = curl({"-H", "If-Modified-Since: Sun, 01 Jan 2090 00:00:00 GMT"}, httpd->url("/plain.bin"));
    EXPECT_EQ(bin_ims.status, 200);
    EXPECT_EQ(bin_ims.body, TEN);
    CurlResult bin_if_range = curl({"-H", "Range: bytes=0-1", "-H", "If-Range: Sun, 01 Jan 2090 00:00:00 GMT"},
                                   httpd->url("/plain.bin"));
    EXPECT_EQ(bin_if_range.status, 200) << "a response without Last-Modified never matches If-Range";

    CurlResult empty = curl({}, httpd->url("/empty.txt"));
    EXPECT_EQ(empty.status, 200);
    // A zero length has to be stated, not left out, so that the client knows the answer is
    // complete.
    EXPECT_EQ(empty.header("Content-Length"), "0");
}

TEST_F(StaticFileTest, MethodsAndPaths) {
    ASSERT_TRUE(httpd->started);
    // An empty header name means that only the status is checked.
    struct Row {
        std::vector<std::string> args;
        std::string path;
        int status;
        std::string header, value;
        const char *why;
    } rows[] = {
        {{"-I"}, "/ten.txt", 200, "Content-Length", "10", "HEAD gives the length without a body"},
        {{"-X", "POST", "-d", ""}, "/ten.txt", 200, "Content-Length", "10", "POST reads the file too"},
        {{"-X", "PUT", "-d", "x"}, "/ten.txt", 403, "", "", "PUT is not for this module"},
        {{"-X", "DELETE"}, "/ten.txt", 403, "", "", "DELETE is not for this module"},
        {{}, "/page.php", 403, "", "", "excluded extension falls through to the core"},
        {{}, "/dir?a=1&b=2", 301, "Location", "http://127.0.0.1:PORT/dir/?a=1&b=2",
         "folder without slash keeps its query"},
        {{}, "/missing.txt", 404, "", "", "no such file"},
        {{}, "/dir/../ten.txt", 200, "Content-Length", "10", "dot segments removed"},
        {{}, "/%74en.txt", 200, "Content-Length", "10", "percent-decoded name"},
    };
    for (const Row &row : rows) {
        CurlResult r = curl(row.args, httpd->url(row.path));
        EXPECT_EQ(r.status, row.status) << row.path << ": " << row.why;
        if (!row.header.empty()) {
            std::string want = row.value;
            size_t p = want.find("PORT");
            if (p != std::string::npos) want.replace(p, 4, std::to_string(httpd->port));
            EXPECT_EQ(r.header(row.header), want) << row.path << ": " << row.why;
        }
    }
    // The table checked that HEAD announces 10 bytes; this checks that none of them is sent.
    CurlResult head = curl({"-I"}, httpd->url("/ten.txt"));
    EXPECT_EQ(head.body, "");
}

TEST_F(StaticFileTest, OptionsStar) {
    ASSERT_TRUE(httpd->started);
    // --request-target makes curl send "OPTIONS *" in the request line; the URL then serves only
    // to find the server.
    CurlResult r = curl({"-X", "OPTIONS", "--request-target", "*"}, httpd->url("/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Allow"), "OPTIONS, GET, HEAD, POST");
}

} // namespace
} // namespace modules_test
