/*
 * Checks the server's lookup tables and its two connection lists. The table tests translate HTTP
 * methods between text and key, and turn status codes into phrases and error page names; a small
 * local table then pins down the search rule for duplicate rows. The list tests each create their
 * own server, append zeroed connections from the stack, read the used and size counters directly,
 * and free the server at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "webserver/base.h"
#include "webserver/joblist.h"
#include "webserver/keyvalue.h"

// Each row is looked up in both directions, so a text and its key must agree with each other as
// well as with this list.
TEST(HttpMethods, NamesAndKeys) {
    struct Row {
        const char *text;
        int key;
    } rows[] = {
        {"GET", 0},       {"POST", 1},        {"HEAD", 2},        {"OPTIONS", 3},   {"PROPFIND", 4},
        {"MKCOL", 5},     {"PUT", 6},         {"DELETE", 7},      {"COPY", 8},      {"MOVE", 9},
        {"PROPPATCH", 10}, {"REPORT", 11},    {"CHECKOUT", 12},   {"CHECKIN", 13},  {"VERSION-CONTROL", 14},
        {"UNCHECKOUT", 15}, {"MKACTIVITY", 16}, {"MERGE", 17},    {"LOCK", 18},     {"UNLOCK", 19},
        {"LABEL", 20},    {"CONNECT", 21},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.key, get_http_method_key(r.text)) << r.text;
        ASSERT_NE(nullptr, get_http_method_name(r.key)) << r.key;
        EXPECT_STREQ(r.text, get_http_method_name(r.key));
    }
    int rows_in_table = 0;
    // The walk stops at the first row with a null value, so the table needs that end row; keys 0
    // to 21 make 22 rows.
    for (const keyvalue *kv = http_methods; kv->value; kv++) rows_in_table++;
    EXPECT_EQ(22, rows_in_table);
}

TEST(HttpMethods, UnknownAndWrongCase) {
    EXPECT_EQ(-1, get_http_method_key("get")) << "case matters";
    EXPECT_EQ(-1, get_http_method_key("BREW"));
    EXPECT_EQ(-1, get_http_method_key(""));
    EXPECT_EQ(-1, get_http_method_key(nullptr));
    // 22 is the first key past the last row, and -1 is what a failed key lookup returns, so
    // passing that result straight back gives null and not some method's name.
    EXPECT_EQ(nullptr, get_http_method_name(22));
    EXPECT_EQ(nullptr, get_http_method_name(-1));
}

TEST(HttpStatus, PhrasesTakenExactly) {
    struct Row {
        int code;
        const char *phrase;
    } rows[] = {
        {102, "Processing"},
        {200, "OK"},
        {207, "Multi-status"},
        {306, "(Unused)"},
        {404, "Not Found"},
        {408, "Request Timeout"},
        {414, "Request-URI Too Long"},
        {416, "Requested Range Not Satisfiable"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {503, "Service Not Available"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {507, "Insufficient Storage"},
    };
    for (const auto &r : rows) {
        ASSERT_NE(nullptr, get_http_status_name(r.code)) << r.code;
        EXPECT_STREQ(r.phrase, get_http_status_name(r.code));
    }
}

TEST(HttpStatus, TableCoversExactlyTheListedCodes) {
    std::set<int> expect = {100, 101, 102, 422, 423, 424, 426, 507};
    for (int c = 200; c <= 207; c++) expect.insert(c);
    for (int c = 300; c <= 307; c++) expect.insert(c);
    for (int c = 400; c <= 417; c++) expect.insert(c);
    for (int c = 500; c <= 505; c++) expect.insert(c);
    // 8 single codes, then 8 + 8 + 18 + 6 from the ranges, make 48; a duplicate would lower the
    // sum.
    ASSERT_EQ(48u, expect.size());
    // Tests both directions: a listed code without a phrase fails, and so does an unlisted one
    // with a phrase, such as 418.
    for (int c = 0; c < 1000; c++) EXPECT_EQ(expect.count(c) == 1, get_http_status_name(c) != nullptr) << c;
}

TEST(HttpStatus, ErrorPageNames) {
    const int with_page[] = {400, 401, 403, 404, 411, 416, 500, 501, 503, 505};
    for (int c : with_page) EXPECT_EQ(std::to_string(c) + ".html", get_http_status_body_name(c));
    // 402 has a phrase but no page name, so a known status can still give null here.
    EXPECT_EQ(nullptr, get_http_status_body_name(402));
    EXPECT_EQ(nullptr, get_http_status_body_name(200));
}

TEST(KeyValue, FirstRowWins) {
    // Key 1 and text "one" each occur twice: 1 must give "one", not "uno", and "one" must give 1,
    // not 3.
    static const keyvalue table[] = {{1, "one"}, {2, "two"}, {1, "uno"}, {3, "one"}, {-1, nullptr}};
    EXPECT_STREQ("one", keyvalue_get_value(table, 1));
    EXPECT_EQ(1, keyvalue_get_key(table, "one"));
    EXPECT_EQ(nullptr, keyvalue_get_value(table, -1)) << "the end row is not a row";
}

TEST(ConnectionLists, JoblistOncePerRecordWaitQueueAlways) {
    server *srv = server_init();
    connection a{}, b{};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(0, joblist_append(srv, &a));
        EXPECT_EQ(0, fdwaitqueue_append(srv, &a));
    }
    joblist_append(srv, &b);
    // The loop offers a twice but it counts once; b makes two. The wait queue keeps both entries
    // of a.
    EXPECT_EQ(2u, srv->joblist->used);
    EXPECT_EQ(1, a.in_joblist);
    EXPECT_EQ(2u, srv->fdwaitqueue->used);
    EXPECT_EQ(&a, srv->fdwaitqueue->ptr[1]);

    // Emptying the list does not clear the flag: a record joins at most once.
    srv->joblist->used = 0;
    joblist_append(srv, &a);
    EXPECT_EQ(0u, srv->joblist->used);
    server_free(srv);
}

TEST(ConnectionLists, GrowBySixteen) {
    server *srv = server_init();
    connection c{};
    EXPECT_EQ(0u, srv->fdwaitqueue->size);
    fdwaitqueue_append(srv, &c);
    EXPECT_EQ(16u, srv->fdwaitqueue->size);
    // One entry is already in, so the sixteenth pass adds the 17th, which no longer fits in 16
    // slots and takes the size to 32.
    for (int i = 0; i < 16; i++) fdwaitqueue_append(srv, &c);
    EXPECT_EQ(32u, srv->fdwaitqueue->size);
    EXPECT_EQ(17u, srv->fdwaitqueue->used);
    // This releases the pointer array but not the queue record, whose ptr is read next.
    fdwaitqueue_free(srv, srv->fdwaitqueue);
    EXPECT_EQ(nullptr, srv->fdwaitqueue->ptr);
    server_free(srv);
}
