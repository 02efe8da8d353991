#pragma once
// The running browser uploads, for the progress answer. A connection's
// thread registers its upload when it creates the file and removes it when
// the connection is reset; another connection's thread asks for the
// percentage. The registry keeps its own copy of the target path, so no
// thread ever reads a buffer that another one may be rewriting; the written
// count is the connection's atomic upload_bytes_written.

#include <cstddef>
#include <string_view>

struct connection;

// Registers (or replaces) con's running upload: its target path (the
// decoded request path and the file name) and its request body length.
void upload_registry_set(const connection *con, std::string_view target_path, size_t content_length);
// Forgets con's upload; nothing when it has none.
void upload_registry_clear(const connection *con);
// The percentage of the upload, other than self's, whose target path is
// `path`: file bytes written times 100 over the body length, cut to an
// integer (100 for an empty body); -1 when there is no such upload.
int upload_registry_percent(const connection *self, std::string_view path);
