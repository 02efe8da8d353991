// When the defaults reach their file: a burst of sets is one delayed write on
// the run loop, a normal exit keeps every set, and a killed process leaves a
// whole earlier or current file.

#include "platform/core/AtomicFile.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

nlohmann::json readJson(const std::string &path) {
    std::string text;
    if (readWholeFile(path, text) != 0) return nullptr;
    return nlohmann::json::parse(text, nullptr, false);
}

int waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

} // namespace

TEST(DefaultsWrites, SetsGatherIntoOneDelayedWriteOnTheLoop) {
    TempDir dir;
    const std::string file = dir.file("prefs.json");
    RunLoop loop(std::make_shared<ManualClock>());
    Defaults d(file, loop);
    for (int i = 0; i < 200; ++i) d.setInteger("select_theme", i);
    d.setString("email_preference", "a@example.org");
    EXPECT_FALSE(exists(file)) << "a set never writes on the caller's thread";
    loop.advance(Defaults::kWriteDelayMs - 1);
    EXPECT_FALSE(exists(file)) << "sets gather until the delay has passed";
    loop.advance(1);
    auto json = readJson(file);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["select_theme"], 199);
    EXPECT_EQ(json["email_preference"], "a@example.org");

    // The next burst starts a new delay.
    d.removeObject("email_preference");
    loop.advance(Defaults::kWriteDelayMs - 1);
    EXPECT_TRUE(readJson(file).contains("email_preference"));
    loop.advance(1);
    EXPECT_FALSE(readJson(file).contains("email_preference"));
}

// A process that ends normally (return, exit(), the store going) writes what
// the delay had not yet written.
TEST(DefaultsWrites, EverySetBeforeANormalExitIsKept) {
    enum class End { Exit, ReturnFromScope, ExitAfterSomeWrites };
    struct Row {
        const char *what;
        End end;
    };
    const Row rows[] = {
        {"exit() with the process-wide store", End::Exit},
        {"a store that goes out of scope", End::ReturnFromScope},
        {"exit() after the loop wrote part of the sets", End::ExitAfterSomeWrites},
    };
    constexpr int kSets = 500;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        TempDir dir;
        const std::string file = dir.file("prefs.json");
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (r.end == End::ReturnFromScope) {
                {
                    RunLoop loop(std::make_shared<ManualClock>());
                    Defaults d(file, loop);
                    for (int i = 0; i < kSets; ++i) d.setInteger("key" + std::to_string(i), i);
                }
                ::_exit(0); // the store's own end wrote; nothing runs at exit
            }
            auto clock = std::make_shared<ManualClock>();
            RunLoop::main().setClock(clock);
            RunLoop::main().adoptCurrentThread();
            Defaults::standard().open(file);
            for (int i = 0; i < kSets; ++i) {
                Defaults::standard().setInteger("key" + std::to_string(i), i);
                if (r.end == End::ExitAfterSomeWrites && i == kSets / 2) RunLoop::main().advance(Defaults::kWriteDelayMs);
            }
            std::exit(0);
        }
        const int status = waitChild(pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        auto json = readJson(file);
        ASSERT_TRUE(json.is_object());
        EXPECT_EQ(json.size(), static_cast<size_t>(kSets));
        for (int i = 0; i < kSets; ++i) EXPECT_EQ(json.value("key" + std::to_string(i), -1), i);
    }
}

// The child sets one more key per round and lets the delay pass, then tells
// the parent which round is written; the parent kills it without warning
// while it goes on. The file must parse, hold every round reported, and be
// one whole version: the rounds it holds are 0..m with "last" = m.
TEST(DefaultsWrites, AKilledProcessLosesAtMostTheDelayNeverTheFile) {
    struct Row {
        const char *what;
        int killAfterReports;
    };
    for (const Row r : {Row{"killed early", 1}, Row{"killed mid-run", 40}, Row{"killed late", 150}}) {
        SCOPED_TRACE(r.what);
        TempDir dir;
        const std::string file = dir.file("prefs.json");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            RunLoop loop(std::make_shared<ManualClock>());
            Defaults d(file, loop);
            for (int round = 0;; ++round) {
                d.setString("round" + std::to_string(round), std::string(200, 'x')); // a file of some size
                d.setInteger("last", round);
                loop.advance(Defaults::kWriteDelayMs);
                if (::write(fds[1], &round, sizeof round) != sizeof round) ::_exit(1);
            }
        }
        ::close(fds[1]);
        int reported = -1, got = 0;
        while (got < r.killAfterReports && ::read(fds[0], &reported, sizeof reported) == sizeof reported) ++got;
        ::kill(pid, SIGKILL);
        const int status = waitChild(pid);
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child was to be killed, not to end";
        ASSERT_EQ(got, r.killAfterReports);

        auto json = readJson(file);
        ASSERT_TRUE(json.is_object()) << "the file is whole";
        const int last = json.value("last", -1);
        EXPECT_GE(last, reported) << "a round written before the kill is kept";
        EXPECT_EQ(json.size(), static_cast<size_t>(last) + 2) << "rounds 0..last and \"last\", nothing more";
        for (int i = 0; i <= last; ++i) EXPECT_TRUE(json.contains("round" + std::to_string(i))) << i;
    }
}
