#pragma once
// Response body framing: file ranges on the write queue, in HTTP/1.1 chunked
// transfer encoding when the response uses it.

#include <sys/types.h>

struct server;
struct connection;
struct buffer;

// Bit of connection.response.transfer_encoding.
enum { HTTP_TRANSFER_ENCODING_CHUNKED = 1 };

// -1 for a NULL connection, else 0.
int http_chunk_append_file(server *srv, connection *con, const buffer *fn, off_t offset, off_t len);
