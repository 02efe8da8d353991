#pragma once
// A server record holding just what the error log, the module framework and
// the stat cache read, with its error log going to a temporary file the test
// can read back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "webserver/base.h"
#include "webserver/buffer.h"
#include "webserver/log.h"
#include "tests/support/temp_dir.h"

struct TestServer {
    server *srv;
    TempDir dir;
    std::string log_path;

    TestServer() : srv(new server{}) {
        srv->errorlog_fd = -1;
        srv->errorlog_mode = ERRORLOG_STDERR;
        srv->errorlog_buf = buffer_init();
        srv->ts_debug_str = buffer_init();
        srv->srvconf.errorlog_file = buffer_init();
        srv->cur_ts = 1714557600; // 2024-05-01 10:00:00 UTC
        log_path = dir.file("error.log");
    }

    // Sends the log to log_path.
    void log_to_file() {
        buffer_copy_string(srv->srvconf.errorlog_file, log_path.c_str());
        ASSERT_EQ(log_error_open(srv), 0);
    }

    std::string log_text() const { return read_file(log_path); }

    ~TestServer() {
        log_error_close(srv);
        buffer_free(srv->errorlog_buf);
        buffer_free(srv->ts_debug_str);
        buffer_free(srv->srvconf.errorlog_file);
        delete srv;
    }
};
