// Reading configuration files: includes, command output, the core key table
// with its type checks, and the start-up defaults.

#include <gtest/gtest.h>

#include <csignal>

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/webserver/config_fixture.h"

namespace {

// Gives an empty string when getcwd fails, for instance because the path does not fit the buffer.
std::string current_dir() {
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof(cwd)) ? cwd : "";
}

TEST(ConfigInclude, FilesResolveAgainstTheMainFilesDirectory) {
    ConfigServer cs;
    // The directory has to exist before first.conf can be written into it.
    mkdir(cs.dir.file("sub").c_str(), 0755);
    cs.dir.write("other.conf", "from_other = 1\n");
    // leaf.conf is named without a directory although the including file lies in sub. No
    // sub/leaf.conf is written, so resolving against the including file would fail to open it.
    cs.dir.write("sub/first.conf", "from_sub = 1\ninclude \"leaf.conf\"\n");
    cs.dir.write("leaf.conf", "from_leaf = 1\n");
    cs.dir.write("abs.conf", "from_abs = 1\n");
    cs.dir.write("empty.conf", "");
    cs.dir.write("block.conf", "in_block = 1\n");
    // "/abs.conf" is not taken as a path from the file system's root, and the empty file checks
    // that an include may add nothing. The last include stands inside a block, so its setting
    // belongs to context 1.
    ASSERT_EQ(cs.read_text("include \"other.conf\"\n"
                           "include \"sub/first.conf\"\n"
                           "include \"/abs.conf\"\n"
                           "include \"empty.conf\"\n"
                           "$HTTP[\"url\"] == \"/b\" {\n"
                           "  include \"block.conf\"\n"
                           "}\n"),
              0)
        << cs.messages;
    // A bare name in a configuration is stored as a variable, so from_other is found under
    // "var.from_other".
    EXPECT_EQ(cs.int_value("var.from_other"), 1);
    EXPECT_EQ(cs.int_value("var.from_sub"), 1);
    EXPECT_EQ(cs.int_value("var.from_leaf"), 1) << "an include inside an included file uses the main directory";
    EXPECT_EQ(cs.int_value("var.from_abs"), 1) << "a leading slash is appended to the directory";
    EXPECT_EQ(cs.int_value("var.in_block", 1), 1) << "the included text continues the enclosing block";
    // Looks in the global context this time, to show that the included setting did not leak out of
    // its block.
    EXPECT_EQ(cs.value("var.in_block", 0), nullptr);
}

TEST(ConfigInclude, FailuresEndTheReading) {
    // A null included text means that inc.conf is not written. The second row leaves a block open
    // at the end of the included file, which the main file may not close; the third would go on
    // without end if nesting had no limit.
    const struct {
        const char *main;
        const char *included;
        const char *message;
        const char *reason;
    } rows[] = {
        {"include \"missing.conf\"\n", nullptr, "opening configfile ", "missing file"},
        {"include \"inc.conf\"\n", "$HTTP[\"url\"] == \"/\" {\n", "parser failed somehow near here:",
         "an included text must be complete by itself"},
        {"include \"inc.conf\"\n", "include \"inc.conf\"\n", "includes nest too deeply", "a file including itself"},
    };
    // Each row has its own server and directory, so an inc.conf from one row is not found by
    // another.
    for (const auto &row : rows) {
        ConfigServer cs;
        if (row.included != nullptr)
            cs.dir.write("inc.conf", row.included);
        EXPECT_EQ(cs.read_text(row.main), -1) << row.reason;
        EXPECT_NE(cs.messages.find(row.message), std::string::npos) << row.reason << ": " << cs.messages;
    }
}

TEST(ConfigRead, EmptyFileIsValidMissingFileIsNot) {
    ConfigServer empty;
    EXPECT_EQ(empty.read_text(""), 0);
    // The one context is the global one, which exists even when nothing was read.
    EXPECT_EQ(empty.srv->config_context->used, 1u);

    ConfigServer missing;
    // read_file takes a name and creates nothing, so this file is really missing.
    EXPECT_EQ(missing.read_file("nope.conf"), -1);
    EXPECT_NE(missing.messages.find("opening configfile "), std::string::npos);
    EXPECT_NE(missing.messages.find("nope.conf"), std::string::npos);
}

TEST(ConfigIncludeShell, CommandOutputIsParsedInTheEnclosingBlock) {
    ConfigServer cs;
    // The name is given to cat without a path, so the command finds it only when run in the
    // directory of the main file.
    cs.dir.write("part.conf", "from_file = \"part\"\n");
    // Kept for the comparison at the end: the command has to run elsewhere without moving the
    // server process itself.
    std::string before = current_dir();
    // printf writes no newline, so the output's last line has to parse without one, and "true"
    // shows that a command may print nothing. The command inside the block adds to that block, as
    // an included file does.
    ASSERT_EQ(cs.read_text("include_shell \"echo 'x = 1'\"\n"
                           "$HTTP[\"url\"] == \"/s\" {\n"
                           "  include_shell \"printf 'y = 2'\"\n"
                           "}\n"
                           "include_shell \"cat part.conf\"\n"
                           "include_shell \"true\"\n"),
              0)
        << cs.messages;
    EXPECT_EQ(cs.int_value("var.x"), 1);
    EXPECT_EQ(cs.int_value("var.y", 1), 2);
    EXPECT_EQ(cs.string_value("var.from_file"), "part") << "the command runs in the main file's directory";
    EXPECT_EQ(current_dir(), before) << "the process keeps its working directory";
}

TEST(ConfigIncludeShell, NoisyStandardErrorDoesNotStallTheRead) {
    // Far more than a pipe holds, written before any output.
    ConfigServer cs;
    // Each echo writes 40 digits and a newline, so 3000 rounds make 123000 bytes, more than a
    // usual 64 KiB pipe takes. A reader waiting on standard output alone would leave the command
    // blocked on standard error, and neither side would go on.
    ASSERT_EQ(cs.read_text("include_shell \"i=0; while [ $i -lt 3000 ]; do "
                           "echo 0123456789012345678901234567890123456789 >&2; i=$((i+1)); done; "
                           "echo 'z = 3'\"\n"),
              0)
        << cs.messages.substr(0, 500);
    // Arrives although the noise came first, so the assignment was read from standard output and
    // the error text stayed out of the parser.
    EXPECT_EQ(cs.int_value("var.z"), 3);
}

TEST(ConfigIncludeShell, HostThatIgnoresChildSignalsStillGetsTheOutput) {
    struct sigaction ignore {}, old {};
    // With SIGCHLD ignored the system discards finished children by itself, and waiting for one
    // fails with ECHILD. The exit status is then not to be had, but the output is still complete.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    ConfigServer cs;
    // The result is stored and checked after the old handler is back. A fatal assertion here would
    // leave the test early with the signal still ignored for later tests.
    int rc = cs.read_text("include_shell \"echo 'x = 1'\"\n");
    ASSERT_EQ(sigaction(SIGCHLD, &old, nullptr), 0);
    EXPECT_EQ(rc, 0) << cs.messages;
    EXPECT_EQ(cs.int_value("var.x"), 1);
}

TEST(ConfigIncludeShell, FailingCommandsFailTheRead) {
    // The first command prints valid text and still fails the read, since its exit status counts
    // too. 127 is what the shell returns for a command it cannot find. The third command succeeds,
    // and its output is what fails.
    const struct {
        const char *text;
        const char *message;
        const char *reason;
    } rows[] = {
        {"include_shell \"echo 'x = 1'; exit 3\"\n", "failed with exit status 3", "non-zero exit"},
        {"include_shell \"tarn-no-such-command-here\"\n", "failed with exit status 127", "command not found"},
        {"include_shell \"echo 'x = '\"\n", "parser failed somehow near here:", "output that does not parse"},
    };
    for (const auto &row : rows) {
        ConfigServer cs;
        EXPECT_EQ(cs.read_text(row.text), -1) << row.reason;
        EXPECT_NE(cs.messages.find(row.message), std::string::npos) << row.reason << ": " << cs.messages;
    }
}

TEST(ConfigKeys, WrongTypesAreRefusedWithTheirMessage) {
    // These texts are all well formed, so the failure comes from the type checks that follow
    // parsing. Matching is by part of the message, which leaves room for text around it.
    const struct {
        const char *text;
        const char *message;
        const char *reason;
    } rows[] = {
        {"server.port = \"80\"\n", "got a string but expected a short: server.port 80", "short from a string"},
        {"server.port = ( 80 )\n", "unexpected type for key: server.port 3 expected a integer, range 0 ... 65535",
         "short from a list"},
        {"server.follow-symlink = \"Enable\"\n",
         "ERROR: unexpected value for key: server.follow-symlink Enable (enable|disable)", "case matters"},
        {"server.follow-symlink = 1\n", "ERROR: unexpected type for key: server.follow-symlink (string)",
         "boolean from an integer"},
        {"server.document-root = 5\n", "server.document-root should have been a string like ... = \"...\"",
         "string from an integer"},
        {"mimetype.assign = \".html\"\n",
         "mimetype.assign should have been a array of strings like ... = ( \"...\" )", "list from a string"},
        {"mimetype.assign = ( \".html\" => 1 )\n",
         "the key of an array can only be a string or a integer, variable: mimetype.assign type: 4",
         "list of integers"},
        {"server.stat-cache-engine = \"fast\"\n",
         "server.stat-cache-engine can be one of \"disable\", \"simple\", but not: fast", "unknown engine"},
        {"$HTTP[\"url\"] == \"/a\" {\n  server.max-read-idle = \"10\"\n}\n", "got a string but expected a short:",
         "blocks are converted too"},
    };
    for (const auto &row : rows) {
        ConfigServer cs;
        // A wrong type is not skipped or replaced by the default: it fails the whole read.
        EXPECT_EQ(cs.read_text(row.text), -1) << row.reason;
        EXPECT_NE(cs.messages.find(row.message), std::string::npos) << row.reason << ": " << cs.messages;
    }
}

TEST(ConfigKeys, ValuesAreConvertedIntoSettings) {
    ConfigServer cs;
    ASSERT_EQ(cs.read_text("server.port = 70000\n"
                           "server.follow-symlink = \"disable\"\n"
                           "server.range-requests = \"enable\"\n"
                           "server.tag = \"twk\"\n"
                           "server.upload-dirs = ( \"/tmp/a\", \"/tmp/b\" )\n"
                           "mimetype.assign = ( \".html\" => \"text/html\", \".htm\" => \"text/html\" )\n"
                           "server.stat-cache-engine = \"disable\"\n"
                           "$HTTP[\"url\"] == \"/big\" { server.max-request-size = 100 }\n"),
              0)
        << cs.messages;
    // 70000 - 65536 = 4464. An integer that is too large for the port is cut down and not refused,
    // unlike a value of the wrong type.
    EXPECT_EQ(cs.srv->srvconf.port, 4464) << "the low 16 bits of 70000";
    // Index 0 holds the settings of the global context; each block has an entry of its own at its
    // context index.
    const context_config *s = cs.srv->config_storage[0];
    EXPECT_EQ(s->follow_symlink, 0);
    EXPECT_EQ(s->range_requests, 1);
    EXPECT_EQ(text_of(s->server_tag), "twk");
    EXPECT_EQ(s->max_keep_alive_requests, 16) << "defaults stay where nothing was set";
    EXPECT_EQ(s->max_write_idle, 360);
    ASSERT_EQ(s->mimetypes->used, 2u);
    // The array is read by position here, so this checks the order in which entries were added,
    // not a sorted one.
    EXPECT_EQ(text_of(s->mimetypes->data[0]->key), ".html") << "suffixes keep their written order";
    EXPECT_EQ(text_of(s->mimetypes->data[1]->key), ".htm");
    EXPECT_EQ(cs.srv->srvconf.upload_tempdirs->used, 2u);
    EXPECT_EQ(cs.srv->srvconf.stat_cache_engine, STAT_CACHE_ENGINE_NONE);
    // srvconf exists once for the server, so the value set for "/big" applies to requests for
    // other URLs as well.
    EXPECT_EQ(cs.srv->srvconf.max_request_size, 100) << "a server-wide key set in a block is server-wide";
    // Keys named in a table are noted here as they are looked up.
    EXPECT_NE(array_get_element(cs.srv->config_touched, "server.port"), nullptr);
}

TEST(ConfigKeys, DeprecatedKeysAreReportedAndFlagged) {
    ConfigServer cs;
    // A deprecated key does not fail the read. The message and the flag below are the only signs,
    // and it is left to the caller to act on the flag.
    ASSERT_EQ(cs.read_text("server.docroot = \"/x\"\n"), 0);
    EXPECT_NE(cs.messages.find("ERROR: found deprecated key: server.docroot - use server.document-root instead"),
              std::string::npos)
        << cs.messages;
    EXPECT_EQ(cs.srv->config_deprecated, 1);
}

TEST(ConfigKeys, UnknownKeysAreWarnedAboutButVariablesAreNot) {
    ConfigServer cs;
    // One key of each sort: a core key, a variable, a key that belongs to a module, and a misspelt
    // one inside a block.
    ASSERT_EQ(cs.read_text("server.port = 8080\n"
                           "mine = 1\n"
                           "webdav.activate = \"enable\"\n"
                           "$HTTP[\"url\"] == \"/a\" { tarn.typo = 1 }\n"),
              0)
        << cs.messages;
    // A module's table asks for its own keys.
    unsigned short activate = 0;
    // Pairs a key with the variable that receives its value and with its type. The row with null
    // names ends the table and must stay last.
    const config_key_entry module_keys[] = {
        {"webdav.activate", &activate, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
        {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
    };
    // Has to run before the unknown keys are counted, otherwise webdav.activate would still look
    // like a key nobody asked for.
    ASSERT_EQ(config_insert_values_global(cs.srv, cs.context(0)->value, module_keys), 0);
    EXPECT_EQ(activate, 1);

    testing::internal::CaptureStderr();
    // The single hit is tarn.typo, which sits in a block, so the search goes beyond the global
    // context.
    int unknown = config_log_unknown_keys(cs.srv);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(unknown, 1);
    EXPECT_NE(log.find("WARNING: unknown config-key: tarn.typo (ignored)"), std::string::npos) << log;
    EXPECT_EQ(log.find("var.mine"), std::string::npos);
    EXPECT_EQ(log.find("webdav.activate"), std::string::npos);
}

// Runs both stages of a start, reading the text and then filling in and checking the defaults, and
// keeps the output of the stage that decided the result.
struct DefaultsServer : ConfigServer {
    int defaults(const std::string &text) {
        // -2 keeps a text that could not be read apart from the -1 of a failed check. A test
        // expecting -1 therefore cannot pass by way of a parse error.
        if (read_text(text) != 0)
            return -2;
        testing::internal::CaptureStderr();
        int r = config_set_defaults(srv);
        // Replaces the messages of the reading stage, so the tests search only what
        // config_set_defaults wrote.
        messages = testing::internal::GetCapturedStderr();
        return r;
    }
};

TEST(ConfigDefaults, OnlyADocumentRootGivesTheStandardServer) {
    DefaultsServer ds;
    // The path is checked for existence, so the directory has to be there before the defaults are
    // set.
    mkdir(ds.dir.file("docroot").c_str(), 0755);
    ASSERT_EQ(ds.defaults("server.document-root = \"" + ds.dir.file("docroot") + "\"\n"), 0) << ds.messages;
    // The text sets no port, event handler or cache engine; these three values are filled in at
    // start-up.
    EXPECT_EQ(ds.srv->srvconf.port, 80);
    EXPECT_EQ(ds.srv->event_handler, 2) << "poll";
    EXPECT_EQ(ds.srv->srvconf.stat_cache_engine, STAT_CACHE_ENGINE_SIMPLE);
}

TEST(ConfigDefaults, StartUpChecksFailWithTheirMessage) {
    // A null message marks a row that must pass. The last two rows belong together: giving
    // ssl.pemfile gets past the first check, and the start then fails because this build has no
    // ssl support. A build with it would need another expectation.
    const struct {
        std::string extra;
        bool docroot_exists;
        const char *message;
        const char *reason;
    } rows[] = {
        {"", true, nullptr, "the baseline passes"},
        {"server.event-handler = \"select\"\n", true, nullptr, "select is known"},
        {"server.event-handler = \"epoll\"\n", true,
         "the selected event-handler in unknown or not supported: epoll", "unknown event handler"},
        {"", false, "base-docroot doesn't exist:", "missing document root"},
        {"ssl.engine = \"enable\"\n", true, "ssl.pemfile has to be set", "ssl without a certificate"},
        {"ssl.engine = \"enable\"\nssl.pemfile = \"/x.pem\"\n", true,
         "ssl support is missing, recompile with --with-openssl", "no encrypted sockets"},
    };
    for (const auto &row : rows) {
        DefaultsServer ds;
        // The setting is written in either case; only the directory is left out. That row is thus
        // about a path that does not exist, not about a missing setting.
        if (row.docroot_exists)
            mkdir(ds.dir.file("docroot").c_str(), 0755);
        int r = ds.defaults("server.document-root = \"" + ds.dir.file("docroot") + "\"\n" + row.extra);
        if (row.message == nullptr) {
            EXPECT_EQ(r, 0) << row.reason << ds.messages;
        } else {
            EXPECT_EQ(r, -1) << row.reason;
            EXPECT_NE(ds.messages.find(row.message), std::string::npos) << row.reason << ": " << ds.messages;
        }
    }

    // The remaining case, no document-root at all, cannot be a row because the loop writes that
    // setting each time. The port is there to give the file valid content.
    DefaultsServer none;
    EXPECT_EQ(none.defaults("server.port = 81\n"), -1);
    EXPECT_NE(none.messages.find("a default document-root has to be set"), std::string::npos);
}

} // namespace
