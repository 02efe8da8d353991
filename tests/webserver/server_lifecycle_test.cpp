// The end of a run and the settings around it: the bounded shutdown wait
// with a connection thread that does not end, the pid file, the 404 error
// handler and error files, traffic limits, and the host program: stopped by
// SIGINT or SIGTERM, refusing credentials it cannot send, wiping the password
// from its environment.

#include <fcntl.h>
#include <future>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/webserver/blocker_module.h"
#include "tests/webserver/httpd_fixture.h"
#include "webserver/base.h"
#include "webserver/response.h"

using namespace httpd_test;

namespace {

TEST(Shutdown, WaitForConnectionThreadsIsBoundedAndTheirRecordsOutliveTheRun) {
    const std::vector<plugin_registration> modules = {{"blocker", blocker_plugin_init},
                                                      {"testhandler", mod_testhandler_plugin_init}};
    int saved_wait = httpd_shutdown_wait_seconds;
    httpd_shutdown_wait_seconds = 1;
    block_entered = false;
    block_released = false;

    RunningHttpd httpd("", true, true, &modules);
    Client stuck(httpd.port);
    ASSERT_TRUE(stuck.send_all(get("/block")));
    ASSERT_TRUE(eventually([] { return block_entered.load(); }));

    // The run ends although the thread is still inside its handler.
    auto stopped = std::async(std::launch::async, [&] { httpd.stop(); });
    bool bounded = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(bounded) << "the end of the run waited for a thread that does not end";
    if (!bounded) block_released = true;
    stopped.wait();
    EXPECT_NE(httpd.error_log().find("connection threads still running after the shutdown wait"), std::string::npos)
        << httpd.error_log();
    EXPECT_EQ(httpd_runs_releasing, 1);
    Client after(httpd.port);
    EXPECT_FALSE(after.ok()) << "the ended run's listening socket is still open";

    // The thread finishes with its record and the server still alive (a use
    // after free would end the test under AddressSanitizer); then they go.
    block_released = true;
    EXPECT_TRUE(eventually([] { return httpd_runs_releasing == 0; }));

    // A next run on the same port.
    httpd_shutdown_wait_seconds = saved_wait;
    RunningHttpd next;
    Client c(next.port);
    ASSERT_TRUE(c.send_all(get("/hello")));
    EXPECT_EQ(c.response().body, "hello\n");
}

int thread_count() {
    int n = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator("/proc/self/task")) n++;
    return n;
}

// Threads are kept for next connections while the run lasts, never after it.
TEST(Shutdown, ThreadsKeptForNextConnectionsEndWithTheRun) {
    int before = thread_count();
    {
        RunningHttpd httpd;
        // One after another: each is served, on a kept thread or a new one.
        for (int i = 0; i < 20; i++) {
            Client c(httpd.port);
            ASSERT_TRUE(c.send_all(get("/hello", "Connection: close\r\n")));
            ASSERT_EQ(c.response().body, "hello\n") << "connection " << i;
        }
        // Several at once, twice over.
        for (int round = 0; round < 2; round++) {
            std::vector<std::unique_ptr<Client>> clients;
            for (int i = 0; i < 8; i++) clients.push_back(std::make_unique<Client>(httpd.port));
            for (auto &c : clients) ASSERT_TRUE(c->send_all(get("/hello", "Connection: close\r\n")));
            for (auto &c : clients) EXPECT_EQ(c->response().body, "hello\n");
        }
    }
    // The end of the run joins them (left alone they would wait for seconds).
    EXPECT_TRUE(eventually([&] { return thread_count() <= before; }, 1))
        << thread_count() << " threads after the run, " << before << " before";
}

TEST(PidFile, WrittenWhileRunningAndRemovedAfter) {
    struct Row {
        const char *what;
        bool stale_file; // a regular file is already there
        bool directory;  // the path is a folder
        bool runs;
    };
    const Row rows[] = {
        {"new file", false, false, true},
        {"stale file from an earlier process is replaced", true, false, true},
        {"a folder at the path ends the run", false, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TempDir place;
        std::string pid_path = place.file("httpd.pid");
        if (row.stale_file) place.write("httpd.pid", "999999\n");
        if (row.directory) std::filesystem::create_directory(pid_path);
        RunningHttpd httpd("server.pid-file = \"" + pid_path + "\"\n", true, false);
        if (row.runs) {
            ASSERT_TRUE(httpd.wait_listening(false));
            // Written once the listening sockets are made.
            EXPECT_TRUE(eventually([&] { return read_file(pid_path) == std::to_string(getpid()) + "\n"; }))
                << read_file(pid_path);
            httpd.stop();
            EXPECT_FALSE(std::filesystem::exists(pid_path)) << "pid file left behind";
        } else {
            // Each attempt (one a second) fails before it serves anything.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_FALSE(Client(httpd.port).ok()) << "the run went on with a folder as pid file";
            httpd.stop();
            EXPECT_TRUE(std::filesystem::is_directory(pid_path));
        }
    }
}

TEST(ErrorPages, HandlerFor404AndErrorFiles) {
    struct Row {
        const char *what;
        std::string config; // "@" stands for the run's folder
        const char *path;
        int status;
        const char *body_part;
        const char *type;
    };
    const Row rows[] = {
        {"404 handler answers in place of the missing file", "server.error-handler-404 = \"/hello\"\n", "/missing", 200,
         "hello\n", "text/plain"},
        {"404 handler that is missing too: the first 404", "server.error-handler-404 = \"/gone-too\"\n", "/missing",
         404, "404 - Not Found", "text/html"},
        {"404 handler leaves found files alone", "server.error-handler-404 = \"/hello\"\n", "/index.txt", 200,
         "served file\n", ""},
        {"error file for the status", "server.errorfile-prefix = \"@/errors/\"\n", "/missing", 404,
         "custom not found page", "text/html"},
        {"no error file for the status: the built-in page", "server.errorfile-prefix = \"@/none/\"\n", "/missing",
         404, "404 - Not Found", "text/html"},
        {"error file named by a prefix that is part of a name", "server.errorfile-prefix = \"@/errors/status-\"\n",
         "/missing", 404, "prefixed page", "text/html"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The folder is made first so the configuration can name it.
        TempDir pages;
        std::filesystem::create_directories(pages.file("errors"));
        pages.write("errors/404.html", "<p>custom not found page</p>\n");
        pages.write("errors/status-404.html", "<p>prefixed page</p>\n");
        std::string config = row.config;
        for (size_t at; (at = config.find('@')) != std::string::npos;) config.replace(at, 1, pages.path);
        config += "mimetype.assign = ( \".html\" => \"text/html\", \".txt\" => \"text/plain\" )\n";
        RunningHttpd httpd(config);
        Client c(httpd.port);
        ASSERT_TRUE(c.send_all(get(row.path)));
        Client::Response r = c.response();
        EXPECT_EQ(r.status, row.status) << r.status_line;
        EXPECT_NE(r.body.find(row.body_part), std::string::npos) << r.body;
        if (row.type[0]) {
            EXPECT_EQ(r.header("Content-Type").rfind(row.type, 0), 0u) << r.header("Content-Type");
        }
    }
}

TEST(TrafficLimits, ConnectionAndServerLimitsSlowTheTransferButLoseNothing) {
    struct Row {
        const char *what;
        const char *config;
        size_t size;
        int at_least_seconds; // 0: no lower bound
    };
    // A limited transfer cannot be faster than its limit allows, whatever
    // the machine; only that lower bound is checked.
    const Row rows[] = {
        // 1 MiB in the first second, the next once the average is below the
        // limit again: the third MiB starts two seconds later at the earliest.
        {"connection.kbytes-per-second", "connection.kbytes-per-second = 1024\n", 3 << 20, 2},
        // At most 1 MiB in each second: the third starts a second later at the earliest.
        {"server.kbytes-per-second", "server.kbytes-per-second = 1024\n", 3 << 20, 1},
        {"connection limit in a condition that matches",
         "$HTTP[\"url\"] =~ \"^/big\" {\n connection.kbytes-per-second = 1024\n}\n", 3 << 20, 2},
        {"no limit", "", 3 << 20, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        RunningHttpd httpd(row.config);
        std::string big(row.size, '\0');
        for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + (i * 7 + i / 4096) % 26);
        httpd.dir.write("www/big", big);
        Client c(httpd.port, false, 60);
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.send_all(get("/big")));
        Client::Response r = c.response();
        auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count() /
                       1000.0;
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes differs";
        if (row.at_least_seconds) {
            EXPECT_GE(seconds, row.at_least_seconds) << "faster than the limit allows";
        }
    }
}

// The host program, run as a user runs it, stopped by a signal.
TEST(HostProgram, StopsCleanlyOnSigintAndSigterm) {
    struct Row {
        const char *what;
        int sig;
    };
    const Row rows[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        std::filesystem::create_directories(dir.file("www"));
        std::filesystem::create_directories(dir.file("uploads"));
        dir.write("www/index.txt", "served file\n");
        dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
        dir.write("password", "secret\n");
        int port = free_port();
        dir.write("httpd.conf", "server.document-root = \"" + dir.file("www") + "\"\nserver.port = " +
                                    std::to_string(port) + "\nserver.upload-dirs = ( \"" + dir.file("uploads") +
                                    "\" )\nserver.pid-file = \"" + dir.file("httpd.pid") + "\"\n");
        pid_t child = fork();
        if (child == 0) {
            int out = open(dir.file("host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            execl(TARN_HTTPD_LOOPBACK, "tarnwick-httpd-loopback", "--config", dir.file("httpd.conf").c_str(),
                  "--account", "demo", "--password-file", dir.file("password").c_str(), "--broker",
                  "https://broker.test/qn", "--ca-file", dir.file("ca.pem").c_str(), "--top-dir",
                  dir.file("www").c_str(), "--upload-dir", dir.file("uploads").c_str(), "--direct", nullptr);
            _exit(127);
        }
        ASSERT_GT(child, 0);
        bool up = eventually([&] { return Client(port).ok(); }, 30);
        EXPECT_TRUE(up) << read_file(dir.file("host.log"));
        if (up) {
            EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.file("httpd.pid")); }));
            // A body large enough to go to a temporary file in the upload folder.
            Client c(port);
            std::string body(200000, 'u');
            ASSERT_TRUE(c.send_all("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body));
            EXPECT_EQ(c.response().status, 200);
            // An idle connection stays open across the signal.
            Client idle(port);
            ASSERT_TRUE(idle.ok());
            kill(child, row.sig);
        } else {
            kill(child, SIGKILL);
        }
        int status = 0;
        bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 60);
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << "the host did not end after the signal";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                    << read_file(dir.file("host.log"));
        EXPECT_FALSE(std::filesystem::exists(dir.file("httpd.pid"))) << "pid file left behind";
        size_t left = 0;
        for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(dir.file("uploads"))) left++;
        EXPECT_EQ(left, 0u) << "temporary files left in the upload folder";
    }
}

// A host program started in a fresh folder with the password in the
// environment; its standard output and error go to host.log.
struct HostRun {
    TempDir dir;
    int port = free_port();
    pid_t child = -1;

    HostRun(const std::string &account, const std::string &password) {
        std::filesystem::create_directories(dir.file("www"));
        dir.write("www/index.txt", "served file\n");
        dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
        dir.write("httpd.conf", "server.document-root = \"" + dir.file("www") + "\"\nserver.port = " +
                                    std::to_string(port) + "\n");
        child = fork();
        if (child == 0) {
            int out = open(dir.file("host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            setenv("TARNWICK_PASSWORD", password.c_str(), 1);
            execl(TARN_HTTPD_LOOPBACK, "tarnwick-httpd-loopback", "--config", dir.file("httpd.conf").c_str(),
                  "--account", account.c_str(), "--broker", "https://broker.test/qn", "--ca-file",
                  dir.file("ca.pem").c_str(), "--top-dir", dir.file("www").c_str(), "--direct", nullptr);
            _exit(127);
        }
    }
    // The exit status once the program ended by itself, -1 if it did not.
    int wait_for_exit() {
        int status = 0;
        if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 30)) return -1;
        child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string log() const { return read_file(dir.file("host.log")); }
    ~HostRun() {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
};

// An account or password the relay login cannot carry is refused before any
// login: the program says which and what, without the value, and ends
// instead of retrying for ever.
TEST(HostProgram, RefusesCredentialsTheRelayLoginCannotCarry) {
    struct Row {
        std::string account, password;
        const char *says;
        const char *why;
    } rows[] = {
        {"demo", "pass&word", "the relay password holds \"&\"", "would add a form field"},
        {"demo", "pass=word", "the relay password holds \"=\"", "would add a form value"},
        {"demo", "pass\rword", "the relay password holds a carriage return (CR)", "would end a dialogue line"},
        {"demo", "pass\nword", "the relay password holds a line feed (LF)", "would end a dialogue line"},
        {"de&mo", "password", "the relay account holds \"&\"", "the account likewise"},
        {"de\nmo", "password", "the relay account holds a line feed (LF)", "the account likewise"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        HostRun run(row.account, row.password);
        ASSERT_GT(run.child, 0);
        EXPECT_EQ(run.wait_for_exit(), 2) << "the program must end, not retry\n" << run.log();
        std::string log = run.log();
        EXPECT_NE(log.find(row.says), std::string::npos) << log;
        EXPECT_EQ(log.find("relay session ended"), std::string::npos) << "no login was tried: " << log;
        EXPECT_EQ(log.find(row.password), std::string::npos) << "the password is not shown: " << log;
        EXPECT_FALSE(Client(run.port).ok()) << "nothing listens";
    }
}

// Once read, the password's bytes are gone from the environment block that
// /proc/<pid>/environ (and a core file) shows, not only unlisted.
TEST(HostProgram, PasswordIsWipedFromTheEnvironmentBlock) {
    const std::string secret = "env-secret-" + std::to_string(getpid()) + "-marker";
    HostRun run("demo", secret);
    ASSERT_GT(run.child, 0);
    ASSERT_TRUE(eventually([&] { return Client(run.port).ok(); }, 30)) << run.log();
    std::string environ_text = read_file("/proc/" + std::to_string(run.child) + "/environ");
    ASSERT_NE(environ_text.find("PATH="), std::string::npos) << "the environment block was read";
    EXPECT_EQ(environ_text.find(secret), std::string::npos) << "the password is still in the environment block";
    EXPECT_EQ(environ_text.find("TARNWICK_PASSWORD=env"), std::string::npos);
    kill(run.child, SIGTERM);
    EXPECT_EQ(run.wait_for_exit(), 0) << run.log();
}

} // namespace

// What the host program writes is its owner's alone, even when it is started
// from a shell whose umask lets everyone read: the logs, the pid file, an
// upload, a WebDAV PUT and MKCOL, and the lock database.
TEST(HostProgram, WritesNothingThatOtherUsersCanRead) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("www"));
    std::filesystem::create_directories(dir.file("uploads"));
    dir.write("password", "secret\n");
    dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
    const int port = free_port();
    dir.write("httpd.conf", "server.document-root = \"" + dir.file("www") + "\"\nserver.port = " +
                                std::to_string(port) + "\nserver.upload-dirs = ( \"" + dir.file("uploads") +
                                "\" )\nserver.pid-file = \"" + dir.file("httpd.pid") + "\"\nserver.errorlog = \"" +
                                dir.file("error.log") + "\"\naccesslog.filename = \"" + dir.file("access.log") +
                                "\"\nwebdav.activate = \"enable\"\nwebdav.sqlite-db-name = \"" + dir.file("lock.db") +
                                "\"\npostfile.dir = \"enable\"\n");
    pid_t child = fork();
    if (child == 0) {
        umask(022); // a shell's usual umask
        int out = open(dir.file("host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        execl(TARN_HTTPD_LOOPBACK, "tarnwick-httpd-loopback", "--config", dir.file("httpd.conf").c_str(),
              "--account", "demo", "--password-file", dir.file("password").c_str(), "--broker",
              "https://broker.test/qn", "--ca-file", dir.file("ca.pem").c_str(), "--top-dir", dir.file("www").c_str(),
              "--upload-dir", dir.file("uploads").c_str(), "--direct", "--quiet", nullptr);
        _exit(127);
    }
    ASSERT_GT(child, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGTERM);
            if (!eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 60)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{child};
    ASSERT_TRUE(eventually([&] { return Client(port).ok(); }, 30)) << read_file(dir.file("host.log"));

    const std::string boundary = "----modesBoundary";
    const std::string form = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"File\"; filename=\"uploaded.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\nan upload\r\n--" + boundary + "--\r\n";
    const std::string lock = "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                             "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
    struct Step {
        std::string request;
        int status; // 0: any answer
    } steps[] = {
        {"PUT /put.txt HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\n\r\nput\n", 201},
        {"MKCOL /made HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n", 201},
        {"LOCK /put.txt HTTP/1.1\r\nHost: test\r\nContent-Type: text/xml\r\nContent-Length: " +
             std::to_string(lock.size()) + "\r\n\r\n" + lock,
         0},
        {"POST / HTTP/1.1\r\nHost: test\r\nContent-Type: multipart/form-data; boundary=" + boundary +
             "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
         0},
    };
    for (const Step &step : steps) {
        Client c(port);
        ASSERT_TRUE(c.send_all(step.request));
        const int status = c.response().status;
        if (step.status) {
            EXPECT_EQ(status, step.status) << step.request.substr(0, step.request.find('\r'));
        }
    }
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.file("www/uploaded.txt")); }));

    struct Row {
        const char *file;
        const char *what;
    } rows[] = {
        {"error.log", "the error log"},      {"access.log", "the access log"},
        {"httpd.pid", "the pid file"},       {"www/put.txt", "a file put by WebDAV"},
        {"www/made", "a folder made by MKCOL"}, {"lock.db", "the lock database"},
        {"www/uploaded.txt", "an upload"},
    };
    for (const Row &row : rows) {
        struct stat st {};
        ASSERT_EQ(lstat(dir.file(row.file).c_str(), &st), 0) << row.what;
        EXPECT_EQ(st.st_mode & 077, 0u) << row.what << " has mode " << std::oct << (st.st_mode & 07777);
    }
}
