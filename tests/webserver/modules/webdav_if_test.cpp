// The WebDAV "If" header reader and its evaluation against resources' state.
// Parsed headers are compared through a compact rendering:
//   list = [tag "|"] condition *(" " condition), lists joined by " ; ",
//   condition = ["!"] ("<" token ">" | "[" etag "]").

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webserver/modules/webdav_if.h"

namespace {

// Feeds header texts to webdav_if_parse and compares the outcome, then feeds parsed lists to
// webdav_if_evaluate with made-up resource states. Parsing is judged through this rendering, which
// shows the order of lists and conditions, each negation, each tag and the kind of every condition
// in one string, so that a table row can state the whole expected result. The evaluation tests
// pass a callback that plays the part of the server's files and locks, and so need neither a
// server nor a database.
std::string render(const std::vector<webdav_if_list> &lists) {
    std::string out;
    for (const webdav_if_list &l : lists) {
        if (!out.empty()) out += " ; ";
        if (!l.resource_tag.empty()) out += l.resource_tag + "|";
        bool first = true;
        for (const webdav_if_condition &c : l.conditions) {
            if (!first) out += " ";
            first = false;
            if (c.negated) out += "!";
            out += c.is_etag ? "[" + c.value + "]" : "<" + c.value + ">";
        }
    }
    return out;
}

// result is 0 for a header that parses and -1 for one that is refused; lists then stays empty.
struct ParseRow {
    std::string header;
    int result;
    std::string lists; // rendering, when it parses
    const char *why;
};

const char *const kTok1 = "urn:uuid:181d4fae-7d8c-11d0-a765-00a0c91e6bf2";

TEST(WebdavIfParse, HeadersFromTheWebdavExamples) {
    const std::string t1 = kTok1;
    // Values are kept as written: an entity tag retains its quotes, its W/ prefix and its
    // backslashes, while a state token loses its angle brackets. A resource tag is repeated on
    // every list it covers, so one tag followed by two lists renders twice.
    const ParseRow rows[] = {
        {"(<" + t1 + "> [\"I am an ETag\"]) ([\"I am another ETag\"])", 0,
         "<" + t1 + "> [\"I am an ETag\"] ; [\"I am another ETag\"]", "untagged lists, token and entity tags"},
        {"(Not <" + t1 + "> <urn:uuid:58f202ac-22cf-11d1-b12d-002035b29092>)", 0,
         "!<" + t1 + "> <urn:uuid:58f202ac-22cf-11d1-b12d-002035b29092>", "Not applies to one condition"},
        {"(<" + t1 + ">) (Not <DAV:no-lock>)", 0, "<" + t1 + "> ; !<DAV:no-lock>", "the always-true idiom"},
        {"<http://www.example.com/docs/> (<" + t1 + ">)", 0, "http://www.example.com/docs/|<" + t1 + ">",
         "tagged list"},
        {"<http://www.example.com/docs/rfc2518.doc> ([\"4217\"])", 0,
         "http://www.example.com/docs/rfc2518.doc|[\"4217\"]", "tagged entity tag on an unmapped URL"},
        {"<http://www.example.com/resource1> (<" + t1 + "> [W/\"A weak ETag\"]) ([\"strong ETag\"])", 0,
         "http://www.example.com/resource1|<" + t1 + "> [W/\"A weak ETag\"] ; http://www.example.com/resource1|[\"strong ETag\"]",
         "a tag covers every list up to the next tag"},
        {"</a> (<opaquelocktoken:x>) </b> (Not <opaquelocktoken:y>)", 0,
         "/a|<opaquelocktoken:x> ; /b|!<opaquelocktoken:y>", "two tags, absolute paths"},
        {"  \t(<opaquelocktoken:x>)\r\n ", 0, "<opaquelocktoken:x>", "white space and folded lines around"},
        {"( <a:b>  [\"e\"] )", 0, "<a:b> [\"e\"]", "white space inside a list"},
        {"(not<a:b>)(NOT [\"e\"])", 0, "!<a:b> ; ![\"e\"]", "Not in any case, no blank needed"},
        {"([\"a]b\"])", 0, "[\"a]b\"]", "a bracket inside the quoted entity tag"},
        {"([\"a\\\"b\"])", 0, "[\"a\\\"b\"]", "an escaped quote inside the entity tag"},
    };
    for (const ParseRow &row : rows) {
        std::vector<webdav_if_list> lists;
        EXPECT_EQ(webdav_if_parse(row.header.data(), row.header.size(), &lists), row.result)
            << row.header << ": " << row.why;
        // An unexpected extra list, a lost negation or a changed order all alter the string, so
        // this one comparison covers the full structure.
        EXPECT_EQ(render(lists), row.lists) << row.header << ": " << row.why;
    }
}

TEST(WebdavIfParse, MalformedHeadersAreRefused) {
    // Several rows begin with a list that is valid by itself, such as "(<a:b>) x", and go wrong
    // only later. In the state token row C++ reads \x01b as a single escape, the byte 0x1b, which
    // is a control byte as well.
    const ParseRow rows[] = {
        {"", -1, "", "empty"},
        {"   ", -1, "", "only white space"},
        {"()", -1, "", "a list needs a condition"},
        {"(<a:b>", -1, "", "unclosed list"},
        {"<a:b>)", -1, "", "tag without a list"},
        {"</a>", -1, "", "tag alone"},
        {"(<a:b>) </a> (<c:d>)", -1, "", "untagged and tagged lists mixed"},
        {"</a> (<c:d>) (<e:f>) </b>", -1, "", "a trailing tag without its list"},
        {"</a> </b> (<c:d>)", -1, "", "two tags in a row"},
        {"(<>)", -1, "", "empty state token"},
        {"(<a b>)", -1, "", "blank inside a state token"},
        {"(<a:b)", -1, "", "state token without its closing bracket"},
        {"(<a<b>)", -1, "", "angle bracket inside a state token"},
        {"([])", -1, "", "empty entity tag"},
        {"([abc])", -1, "", "entity tag without quotes"},
        {"([\"abc])", -1, "", "unclosed quote"},
        {"([\"abc\"x])", -1, "", "text after the quoted entity tag"},
        {"([W/abc])", -1, "", "weak tag without quotes"},
        {"(Not)", -1, "", "Not without a condition"},
        {"(Not Not <a:b>)", -1, "", "Not twice"},
        {"(Nope <a:b>)", -1, "", "unknown word"},
        {"(<a:b>) x", -1, "", "junk after the lists"},
        {"((<a:b>))", -1, "", "nested lists"},
        {"(<a:\x01b>)", -1, "", "control byte in a state token"},
        {"([\"a\x01\"])", -1, "", "control byte in an entity tag"},
    };
    for (const ParseRow &row : rows) {
        // Starts with a leftover entry on purpose. A refused header must leave the vector empty,
        // so that a caller cannot go on with old lists or with those read before the error.
        std::vector<webdav_if_list> lists{webdav_if_list{"left", {}}};
        EXPECT_EQ(webdav_if_parse(row.header.data(), row.header.size(), &lists), row.result)
            << row.header << ": " << row.why;
        EXPECT_TRUE(lists.empty()) << row.header << ": " << row.why;
    }
}

TEST(WebdavIfParse, CapsOnLengthListsAndConditions) {
    std::string at_cap;
    while (at_cap.size() + 8 <= WEBDAV_IF_MAX_LEN) at_cap += "(<a:b>) ";
    std::vector<webdav_if_list> lists;
    struct Row {
        std::string header;
        int result;
        const char *why;
    };
    std::string many_lists, many_lists_ok, many_conds, many_conds_ok;
    for (int i = 0; i < WEBDAV_IF_MAX_LISTS; i++) many_lists_ok += "(<a:b>)";
    // Takes the text with exactly the allowed number of lists and adds one more, so the two rows
    // differ by the single list that crosses the limit.
    many_lists = many_lists_ok + "(<a:b>)";
    many_conds_ok = "(";
    for (int i = 0; i < WEBDAV_IF_MAX_CONDITIONS; i++) many_conds_ok += "<a:b>";
    // Must be built while many_conds_ok is still an open list; the next line closes that one. Both
    // end up well formed and differ by one condition.
    many_conds = many_conds_ok + "<a:b>)";
    many_conds_ok += ")";
    // The last row is leading blanks followed by a good list. White space around lists is accepted
    // otherwise, so only the length can be the reason for refusing it.
    const Row rows[] = {
        {many_lists_ok, 0, "as many lists as allowed"},
        {many_lists, -1, "one list too many"},
        {many_conds_ok, 0, "as many conditions as allowed"},
        {many_conds, -1, "one condition too many"},
        {std::string(WEBDAV_IF_MAX_LEN + 1, ' ') + "(<a:b>)", -1, "value longer than the cap"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(webdav_if_parse(row.header.data(), row.header.size(), &lists), row.result) << row.why;
    // A null pointer with length zero is treated like the empty header and refused.
    EXPECT_EQ(webdav_if_parse(nullptr, 0, &lists), -1);
}

// Every spelling of a tag names the path whose state its list is matched
// against: the path of an absolute URI or an absolute path, percent-decoded,
// without a closing slash or a query; a tag naming no path here is a resource
// without state (state_of is not asked).
TEST(WebdavIfEvaluate, TagSpellingsNameTheirPath) {
    struct Row {
        std::string tag;
        const char *path; // nullptr: no path of this server
        const char *why;
    } rows[] = {
        {"http://host:8080/docs/a.txt", "/docs/a.txt", "absolute URI"},
        {"/docs/a.txt", "/docs/a.txt", "absolute path"},
        {"http://host/docs/my%20file.txt", "/docs/my file.txt", "percent-decoded"},
        {"http://host/docs/my%2", nullptr, "a broken escape names nothing"},
        {"http://host/docs/my%zz", nullptr, "a non-hex escape names nothing"},
        {"http://host/docs/", "/docs", "closing slash of a collection"},
        {"http://host/docs/a.txt?x=1", "/docs/a.txt", "the query is not part of the path"},
        {"http://host", "/", "the authority alone is the root"},
        {"urn:x:docs/a.txt", nullptr, "a URI without a path of ours"},
    };
    for (const Row &row : rows) {
        // "Not <DAV:no-lock>" holds for any state, even an empty one. Evaluation therefore
        // succeeds in every row, and the only thing that varies is which path is asked for.
        std::string header = "<" + row.tag + "> (Not <DAV:no-lock>)";
        std::vector<webdav_if_list> lists;
        ASSERT_EQ(webdav_if_parse(header.data(), header.size(), &lists), 0) << header;
        std::vector<std::string> asked;
        // Records each path it is asked about and returns a state without entity tag or tokens.
        auto state_of = [&](const std::string &path) {
            asked.push_back(path);
            return webdav_if_state{};
        };
        // "/other" stands for the request's own path and occurs in no row, so falling back to it
        // in place of the tag would show up in asked. The last argument is null because the
        // submitted tokens are not of interest here.
        EXPECT_TRUE(webdav_if_evaluate(lists, "/other", state_of, nullptr)) << header << ": " << row.why;
        std::vector<std::string> want;
        // Without a path the expected list stays empty: the callback must not be called at all.
        // With one, it must be called exactly once.
        if (row.path) want.push_back(row.path);
        EXPECT_EQ(asked, want) << header << ": " << row.why;
    }
}

// Evaluation against a small world: /docs/a.txt has an entity tag and is
// covered by one lock, /docs/ has only an entity tag, everything else has
// neither (a path that does not exist).
TEST(WebdavIfEvaluate, ListsAgainstTheResourcesTheyName) {
    const std::string lt = "opaquelocktoken:5e0c4f60-7f4f-4b1e-9a1e-1a2b3c4d5e6f";
    auto state_of = [&](const std::string &path) {
        webdav_if_state st;
        if (path == "/docs/a.txt") {
            st.etag = "\"a-1\"";
            st.tokens = {lt};
        } else if (path == "/docs") {
            st.etag = "\"d-7\"";
        }
        // For any other path the state is empty, which is how a missing resource looks to the
        // evaluation.
        return st;
    };
    // path is the request's own resource, used for lists without a tag. submitted lists the tokens
    // the header is expected to prove knowledge of, which is a separate question from whether it
    // holds.
    struct Row {
        std::string header;
        const char *path;
        bool holds;
        std::vector<std::string> submitted;
        const char *why;
    } rows[] = {
        {"(<" + lt + ">)", "/docs/a.txt", true, {lt}, "the resource's token"},
        {"(<" + lt + ">)", "/docs/b.txt", false, {}, "the token does not cover the request's resource"},
        {"(<opaquelocktoken:gone>)", "/docs/b.txt", false, {}, "a token that exists nowhere"},
        {"(Not <opaquelocktoken:gone>)", "/docs/b.txt", true, {}, "negated, it holds and submits nothing"},
        {"(<DAV:no-lock>)", "/docs/b.txt", false, {}, "no resource has that state"},
        {"(Not <DAV:no-lock>)", "/docs/a.txt", true, {}, "always holds"},
        {"([\"a-1\"])", "/docs/a.txt", true, {}, "the current entity tag"},
        {"([W/\"a-1\"])", "/docs/a.txt", true, {}, "weak comparison"},
        {"([\"a-0\"])", "/docs/a.txt", false, {}, "a stale entity tag"},
        {"([\"a-1\"])", "/docs/b.txt", false, {}, "a missing resource has no entity tag"},
        {"(<" + lt + "> [\"a-0\"])", "/docs/a.txt", false, {}, "a list holds only when every condition does"},
        {"(<" + lt + "> [\"a-0\"]) (Not <DAV:no-lock>)", "/docs/a.txt", true, {}, "the token's list fails: not submitted"},
        {"(<opaquelocktoken:gone>) (<" + lt + ">)", "/docs/a.txt", true, {lt}, "the second list holds"},
        {"</docs/a.txt> (<" + lt + ">)", "/docs/b.txt", true, {lt}, "a tagged list is matched against its tag"},
        {"<http://h/docs/> ([\"d-7\"])", "/docs/a.txt", true, {}, "the folder's tag, spelled with its slash"},
        {"<urn:x:y> (Not <DAV:no-lock>)", "/docs/a.txt", true, {}, "a tag naming no path here: a resource without state"},
        {"<urn:x:y> (<" + lt + ">)", "/docs/a.txt", false, {}, "whose lock tokens are none"},
        {"</docs/b.txt> (<" + lt + ">) </docs/a.txt> (<" + lt + ">)", "/docs/b.txt", true, {lt},
         "one tagged list holds"},
    };
    // Conditions within a list must all hold, while one list that holds is enough for the header.
    // In (<lt> ["a-0"]) (Not <DAV:no-lock>) the stale entity tag defeats the first list and the
    // second holds, so the result is true with nothing submitted. A token counts as submitted only
    // from a list that holds, and a negated one does not count.
    for (const Row &row : rows) {
        std::vector<webdav_if_list> lists;
        ASSERT_EQ(webdav_if_parse(row.header.data(), row.header.size(), &lists), 0) << row.header;
        // Fresh for each row, so tokens reported for one header cannot satisfy the next.
        std::vector<std::string> submitted;
        EXPECT_EQ(webdav_if_evaluate(lists, row.path, state_of, &submitted), row.holds) << row.header << ": " << row.why;
        EXPECT_EQ(submitted, row.submitted) << row.header << ": " << row.why;
    }
}

} // namespace
