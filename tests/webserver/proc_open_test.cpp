// Shell commands on pipes: output and error collected together, input
// written, the child reaped with its status, and the directory it runs in.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <string>
#include <unistd.h>

#include "tests/webserver/config_fixture.h"
#include "webserver/buffer.h"
#include "webserver/proc_open.h"

namespace {

struct Result {
    int rc;
    int status;
    std::string out;
    std::string err;
};

Result run(const char *cmd, const char *cwd = nullptr, const std::string *input = nullptr) {
    buffer *out = buffer_init();
    buffer *err = buffer_init();
    buffer *in = input ? buffer_init() : nullptr;
    if (in)
        buffer_copy_string_len(in, input->data(), input->size());
    proc_handler proc;
    Result r;
    r.status = -2;
    r.rc = proc_open_buffer(&proc, cmd, cwd, in, out, err, &r.status);
    r.out = text_of(out);
    r.err = text_of(err);
    buffer_free(out);
    buffer_free(err);
    buffer_free(in);
    return r;
}

TEST(ProcOpen, CollectsOutputErrorAndStatus) {
    const struct {
        const char *cmd;
        int status;
        const char *out;
        const char *err;
        const char *reason;
    } rows[] = {
        {"echo hello", 0, "hello\n", "", "plain output"},
        {"echo out; echo err >&2; exit 4", 4, "out\n", "err\n", "both streams and the exit status"},
        {"printf ''", 0, "", "", "no output is the empty text"},
        {"kill -9 $$", SIGKILL, "", "", "killed: the raw wait status"},
    };
    for (const auto &row : rows) {
        Result r = run(row.cmd);
        EXPECT_EQ(r.rc, 0) << row.reason;
        EXPECT_EQ(r.status, row.status) << row.reason;
        EXPECT_EQ(r.out, row.out) << row.reason;
        EXPECT_EQ(r.err, row.err) << row.reason;
    }
}

// A host that ignores SIGCHLD has its children reaped for it: waitpid then
// finds none. The command still ran and its output counts; only its exit
// status is unknown.
TEST(ProcOpen, ChildReapedByTheHostKeepsItsOutputWithAnUnknownStatus) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    const struct {
        const char *cmd;
        const char *out;
        const char *reason;
    } rows[] = {
        {"echo hello", "hello\n", "succeeded"},
        {"echo partial; exit 3", "partial\n", "failed: not seen either"},
    };
    for (const auto &row : rows) {
        Result r = run(row.cmd);
        EXPECT_EQ(r.rc, 0) << row.reason;
        EXPECT_EQ(r.status, PROC_EXIT_UNKNOWN) << row.reason;
        EXPECT_EQ(r.out, row.out) << row.reason;
    }
    ASSERT_EQ(sigaction(SIGCHLD, &old, nullptr), 0);
}

TEST(ProcOpen, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Each stream gets far more than a pipe holds, error first.
    Result r = run("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 300000u);
    EXPECT_EQ(r.err.size(), 300000u);
    EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
}

TEST(ProcOpen, InputIsWrittenToTheCommand) {
    std::string input(200000, 'i');
    input += "END";
    Result r = run("wc -c", nullptr, &input);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(std::stoul(r.out), input.size());
}

TEST(ProcOpen, CommandThatIgnoresItsInputFailsWithoutKillingUs) {
    // The pipe's reader goes away: the write fails with EPIPE instead of a
    // SIGPIPE ending the test process.
    std::string input(1 << 20, 'x');
    testing::internal::CaptureStderr();
    Result r = run("exit 0", nullptr, &input);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.status, 0) << "the child is reaped all the same";
    EXPECT_NE(err.find("error writing pipe"), std::string::npos) << err;
}

TEST(ProcOpen, WorkingDirectoryChangesForTheChildOnly) {
    TempDir dir;
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
    Result r = run("pwd", dir.path.c_str());
    EXPECT_EQ(r.rc, 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path.c_str(), real), nullptr);
    EXPECT_EQ(r.out, std::string(real) + "\n");
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
    EXPECT_STREQ(before, after);

    Result missing = run("pwd", "/tarn/no/such/dir");
    EXPECT_EQ(missing.rc, 0);
    EXPECT_EQ(missing.status, 127) << "a child that cannot change directory does not run the command";
    EXPECT_EQ(missing.out, "");
}

TEST(ProcOpen, ShellComesFromTheEnvironment) {
    const char *old = getenv("SHELL");
    std::string saved = old ? old : "";
    setenv("SHELL", "/bin/false", 1);
    Result r = run("echo never");
    if (old)
        setenv("SHELL", saved.c_str(), 1);
    else
        unsetenv("SHELL");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

} // namespace
