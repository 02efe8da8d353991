#pragma once
// The request parser: request line and header lines of HTTP/1.0 and 1.1,
// with the server's status decisions (400, 411, 413, 417, 501, 505).

#include <cstddef>

struct server;
struct connection;
struct buffer;
struct array;

// 1 when a body of request.content_length bytes must be read, else 0 (also
// after every error: http_status_code is then set).
int http_request_parse(server *srv, connection *con);

// 0 for a valid host (or none), -1 for an invalid one.
int request_check_hostname(server *srv, connection *con, buffer *host);

// Splits a comma-separated value into trimmed string elements; 0.
int http_request_split_value(array *vals, buffer *b);

// 1 when the byte may appear in a request URI.
int request_uri_is_valid_char(unsigned char c);

// The largest body the server accepts (2^31 - 1 bytes); above it is 413.
enum : long long { HTTP_REQUEST_MAX_BODY = 2147483647LL };
