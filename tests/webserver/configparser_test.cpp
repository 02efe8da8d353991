// The configuration language: tokenizer errors, grammar errors, rule
// actions and the values they build.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/webserver/config_fixture.h"

namespace {

// Feeds small configuration texts to the reader and checks either a refusal, which is a return of
// -1 plus fragments of the collected messages, or an acceptance, which is a return of 0 plus the
// data left in the server. Where a test loops over texts, each text gets a fresh ConfigServer, so
// messages and settings of one case cannot satisfy the checks of the next. tokens_of works below
// the grammar and drives the tokenizer directly. Accepted texts are examined through the fixture's
// lookups, whose optional index selects a condition block, and through the arrays that hang off
// srv.
struct ErrorRow {
    const char *text;
    std::vector<const char *> messages; // each must appear in what the reading wrote
    const char *reason;
};

TEST(ConfigTokenizer, ErrorsAreReportedWithTheirMessage) {
    const ErrorRow rows[] = {
        {"x = \"abc\n", {"missing closing quote", "configfile parser failed at:"}, "text ends inside a string"},
        {"x = 1\ny", {"invalid character in variable name", "line: 2"}, "a name needs something after it"},
        {"x = @\n", {"invalid character in variable name"}, "no name character"},
        {"$HTTP[\"url\"] = \"/a\" {\n}\n", {"only =~ and == are allowed in the condition"}, "single = in condition"},
        {"$HTTP[\"url\"] !x \"/a\" {\n}\n", {"only !~ and != are allowed in the condition"}, "! without = or ~"},
        {"x = !1\n", {"unexpected exclamation-marks: !"}, "! outside a condition"},
        {"x = ( \"a\" = \"b\" )\n", {"use => for assignments in arrays"}, "= inside parentheses"},
        {"$HTTP1[\"url\"] == \"/\" {\n}\n", {"invalid character in condition"}, "digit inside a condition"},
    };
    for (const auto &row : rows) {
        ConfigServer cs;
        // EXPECT rather than ASSERT, so a wrong return value still lets the message checks run and
        // print what was written.
        EXPECT_EQ(cs.read_text(row.text), -1) << row.reason;
        for (const char *m : row.messages)
            EXPECT_NE(cs.messages.find(m), std::string::npos) << row.reason << ": " << cs.messages;
        // Demanded of every row on top of its own fragments: a tokenizer error has to say where it
        // happened as well as what it was.
        EXPECT_NE(cs.messages.find("source:"), std::string::npos) << row.reason;
    }
}

// Runs the tokenizer until it returns something other than 1 and joins each token as number,
// colon, text and one space. A return of 0 ends the stream quietly and a negative one leaves ERROR
// as the last word, so a failing text still yields a string that shows the tokens before the
// failure.
std::string tokens_of(const std::string &text) {
    server *srv = server_init();
    buffer *source = buffer_init_string("test");
    buffer *token = buffer_init();
    config_tokenizer_t t;
    // The length is passed explicitly, so a NUL byte inside the text reaches the tokenizer instead
    // of cutting the input short here.
    config_tokenizer_init(&t, source, text.data(), text.size());
    std::string out;
    int id = 0;
    int r;
    // The same id and token buffer go into each call, so both are copied into out before the next
    // round.
    while ((r = config_tokenizer(srv, &t, &id, token)) == 1)
        out += std::to_string(id) + ":" + text_of(token) + " ";
    if (r < 0)
        out += "ERROR";
    // Released by hand, so an early return added above would leak them. The result is unaffected,
    // because out holds its own copy of the token texts.
    buffer_free(token);
    buffer_free(source);
    server_free(srv);
    return out;
}

TEST(ConfigTokenizer, ProducesTheTokenStream) {
    using namespace std::string_literals;
    // The number depends on where a text stands as well as on its characters: b is 4 as a bare
    // name but 6 in quotes, and A is 17 after a dollar sign. The numbers are written out, so
    // renumbering the tokens means editing these rows.
    const struct {
        // A std::string and not a char pointer, because the last row carries a NUL byte. Its
        // literal has the s suffix and keeps all 10 characters; through a pointer the text would
        // end after the x.
        std::string text;
        // Every token is followed by a space, the last one included. In 6::80 the first colon is
        // the separator and the second belongs to the text :80.
        const char *tokens; // number:text of each token
        const char *reason;
    } rows[] = {
        {"a += \"x\" + b\n", "4:a 3:+= 6:x 5:+ 4:b 1:(EOL) ", "append and plus"},
        {"$HTTP[\"url\"] =~ \"^/\" {\n", "16:$ 17:HTTP 18:[ 6:url 19:] 21:=~ 6:^/ 13:{ 1:(EOL) ", "condition"},
        {"$SERVER[\"socket\"] == \":80\" {}\n", "16:$ 17:SERVER 18:[ 6:socket 19:] 20:== 6::80 13:{ 14:} 1:(EOL) ",
         "equality"},
        {"$A[\"b\"] != \"c\" $A[\"b\"] !~ \"c\"\n",
         "16:$ 17:A 18:[ 6:b 19:] 22:!= 6:c 16:$ 17:A 18:[ 6:b 19:] 23:!~ 6:c 1:(EOL) ", "negations"},
        {"( \"k\" => 10,\n \"v\", )\n", "8:( 6:k 11:=> 7:10 10:(COMMA) 6:v 10:(COMMA) 9:) 1:(EOL) ",
         "lists; line ends inside parentheses are no tokens"},
        {"include_shell \"c\"\n\n  # note\n\r\nelse global include x.y-z_1\n",
         "25:include_shell 6:c 1:(EOL) 15:else 12:global 24:include 4:x.y-z_1 1:(EOL) ",
         "keywords; one EOL for a run of line ends and comments"},
        {"a = \"x\0y\"\n"s, "4:a 2:= ERROR", "a NUL byte ends the text inside the string"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(tokens_of(row.text), row.tokens) << row.reason;
}

TEST(ConfigGrammar, SyntaxErrorsNameSourceLineAndLastToken) {
    const struct {
        const char *text;
        // The token at which the parser gave up, in the tokenizer's spelling, so a comma appears
        // as (COMMA). The unclosed block expects the phrase alone, since there the text ran out.
        const char *near;
        const char *line;
        const char *reason;
    } rows[] = {
        {"x = = 1\n", "near here: =", "line: 1", "assignment twice"},
        {"x = 1\n}\n", "near here: }", "line: 2", "closing brace without a block"},
        {"$HTTP[\"url\"] == \"/a\" {\n  x = 1\n", "parser failed somehow near here:", "line: 3", "unclosed block"},
        {"$HTTP[\"url\"] == \"/a\" { }\nx = 1 else $HTTP[\"url\"] == \"/b\" { }\n", "near here: else", "line: 2",
         "else after an assignment"},
        {"x = (,)\n", "near here: (COMMA)", "line: 1", "a list cannot start with a comma"},
        {"$HTTP[\"url\"] == \"/a\" { $HTTP[\"host\"] == \"h\" { x = 1 } }\n", "near here: }", "line: 1",
         "a condition block must end its line"},
    };
    for (const auto &row : rows) {
        ConfigServer cs;
        EXPECT_EQ(cs.read_text(row.text), -1) << row.reason;
        EXPECT_NE(cs.messages.find(row.near), std::string::npos) << row.reason << ": " << cs.messages;
        EXPECT_NE(cs.messages.find(row.line), std::string::npos) << row.reason << ": " << cs.messages;
        // No row lists the file, so its path is required here for each of them.
        EXPECT_NE(cs.messages.find(cs.dir.file("main.conf")), std::string::npos) << row.reason;
    }
}

TEST(ConfigGrammar, RuleActionsRefuseWithTheirMessage) {
    setenv("TARN_CONFIG_TEST_SET", "v", 1);
    // Removes a value inherited from the calling environment, which would otherwise make the row
    // for an unset variable succeed.
    unsetenv("TARN_CONFIG_TEST_UNSET");
    // Conditional 0 global in a message is the index and key of the outermost context. The pattern
    // row gives two fragments because the wording between them comes from the regex library;
    // offset 1 is the end of the one-character pattern. The last row loops because equal
    // conditions share one context, so the else branch would follow itself.
    const ErrorRow rows[] = {
        {"x = 1\nx = 2\n", {"Duplicate config variable in conditional 0 global: var.x"}, "same key twice"},
        {"env.HOME = \"/\"\n", {"Setting env variable is not supported in conditional 0 global: env.HOME"},
         "environment is read-only"},
        {"env.HOME += \"/\"\n", {"Appending env variable is not supported in conditional 0 global: env.HOME"},
         "environment is read-only"},
        {"x = y\n", {"Undefined config variable: var.y"}, "unknown variable"},
        {"x = env.TARN_CONFIG_TEST_UNSET\n", {"Undefined env variable: TARN_CONFIG_TEST_UNSET"}, "unset env"},
        {"x = (\"a\") + \"b\"\n", {"data type mismatch, cannot be merge"}, "list + string"},
        {"x = (\"k\" => 1, \"k\" => 2)\n", {"Duplicate array-key: k"}, "same list key twice"},
        {"$HTTP[\"url\"] == 5 {\n}\n", {"rvalue must be string"}, "a condition compares a text"},
        {"$HTTP[\"Host\"] == \"a\" {\n}\n", {"error comp_key HTTP[\"Host\"]"}, "field names are case-sensitive"},
        {"$HTTP[\"url\"] =~ \"(\" {\n}\n", {"parsing regex failed: ( -> ", "at offset 1"}, "bad pattern"},
        {"$HTTP[(\"url\")] == \"/\" {\n}\n", {"operand must be string"}, "a list as the field"},
        {"x = (\"a\")\ny = (x => 1)\n", {"operand must be string"}, "a list as a list key"},
        {"server.modules = \"mod_auth\"\n", {"server.modules must be an array"}, "modules must be a list"},
        {"$HTTP[\"url\"] == \"/a\" { }\nelse $HTTP[\"url\"] == \"/a\" { }\n",
         {"else-chain leads back to its own condition"}, "a chain that loops"},
    };
    for (const auto &row : rows) {
        ConfigServer cs;
        EXPECT_EQ(cs.read_text(row.text), -1) << row.reason;
        for (const char *m : row.messages)
            EXPECT_NE(cs.messages.find(m), std::string::npos) << row.reason << ": " << cs.messages;
    }
}

TEST(ConfigGrammar, MessagesWithoutALineEndAreWrittenWithout) {
    // These rule messages end where their text ends: the parser's report
    // follows on the same line.
    const struct {
        const char *text;
        const char *message;
    } rows[] = {
        {"$HTTP[\"url\"] == 5 {\n}\n", "rvalue must be string"},
        {"$HTTP[(\"url\")] == \"/\" {\n}\n", "operand must be string"},
        {"x = (\"a\")\ny = (x => 1)\n", "operand must be string"},
        {"$HTTP[\"Host\"] == \"a\" {\n}\n", "error comp_key HTTP[\"Host\"]"},
        {"server.modules = \"mod_auth\"\n", "server.modules must be an array"},
    };
    for (const auto &row : rows) {
        ConfigServer cs;
        EXPECT_EQ(cs.read_text(row.text), -1) << row.message;
        // The first occurrence is the one examined, so a message must not appear earlier in
        // another form within the same output.
        size_t at = cs.messages.find(row.message);
        // Must stop the test here: compare throws std::out_of_range when it is given npos as its
        // start.
        ASSERT_NE(at, std::string::npos) << cs.messages;
        // Compares one character more than the message. For "rvalue must be string" that is 22
        // characters, the 21 of the text and whatever follows; equality would mean a line end
        // follows directly. A message at the very end of the output also counts as unequal.
        EXPECT_NE(cs.messages.compare(at, strlen(row.message) + 1, std::string(row.message) + "\n"), 0)
            << row.message << ": " << cs.messages;
    }
}

TEST(ConfigGrammar, DeepNestingIsRejectedWithAMessage) {
    // Opening and closing signs are balanced in both texts, so the depth is what gets them refused
    // and not a missing bracket.
    std::string lists = "x = ";
    for (int i = 0; i < 60; i++)
        lists += "(";
    for (int i = 0; i < 60; i++)
        lists += ")";
    std::string blocks;
    for (int i = 0; i < 60; i++)
        blocks += "global {\n";
    for (int i = 0; i < 60; i++)
        blocks += "}\n";
    // The list text still needs its line end here, while the block text already ends with one.
    for (const std::string &text : {lists + "\n", blocks}) {
        ConfigServer cs;
        EXPECT_EQ(cs.read_text(text), -1);
        EXPECT_NE(cs.messages.find("nests too deeply"), std::string::npos) << cs.messages;
    }
    // Counterpart to the refusals: six nested lists and two nested blocks must pass. Without it, a
    // parser that refused any nesting would satisfy the loop above.
    ConfigServer shallow;
    EXPECT_EQ(shallow.read_text("x = ((((((\"a\"))))))\nglobal {\nglobal {\ny = 1\n}\n}\n"), 0) << shallow.messages;
}

TEST(ConfigValues, ExpressionsVariablesAndEnvironment) {
    // Set before the reading, because env. names are resolved while the text is parsed.
    setenv("TARN_CONFIG_TEST_SET", "from-env", 1);
    ConfigServer cs;
    // A plus adds two integers but joins texts as soon as one side is a string: 1 + 2 gives 3,
    // while "a" + 1 gives a1 and 1 + "a" gives 1a. The first += on s finds no earlier value and
    // acts as an assignment; the second appends to it.
    ASSERT_EQ(cs.read_text("x = 1\n"
                           "y = x + 2\n"
                           "a = \"a\" + x\n"
                           "b = 1 + \"a\"\n"
                           "c = \"dir\" + \"/\" + \"file\"\n"
                           "e = env.TARN_CONFIG_TEST_SET\n"
                           "s += \"first\"\n"
                           "s += \"-second\"\n"
                           "w = 2147483647 + 1\n"
                           "dotted.key = 7\n"
                           "copied = dotted.key\n"),
              0)
        << cs.messages;
    // A name without a dot is stored with the prefix var., so y in the text is looked up as var.y.
    EXPECT_EQ(cs.int_value("var.y"), 3);
    EXPECT_EQ(cs.string_value("var.a"), "a1");
    EXPECT_EQ(cs.string_value("var.b"), "1a");
    EXPECT_EQ(cs.string_value("var.c"), "dir/file");
    EXPECT_EQ(cs.string_value("var.e"), "from-env");
    EXPECT_EQ(cs.string_value("var.s"), "first-second");
    // The expected value is -2147483648, written as a difference because 2147483648 does not fit
    // an int and the plain literal would have a wider type.
    EXPECT_EQ(cs.int_value("var.w"), -2147483647 - 1) << "integer sums wrap";
    EXPECT_EQ(cs.int_value("var.copied"), 7) << "a dotted name is a setting, read as it is";
    // The reader runs inside the test process, so both sides name the same process.
    EXPECT_EQ(cs.int_value("var.PID"), (int)getpid());
    char cwd[1100];
    // getcwd returns null when the path does not fit the buffer; stopping here keeps the next line
    // from reading an unfilled array.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(cs.string_value("var.CWD"), cwd);
}

TEST(ConfigValues, StringsKeepBackslashesAndLineEnds) {
    ConfigServer cs;
    // Two layers of escaping apply. After the C++ compiler the first value reads q\"uote, and the
    // configuration language turns backslash and quote into a bare quote. Other backslashes stay,
    // so the \n in b remains a backslash and the letter n, whereas c holds a real line end between
    // its quotes.
    ASSERT_EQ(cs.read_text("a = \"q\\\"uote\"\n"
                           "b = \"back\\slash\\n\"\n"
                           "c = \"two\nlines\"\n"
                           "d = \"\"\n"),
              0)
        << cs.messages;
    EXPECT_EQ(cs.string_value("var.a"), "q\"uote");
    EXPECT_EQ(cs.string_value("var.b"), "back\\slash\\n");
    EXPECT_EQ(cs.string_value("var.c"), "two\nlines");
    EXPECT_EQ(cs.string_value("var.d"), "");
}

TEST(ConfigValues, ListsNumberUnkeyedElementsAndJoin) {
    ConfigServer cs;
    // In k the element "2" gets key 0 although it stands second, because the keyed element before
    // it does not advance the counter. In m the joined list ( "c" ) brings its own key 0, which
    // becomes 2 behind the keys 0 and 1 of l.
    ASSERT_EQ(cs.read_text("l = ( \"a\", \"b\", )\n"
                           "k = ( \"x\" => \"1\", \"2\" )\n"
                           "m = l + ( \"c\" )\n"
                           "n = ( \"p\",, \"q\" )\n"
                           "e = ()\n"
                           "v = \"val\"\n"
                           "u = ( v, v )\n"
                           "nested = ( \"/dav/\" => ( \"method\" => \"basic\", \"realm\" => \"dav\" ) )\n"),
              0)
        << cs.messages;

    const struct {
        const char *key;
        std::vector<std::pair<std::string, std::string>> elements; // key, value in insertion order
        const char *reason;
    } rows[] = {
        {"var.l", {{"0", "a"}, {"1", "b"}}, "trailing comma is allowed"},
        {"var.k", {{"x", "1"}, {"0", "2"}}, "generated keys count only unkeyed elements"},
        {"var.m", {{"0", "a"}, {"1", "b"}, {"2", "c"}}, "joined lists renumber"},
        {"var.n", {{"0", "p"}, {"1", "q"}}, "empty element between commas"},
        {"var.e", {}, "empty list"},
        {"var.u", {{"0", "val"}, {"1", "val"}}, "variables in a list lose their own key"},
    };
    for (const auto &row : rows) {
        data_value *du = cs.value(row.key);
        // The type is established before the static_cast below, which checks nothing itself.
        ASSERT_TRUE(du != nullptr && du->type == TYPE_ARRAY) << row.reason;
        const array *a = static_cast<data_array *>(du)->value;
        // Has to stop on a mismatch: the loop runs to a->used and indexes the expected elements
        // with the same i.
        ASSERT_EQ(a->used, row.elements.size()) << row.reason;
        for (size_t i = 0; i < a->used; i++) {
            // Comparing by position checks the insertion order along with the keys.
            EXPECT_EQ(text_of(a->data[i]->key), row.elements[i].first) << row.reason;
            ASSERT_EQ(a->data[i]->type, TYPE_STRING) << row.reason;
            EXPECT_EQ(text_of(static_cast<data_string *>(a->data[i])->value), row.elements[i].second) << row.reason;
        }
    }
    // Walks down one level at a time, with each pointer and type asserted before it is cast for
    // the next step. The outer key /dav/ is kept as written, slashes included.
    data_value *nested = cs.value("var.nested");
    ASSERT_TRUE(nested != nullptr && nested->type == TYPE_ARRAY);
    data_value *inner = array_get_element(static_cast<data_array *>(nested)->value, "/dav/");
    ASSERT_TRUE(inner != nullptr && inner->type == TYPE_ARRAY);
    data_value *realm = array_get_element(static_cast<data_array *>(inner)->value, "realm");
    ASSERT_TRUE(realm != nullptr && realm->type == TYPE_STRING);
    EXPECT_EQ(text_of(static_cast<data_string *>(realm)->value), "dav");
}

TEST(ConfigTokenizer, LayoutCommentsAndLineEndsProduceNothing) {
    ConfigServer cs;
    ASSERT_EQ(cs.read_text("# leading comment\r\n"
                           "\r\n"
                           "a = 1, # a comma outside parentheses is ignored\r\n"
                           "b = ( \"x\",\r\n"
                           "      \"y\" ) # a list across lines\r\n"
                           "\t c = 3 d = 4\r\n"
                           "e = 5"
                           "\n"),
              0)
        << cs.messages;
    EXPECT_EQ(cs.int_value("var.a"), 1);
    // c and d share a line: an assignment is complete after its value, so another may follow with
    // just a space between them.
    EXPECT_EQ(cs.int_value("var.c"), 3);
    EXPECT_EQ(cs.int_value("var.d"), 4);
    EXPECT_EQ(cs.int_value("var.e"), 5);
    data_value *b = cs.value("var.b");
    ASSERT_TRUE(b != nullptr && b->type == TYPE_ARRAY);
    // The line end and the indentation between "x" and "y" add no element.
    EXPECT_EQ(static_cast<data_array *>(b)->value->used, 2u);
}

TEST(ConfigTokenizer, LinesAreCountedAcrossLineEndStyles) {
    // CR LF and a lone CR count as one line end each; the error sits on line 5.
    ConfigServer cs;
    EXPECT_EQ(cs.read_text("a = 1\r\nb = 2\rc = 3\n\nd = !\n"), -1);
    EXPECT_NE(cs.messages.find("line: 5"), std::string::npos) << cs.messages;
}

TEST(ConfigGrammar, NestedBlocksElseChainsAndSharedContexts) {
    ConfigServer cs;
    ASSERT_EQ(cs.read_text("v = \"global\"\n"
                           "$HTTP[\"host\"] == \"a\" {\n"
                           "  $HTTP[\"url\"] =~ \"^/x\" {\n"
                           "    inner = v + \"-inner\"\n"
                           "  }\n"
                           "}\n"
                           "else $HTTP[\"host\"] == \"b\" { b = 1 } else $HTTP[\"host\"] =~ \"c\" {\n"
                           "  c = 1\n"
                           "}\n"
                           "\n"
                           "# a comment between the brace and else\n"
                           "else $HTTP[\"host\"] != \"d\" {\n"
                           "}\n"
                           "$HTTP[\"url\"] == \"/shared\" { s1 = 1 }\n"
                           "$HTTP[\"url\"] == \"/shared\" { s2 = 2 }\n"),
              0)
        << cs.messages;

    const struct {
        // Grows with the nesting: the key of the enclosing context, a slash, then the condition
        // stripped of its brackets and quotes.
        const char *key;
        const char *cond_key;
        cond_kind kind;
        cond_op op;
        // Index of the enclosing context, with -1 standing for a null pointer, as in prev below.
        int parent;
        // Index of the branch this one is the else of. For host b it is 1 and not 2, because 2 is
        // the block nested inside host a and not part of the chain.
        int prev;
    } rows[] = {
        {"global", "", COND_UNSET, COND_OP_UNSET, -1, -1},
        {"global/HTTPhost==a", "HTTP[\"host\"]", COND_HTTP_HOST, COND_OP_EQ, 0, -1},
        {"global/HTTPhost==a/HTTPurl=~^/x", "HTTP[\"url\"]", COND_HTTP_URL, COND_OP_MATCH, 1, -1},
        {"global/HTTPhost==b", "HTTP[\"host\"]", COND_HTTP_HOST, COND_OP_EQ, 0, 1},
        {"global/HTTPhost=~c", "HTTP[\"host\"]", COND_HTTP_HOST, COND_OP_MATCH, 0, 3},
        {"global/HTTPhost!=d", "HTTP[\"host\"]", COND_HTTP_HOST, COND_OP_NE, 0, 4},
        {"global/HTTPurl==/shared", "HTTP[\"url\"]", COND_HTTP_URL, COND_OP_EQ, 0, -1},
    };
    // The text opens seven condition blocks, and with the global context that would make eight;
    // the two /shared blocks fall together, leaving seven. A mismatch stops the test before the
    // loop asks for contexts by index.
    ASSERT_EQ(cs.srv->config_context->used, std::size(rows)) << "identical conditions share one context";
    for (size_t i = 0; i < std::size(rows); i++) {
        data_config *dc = cs.context(i);
        EXPECT_EQ(text_of(dc->key), rows[i].key);
        // A context's own index must equal its place in the list, since the parent and prev checks
        // below identify contexts by it.
        EXPECT_EQ(dc->context_ndx, (int)i);
        EXPECT_EQ(text_of(dc->cond_key), rows[i].cond_key);
        EXPECT_EQ(dc->kind, rows[i].kind);
        EXPECT_EQ(dc->op, rows[i].op);
        EXPECT_EQ(dc->parent ? dc->parent->context_ndx : -1, rows[i].parent) << rows[i].key;
        EXPECT_EQ(dc->prev ? dc->prev->context_ndx : -1, rows[i].prev) << rows[i].key;
        // The chain is linked both ways, so the predecessor has to point back at this context.
        if (rows[i].prev >= 0) {
            EXPECT_EQ(cs.context(rows[i].prev)->next, dc);
        }
    }
    // inner lives in context 2 while v was set in context 0, so the lookup had to climb two levels
    // through host a.
    EXPECT_EQ(cs.string_value("var.inner", 2), "global-inner") << "variables are found in enclosing blocks";
    EXPECT_EQ(cs.int_value("var.s1", 6), 1);
    EXPECT_EQ(cs.int_value("var.s2", 6), 2);
    // The children are contexts 1, 3, 4, 5 and 6: else branches count as siblings of the first
    // condition, not as its children.
    EXPECT_EQ(cs.context(0)->children->used, 5u);
    EXPECT_EQ(cs.context(1)->children->used, 1u);
}

// Context keys are found without regard to case, and that order is not
// transitive ('^' sorts between 'B' and 'b'): a key one list misses may still
// be found in the other. Every condition below must end up as a context of its
// own that both lists hold, and later lines must read only live contexts.
TEST(ConfigGrammar, ConditionsWhoseKeysDifferOnlyInCaseStayApart) {
    const struct {
        const char *text;
        std::vector<const char *> patterns; // of the contexts after "global", in order
        const char *reason;
    } rows[] = {
        {"$HTTP[\"url\"]==\"/^\"{}\n$HTTP[\"url\"]==\"/b\"{}else$HTTP[\"url\"]==\"/B\"{}",
         {"/^", "/b", "/B"}, "an else branch whose key the child list finds but the context list misses"},
        {"$HTTP[\"url\"]==\"/^\"{}\n$HTTP[\"url\"]==\"/b\"{}\n$HTTP[\"url\"]==\"/B\"{ x = 1 }\ny = 2\n",
         {"/^", "/b", "/B"}, "a block with settings after the colliding condition"},
        {"$HTTP[\"url\"]==\"/a\"{}\n$HTTP[\"url\"]==\"/A\"{ x = 1 }\n", {"/a", "/A"},
         "plain case difference"},
    };
    for (const auto &row : rows) {
        ConfigServer cs;
        ASSERT_EQ(cs.read_text(row.text), 0) << row.reason << ": " << cs.messages;
        // One more than the patterns, for the global context at index 0.
        ASSERT_EQ(cs.srv->config_context->used, row.patterns.size() + 1) << row.reason;
        for (size_t i = 0; i < row.patterns.size(); i++) {
            data_config *dc = cs.context(i + 1);
            // The pattern must keep its own case: if /B had been merged into /b, the texts would
            // differ here or the count above would be short.
            EXPECT_EQ(text_of(dc->pattern), row.patterns[i]) << row.reason;
            EXPECT_EQ(dc->context_ndx, (int)(i + 1)) << row.reason;
        }
        // The second of the two lists: the global context's children must hold each condition too,
        // not just srv->config_context.
        EXPECT_EQ(cs.context(0)->children->used, row.patterns.size()) << row.reason;
    }
    // The same text cut off after the last condition: refused as a syntax
    // error, having read nothing freed on the way.
    ConfigServer cut;
    EXPECT_EQ(cut.read_text("$HTTP[\"url\"]==\"/^\"{}\n$HTTP[\"url\"]==\"/b\"{}else$HTTP[\"url\"]==\"/B\""), -1);
    EXPECT_NE(cut.messages.find("parser failed somehow near here: /B"), std::string::npos) << cut.messages;
}

TEST(ConfigGrammar, SharedContextStillRefusesDuplicateKeys) {
    ConfigServer cs;
    // The second block reopens context 1 instead of starting an empty one, so x is already
    // present. Different names in two such blocks, like s1 and s2 earlier, do not collide.
    EXPECT_EQ(cs.read_text("$HTTP[\"url\"] == \"/a\" { x = 1 }\n$HTTP[\"url\"] == \"/a\" { x = 2 }\n"), -1);
    EXPECT_NE(cs.messages.find("Duplicate config variable in conditional 1 global/HTTPurl==/a: var.x"),
              std::string::npos)
        << cs.messages;
}

TEST(ConfigGrammar, AppendInABlockCopiesTheEnclosingValue) {
    ConfigServer cs;
    // Inside the block, list += finds no value of its own, takes the enclosing one and stores the
    // joined result in context 1. fresh exists nowhere before, so its += simply creates it there.
    ASSERT_EQ(cs.read_text("server.modules = ( \"mod_auth\" )\n"
                           "list = ( \"a\" )\n"
                           "$HTTP[\"url\"] == \"/x\" {\n"
                           "  list += ( \"b\" )\n"
                           "  fresh += \"new\"\n"
                           "}\n"
                           "global {\n"
                           "  g = 1\n"
                           "}\n"),
              0)
        << cs.messages;
    const array *outer = static_cast<data_array *>(cs.value("var.list", 0))->value;
    const array *inner = static_cast<data_array *>(cs.value("var.list", 1))->value;
    // Appending in place would make this 2 and change the setting for requests outside the block
    // as well.
    EXPECT_EQ(outer->used, 1u) << "the global value is left alone";
    EXPECT_EQ(inner->used, 2u) << "the block gets the merged copy";
    EXPECT_EQ(cs.string_value("var.fresh", 1), "new");
    // A global block opens no context of its own; its settings land at index 0.
    EXPECT_EQ(cs.int_value("var.g", 0), 1) << "global blocks assign into the global context";
}

TEST(ConfigRead, ModuleListIsNormalised) {
    const struct {
        const char *text;
        // Compared by position, so the order matters: mod_indexfile comes first, the configured
        // modules keep their sequence, and mod_dirlisting and mod_staticfile close the list. Two
        // configured modules therefore give five entries.
        std::vector<std::string> modules;
        const char *reason;
    } rows[] = {
        {"", {"mod_indexfile", "mod_dirlisting", "mod_staticfile"}, "absent list"},
        {"server.modules = ( \"mod_auth\", \"mod_webdav\" )\n",
         {"mod_indexfile", "mod_auth", "mod_webdav", "mod_dirlisting", "mod_staticfile"},
         "the three are added around the given ones"},
    };
    for (const auto &row : rows) {
        ConfigServer cs;
        ASSERT_EQ(cs.read_text(row.text), 0) << row.reason << cs.messages;
        data_value *du = array_get_element(cs.srv->config, "server.modules");
        ASSERT_TRUE(du != nullptr && du->type == TYPE_ARRAY) << row.reason;
        const array *a = static_cast<data_array *>(du)->value;
        // Stops on a wrong count, as the loop below indexes the expected names by the position in
        // the actual list.
        ASSERT_EQ(a->used, row.modules.size()) << row.reason;
        for (size_t i = 0; i < a->used; i++)
            EXPECT_EQ(text_of(static_cast<data_string *>(a->data[i])->value), row.modules[i]) << row.reason;
        // The list exists twice after a reading, as a configuration value and in srvconf; the
        // second copy has to have the added modules as well.
        EXPECT_EQ(cs.srv->srvconf.modules->used, row.modules.size()) << "converted into srvconf";
    }
}

} // namespace
