#pragma once
// Authentication: Basic and Digest against a user file, and the SESSID
// login cookie.

#include <ctime>
#include <string>
#include <string_view>

#include "webserver/plugin.h"

int mod_auth_plugin_init(plugin *p);

// 1 when this server's authentication module would let the request through
// (no rule covers con->uri.path, the path is excluded, or the credentials
// are good), 0 when it would refuse it. Decided on uri.path and the settings
// the connection has now; nothing is written to the connection. The
// browser-upload module asks it before it stores or deletes anything.
int http_auth_request_allowed(server *srv, connection *con);

// 1 when the request's credentials would let a request for `path` alone (a
// decoded, simplified URI path of this server) through, with the settings
// that hold for that path; 0 when it would be refused. Nothing is written to
// the connection. The WebDAV module asks it before it reveals the state of a
// resource an "If" header names.
int http_auth_path_allowed(server *srv, connection *con, const std::string &path);

// Seconds added to the server's clock when Digest nonces are issued and
// checked. Tests move it to age a nonce; 0 in normal runs.
void http_auth_set_clock_offset(time_t seconds);

// The clock (seconds) of the brake on password guessing; null, the normal
// case, is the server's own clock. Tests hold it still and move it.
void http_auth_set_brake_clock(time_t (*now)(void));

// 1 when `name` in the folder open as `dirfd` is (or, made there, would be)
// a user file named by any context of this server's configuration; 0
// otherwise. No upload, delete or unpacking writes such a name.
int http_auth_is_user_file(server *srv, int dirfd, const char *name);

// The module's decision for the connection's uri.path as it stands (with the
// condition contexts that match it): HANDLER_GO_ON when allowed (or when the
// module is not loaded), HANDLER_FINISHED with the status and challenge set
// otherwise. Lets another module ask about a second path of one request.
handler_result mod_auth_check_request(server *srv, connection *con);

// Fields of a Digest Authorization header (the text after "Digest ").
struct digest_fields {
    std::string username, realm, nonce, uri, algorithm, qop, cnonce, nc, response;
    bool has[9] = {};
};

// Reads the fields; unknown ones are stepped over. Never fails: missing
// fields stay empty for the caller to refuse.
void http_auth_digest_parse(std::string_view text, digest_fields *f);
