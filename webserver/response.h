#pragma once
// The response pipeline: request URI to physical path through the module
// hooks, conditional requests, the directory redirect, and the rendering of
// the status line and headers. Also the response-header helpers the modules
// use and the HTTP date caches.

#include <cstddef>
#include <ctime>

#include "webserver/plugin.h"

struct server;
struct connection;
struct buffer;
union sock_addr;

handler_result http_response_prepare(server *srv, connection *con);

// The request's view, in two steps around the handle_uri_raw hooks. Split:
// forget cached condition results, load the settings of the server socket
// and of the conditions known from the header, fill uri.scheme and
// uri.authority, and split the request URI (fragment dropped) into
// uri.path_raw and uri.query. Clean: uri.path decoded and simplified, then
// the settings of the conditions on the URL and the query. The upload module
// runs both while the body arrives, to ask the authentication decision.
void http_response_split_uri(server *srv, connection *con);
void http_response_clean_uri(server *srv, connection *con);
int http_response_write_header(server *srv, connection *con);

int response_header_insert(server *srv, connection *con, const char *key, size_t keylen, const char *value,
                           size_t vallen);
int response_header_overwrite(server *srv, connection *con, const char *key, size_t keylen, const char *value,
                              size_t vallen);

int http_response_redirect_to_directory(server *srv, connection *con);

// Queues the page of the connection's error status, with the reason (a
// sentence; may be nullptr) that tells the client why, and sets its
// Content-Type.
void http_response_append_error_page(server *srv, connection *con, const char *reason);
// Answers with the status and a page that gives the reason: the request is
// finished and the page goes with the status.
handler_result http_response_refuse(server *srv, connection *con, int status, const char *reason);
// The reason a name for files being written is refused as a new name.
extern const char RESERVED_NAME_REASON[];

// The HTTP date text of t. The buffer is the calling thread's own copy: it
// stays valid until the same thread asks again.
buffer *strftime_cache_get(server *srv, time_t t);

handler_result http_response_handle_cachable(server *srv, connection *con, buffer *mtime);

int get_sa_len(const sock_addr *addr);
