// Many connections at once through every module: each answer must be the
// one its own request asked for, and the access log must hold whole lines.

#include <atomic>
#include <memory>
#include <sstream>

#include "tests/webserver/modules/modules_fixture.h"

namespace modules_test {
namespace {

// Runs eight client threads against one server, each cycling through a byte range, an accepted
// login, a refused login and a file with ETags disabled. Each thread checks every answer it reads
// against what it just asked for and adds mismatches to a shared counter. Once the clients and
// then the server have finished, the access log is read back and checked line by line.
TEST(ModulesConcurrency, ParallelRequestsKeepTheirOwnSettingsAndLogLines) {
    std::string log_path, log_text;
    std::atomic<int> wrong{0};
    const int threads = 8, per_thread = 25;
    {
        // The format puts each record between < and >, so a torn or merged line can be recognised
        // below.
        ModulesHttpd httpd("accesslog.filename = \"ALIAS/access.log\"\n"
                           "accesslog.format = \"<%s %U %u>\"\n"
                           "auth.backend = \"plain\"\n"
                           "auth.backend.plain.userfile = \"ALIAS/users\"\n"
                           "auth.require = ( \"/locked/\" => ( \"method\" => \"basic\", \"realm\" => \"R\", "
                           "\"require\" => \"valid-user\" ) )\n"
                           "$HTTP[\"url\"] =~ \"^/noetag/\" { static-file.etags = \"disable\" }\n",
                           [](ModulesHttpd &h) {
                               write_file(h.dir.file("users"), "u1:p1\nu2:p2\n");
                               h.put("ten.txt", "0123456789");
                               h.put("locked/a.txt", "locked\n");
                               h.put("noetag/a.txt", "plain\n");
                           },
                           true);
        ASSERT_TRUE(httpd.started);
        log_path = httpd.dir.file("access.log");
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++) {
            pool.emplace_back([&, t] {
                auto c = std::make_unique<Client>(httpd.port);
                for (int i = 0; i < per_thread; i++) {
                    // Neighbouring threads are on different kinds at the same step: at i = 0,
                    // threads 0 to 3 send kinds 0 to 3.
                    int kind = (t + i) % 4;
                    std::string req;
                    // With t = 3 and i = 17 the kind is 0 and the range is 7-9, so the body must
                    // be "789".
                    if (kind == 0) req = httpd_test::get("/ten.txt", "Range: bytes=" + std::to_string(i % 10) + "-9\r\n");
                    if (kind == 1) req = httpd_test::get("/locked/a.txt", "Authorization: Basic dTE6cDE=\r\n");
                    if (kind == 2) req = httpd_test::get("/locked/a.txt", "Authorization: Basic dTE6cDI=\r\n");
                    if (kind == 3) req = httpd_test::get("/noetag/a.txt");
                    // A failed send ends this thread early, so the line count at the end falls
                    // short too.
                    if (!c->send_all(req)) {
                        wrong++;
                        return;
                    }
                    Client::Response r = c->response();
                    bool ok = false;
                    if (kind == 0) ok = r.status == 206 && r.body == std::string("0123456789").substr((size_t)(i % 10));
                    if (kind == 1) ok = r.status == 200 && r.body == "locked\n";
                    if (kind == 2) ok = r.status == 401;
                    if (kind == 3) ok = r.status == 200 && r.header("ETag").empty();
                    if (!ok) wrong++;
                    // Otherwise the connection is reused, so requests of different kinds follow
                    // each other on it.
                    if (r.status == 401 || r.header("Connection") == "close") c = std::make_unique<Client>(httpd.port);
                }
            });
        }
        for (auto &th : pool) th.join();
        // Stopping joins the server thread, so the log is read only after the server has returned.
        httpd.stop();
        log_text = read_file(log_path);
    }
    EXPECT_EQ(wrong.load(), 0);
    std::istringstream in(log_text);
    int lines = 0;
    for (std::string line; std::getline(in, line); lines++) {
        // Two records run together, as in "<a><b>", pass the end checks but fail on the second
        // '<'.
        bool whole = line.size() > 2 && line.front() == '<' && line.back() == '>' &&
                     line.find('<', 1) == std::string::npos;
        EXPECT_TRUE(whole) << line;
    }
    // 8 * 25 = 200 lines, with refused requests logged as well.
    EXPECT_EQ(lines, threads * per_thread);
}

} // namespace
} // namespace modules_test
