// Fuzz target: one request header through the request parser, on a
// connection of a server that read a small configuration, then a reset of
// the connection for the next input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "webserver/base.h"
#include "webserver/configfile.h"
#include "webserver/connections.h"
#include "webserver/log.h"
#include "webserver/request.h"

namespace {

server *srv;
connection *con;

void setup() {
    char dir[] = "/tmp/tarn-request-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    std::string conf = std::string(dir) + "/httpd.conf";
    FILE *f = fopen(conf.c_str(), "w");
    if (f == nullptr) abort();
    fprintf(f, "server.document-root = \"%s\"\nserver.max-request-size = 1024\n", dir);
    fclose(f);
    srv = server_init();
    if (config_read(srv, conf.c_str()) != 0 || config_set_defaults(srv) != 0) abort();
    unlink(conf.c_str());
    rmdir(dir);
    con = connection_init(srv);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (srv == nullptr) setup();
    connection_reset(srv, con);
    buffer_copy_string_len(con->request.request, reinterpret_cast<const char *>(data), size);
    con->request_count = 1 + (size & 1);
    con->bytes_read = (off_t)size;
    int body = http_request_parse(srv, con);
    // A body is asked for only with a length the parser accepted.
    if (body && (con->request.content_length == 0 || con->request.content_length > 2147483647u)) abort();
    if (body && con->http_status_code != 0) abort();
    return 0;
}
