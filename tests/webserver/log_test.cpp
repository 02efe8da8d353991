#include "webserver/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "tests/webserver/services_fixture.h"

namespace {

// The time stamps in the expected lines are UTC text, so the zone is set before each test whatever
// the machine uses.
class ErrorLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument 1 replaces a TZ that is already set; tzset then makes the C library
        // read it again.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// The call is kept as a function because the arguments after the format differ in type and number
// from row to row and cannot be stored as plain data.
struct FormatRow {
    const char *what;
    std::function<void(server *)> write;
    const char *expected_line;
};

TEST_F(ErrorLog, EveryFormatLetterWritesItsArgument) {
    buffer *xy = buffer_init_string("xy");
    buffer *none = buffer_init(); // no text at all
    // The source line passed in is the row's own number, which ties an output line to its row. In
    // row 3 the two blanks are the one after the position and the one "b" adds after no text. In
    // row 5 the value needs more than 32 bits, so a shortened offset would show. In row 12 "D"
    // must still find 5, which fails if "z" consumes an argument.
    const FormatRow rows[] = {
        {"s adds a space", [](server *s) { log_error_write(s, "f.c", 1, "s", "a"); }, "(f.c.1) a "},
        {"b adds a space", [&](server *s) { log_error_write(s, "f.c", 2, "b", xy); }, "(f.c.2) xy "},
        {"b of a buffer without text", [&](server *s) { log_error_write(s, "f.c", 3, "b", none); }, "(f.c.3)  "},
        {"d decimal", [](server *s) { log_error_write(s, "f.c", 4, "d", -7); }, "(f.c.4) -7 "},
        {"o 64-bit offset", [](server *s) { log_error_write(s, "f.c", 5, "o", (int64_t)1 << 40); },
         "(f.c.5) 1099511627776 "},
        {"x lower-case hex", [](server *s) { log_error_write(s, "f.c", 6, "x", 255); }, "(f.c.6) 0xff "},
        {"x of zero", [](server *s) { log_error_write(s, "f.c", 7, "x", 0); }, "(f.c.7) 0x00 "},
        {"S no space", [](server *s) { log_error_write(s, "f.c", 8, "S", "a"); }, "(f.c.8) a"},
        {"B no space", [&](server *s) { log_error_write(s, "f.c", 9, "B", xy); }, "(f.c.9) xy"},
        {"D no space", [](server *s) { log_error_write(s, "f.c", 10, "D", 5); }, "(f.c.10) 5"},
        {"punctuation letters print themselves", [](server *s) { log_error_write(s, "f.c", 11, "( ),<>"); },
         "(f.c.11) ( ),<>"},
        {"unknown letters print nothing and take no argument",
         [](server *s) { log_error_write(s, "f.c", 12, "zDq", 5); }, "(f.c.12) 5"},
        {"sd", [](server *s) { log_error_write(s, "f.c", 13, "sd", "a", 5); }, "(f.c.13) a 5 "},
        {"SD", [](server *s) { log_error_write(s, "f.c", 14, "SD", "a", 5); }, "(f.c.14) a5"},
    };

    TestServer ts;
    ts.log_to_file();
    // Lines are written in table order and read back in that order below, so the first line after
    // the opening one belongs to the first row.
    for (const FormatRow &row : rows) row.write(ts.srv);

    std::string text = ts.log_text();
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line); // "server started"
    EXPECT_NE(line.find(") server started "), std::string::npos) << line;
    for (const FormatRow &row : rows) {
        // std::getline drops the newline, which is why the expected texts end without one.
        ASSERT_TRUE(std::getline(lines, line)) << row.what;
        EXPECT_EQ(line, std::string("2024-05-01 10:00:00: ") + row.expected_line) << row.what;
    }
    // Nothing may follow the last row; a format that wrote an extra line would be caught here.
    EXPECT_FALSE(std::getline(lines, line));
    buffer_free(xy);
    buffer_free(none);
}

TEST_F(ErrorLog, OpenLineCarriesTimeAndSourcePosition) {
    TestServer ts;
    ts.log_to_file();
    std::string text = ts.log_text();
    // "2024-05-01 10:00:00: (<file>.<line>) server started \n"
    ASSERT_EQ(text.rfind("2024-05-01 10:00:00: (", 0), 0u) << text;
    size_t close = text.find(") ");
    ASSERT_NE(close, std::string::npos);
    // The stamp "2024-05-01 10:00:00" is 19 characters and ": (" adds 3, so the position starts at
    // 22.
    std::string pos = text.substr(22, close - 22);
    // The last dot is the separator, since the file name can hold a dot itself.
    size_t dot = pos.rfind('.');
    ASSERT_NE(dot, std::string::npos) << pos;
    EXPECT_GT(std::stoi(pos.substr(dot + 1)), 0) << pos;
    EXPECT_EQ(text.substr(close), ") server started \n");
}

TEST_F(ErrorLog, SameSecondReusesCachedTimeText) {
    TestServer ts;
    ts.log_to_file();
    // A marker in the cache proves the text is not formatted again.
    buffer_copy_string(ts.srv->ts_debug_str, "CACHED");
    // The cached text counts as current while this field equals cur_ts, so both must agree for the
    // marker to be used.
    ts.srv->last_generated_debug_ts = ts.srv->cur_ts;
    log_error_write(ts.srv, "f.c", 1, "s", "one");
    // One second on, the cache no longer matches: the next line must carry a freshly formatted
    // 10:00:01 and not the marker.
    ts.srv->cur_ts += 1;
    log_error_write(ts.srv, "f.c", 2, "s", "two");

    std::string text = ts.log_text();
    EXPECT_NE(text.find("CACHED: (f.c.1) one \n"), std::string::npos) << text;
    EXPECT_NE(text.find("2024-05-01 10:00:01: (f.c.2) two \n"), std::string::npos) << text;
}

TEST_F(ErrorLog, SyslogModeLineHasNoTimeStamp) {
    TestServer ts;
    ts.srv->srvconf.errorlog_use_syslog = 1;
    ASSERT_EQ(log_error_open(ts.srv), 0);
    EXPECT_EQ(ts.srv->errorlog_mode, ERRORLOG_SYSLOG);
    log_error_write(ts.srv, "f.c", 9, "sd", "a", 5);
    // The line as handed to the system log (no newline, no time).
    EXPECT_STREQ(ts.srv->errorlog_buf->ptr, "(f.c.9) a 5 ");
}

TEST_F(ErrorLog, StandardErrorModeWritesWholeLineToStderr) {
    TestServer ts;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(log_error_open(ts.srv), 0);
    // Upper-case letters add no blank, so the newline follows the 5 directly. The check below
    // searches the captured text, so other output may surround the line.
    log_error_write(ts.srv, "f.c", 3, "SD", "a", 5);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ts.srv->errorlog_mode, ERRORLOG_STDERR);
    EXPECT_NE(err.find("2024-05-01 10:00:00: (f.c.3) a5\n"), std::string::npos) << err;
}

TEST_F(ErrorLog, UnopenableFileFailsAndSaysWhyOnStderr) {
    TestServer ts;
    // The parent directory is not created, so opening the file fails with "No such file or
    // directory" even when creation is allowed.
    std::string bad = ts.dir.file("missing-dir/error.log");
    buffer_copy_string(ts.srv->srvconf.errorlog_file, bad.c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log_error_open(ts.srv), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("opening errorlog '" + bad + "' failed: No such file or directory\n"), std::string::npos)
        << err;
    EXPECT_NE(ts.srv->errorlog_mode, ERRORLOG_FILE);
}

TEST_F(ErrorLog, OpenDoesNotRedirectStandardError) {
    TestServer ts;
    struct stat before, after;
    // Device and inode together identify the file behind descriptor 2. Had opening the log put its
    // file there, the pair would differ afterwards.
    ASSERT_EQ(fstat(STDERR_FILENO, &before), 0);
    ts.log_to_file();
    ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
    EXPECT_EQ(before.st_dev, after.st_dev);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(ErrorLog, LogFileIsCreatedForItsOwnerOnlyAndCloseOnExec) {
    TestServer ts;
    // The umask belongs to the whole process, so it is put back right after the file is made. A
    // file requested with 0666 would end up 0644 here; 0600 has to come from the open itself.
    mode_t old = umask(022);
    ts.log_to_file();
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(ts.log_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "under a umask that lets everyone read";
    EXPECT_TRUE(fcntl(ts.srv->errorlog_fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(ErrorLog, CycleRecreatesRemovedFile) {
    TestServer ts;
    ts.log_to_file();
    // The open descriptor still leads to the nameless file, so a line reaches the path again only
    // if cycling opens it anew.
    ASSERT_EQ(unlink(ts.log_path.c_str()), 0);
    EXPECT_EQ(log_error_cycle(ts.srv), 0);
    log_error_write(ts.srv, "f.c", 1, "s", "after");
    EXPECT_EQ(ts.srv->errorlog_mode, ERRORLOG_FILE);
    // The whole file is compared: cycling adds no "server started" line of its own.
    EXPECT_EQ(ts.log_text(), "2024-05-01 10:00:00: (f.c.1) after \n");
}

TEST_F(ErrorLog, CycleFailureFallsBackToSyslogAfterTellingTheOldFile) {
    TestServer ts;
    ts.log_to_file();
    // A second hard link keeps the old file readable after its first name is gone, so the message
    // written to it can be checked.
    std::string kept = ts.dir.file("kept.log");
    ASSERT_EQ(link(ts.log_path.c_str(), kept.c_str()), 0);
    // A directory where the file was: reopening it for writing fails.
    ASSERT_EQ(unlink(ts.log_path.c_str()), 0);
    ASSERT_EQ(mkdir(ts.log_path.c_str(), 0755), 0);

    EXPECT_EQ(log_error_cycle(ts.srv), 0);
    EXPECT_EQ(ts.srv->errorlog_mode, ERRORLOG_SYSLOG);
    EXPECT_EQ(ts.srv->errorlog_fd, -1);
    std::string text = read_file(kept);
    EXPECT_NE(text.find("cycling errorlog '" + ts.log_path + "' failed: Is a directory, falling back to syslog()\n"),
              std::string::npos)
        << text;
}

TEST_F(ErrorLog, CloseReleasesTheFile) {
    TestServer ts;
    ts.log_to_file();
    // The number is saved first because closing sets the field to -1; fcntl then fails on the old
    // number if it was really closed.
    int fd = ts.srv->errorlog_fd;
    EXPECT_EQ(log_error_close(ts.srv), 0);
    EXPECT_EQ(ts.srv->errorlog_fd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

} // namespace

// A repeated error is due at most once a second per key, and the one written
// tells how many of its key were left out since the last; other keys are
// kept apart, and a ninth key pushes out the one written longest ago.
TEST(ErrorLogRepeats, EachKeyIsDueOnceASecondWithTheCountLeftOut) {
    struct Step {
        int key;
        long long at_ms;
        int due;
        unsigned left_out; // when due
    };
    // Key 24 is written at 0 and left out at 10 and 999, so at 1000 it is due with 2; a gap of
    // exactly 1000 ms is enough. Key 105 keeps its own clock from 500, so 1400 is too early and
    // 1500 is due with 1.
    const Step steps[] = {
        {24, 0, 1, 0},      {24, 10, 0, 0},   {24, 999, 0, 0},  {105, 500, 1, 0}, {24, 1000, 1, 2},
        {105, 1400, 0, 0},  {105, 1500, 1, 1}, {24, 1500, 0, 0}, {24, 5000, 1, 1},
        // Seven more keys fill the record; at the seventh, 105 (written at
        // 1500, the oldest) goes, so it is due again at once; 24 stayed.
        {1, 5001, 1, 0},    {2, 5002, 1, 0},  {3, 5003, 1, 0},  {4, 5004, 1, 0},  {5, 5005, 1, 0},
        {6, 5006, 1, 0},    {7, 5007, 1, 0},  {24, 5008, 0, 0}, {105, 5009, 1, 0},
    };
    // One record serves all steps, so their order matters.
    log_repeats r;
    for (const Step &s : steps) {
        SCOPED_TRACE("key " + std::to_string(s.key) + " at " + std::to_string(s.at_ms));
        // 99 is a filler that no step expects, so a due call that leaves the count unset fails.
        unsigned left_out = 99;
        EXPECT_EQ(log_repeat_due(&r, s.key, s.at_ms, &left_out), s.due);
        if (s.due) EXPECT_EQ(left_out, s.left_out);
    }
}
