#pragma once
// Reading the configuration file: the tokenizer, the parse context shared by
// the grammar and the included texts, the key tables that turn parsed values
// into typed settings, and the per-connection overlay of those settings.

#include <cstddef>
#include <vector>

#include "webserver/array.h"
#include "webserver/base.h"
#include "webserver/buffer.h"

// How one row of a key table converts its value.
enum config_value_type {
    T_CONFIG_UNSET = 0,
    T_CONFIG_STRING = 1,      // a string into a buffer
    T_CONFIG_SHORT = 2,       // an integer into an unsigned short (low 16 bits)
    T_CONFIG_BOOLEAN = 3,     // "enable" / "disable" into an unsigned short
    T_CONFIG_ARRAY = 4,       // a list of strings into an array
    T_CONFIG_LOCAL = 5,       // accepted; the owner reads it itself
    T_CONFIG_DEPRECATED = 6,  // destination is the explanatory text
    T_CONFIG_UNSUPPORTED = 7, // destination is the explanatory text
};

// Carried in the tables for the reader's sake; nothing tests it.
enum config_scope {
    T_CONFIG_SCOPE_UNSET = 0,
    T_CONFIG_SCOPE_SERVER = 1,
    T_CONFIG_SCOPE_CONNECTION = 2,
};

// One row of a key table; a table ends with a row whose key is NULL.
struct config_key_entry {
    const char *key;
    void *destination; // buffer*, unsigned short*, array*, or const char* text
    config_value_type type;
    config_scope scope;
};

// State of one reading (the main file with everything it includes).
struct config_parse_context {
    server *srv;
    int ok;                                   // 1 while no error occurred
    array *all_configs;                       // the server's config_context
    std::vector<data_config *> configs_stack; // enclosing blocks of `current`
    data_config *current;                     // the block receiving assignments
    buffer *base_directory;                   // main file's directory with its slash, or empty
    int text_depth;                           // texts (files, command outputs) being parsed
};

// Tokenizer over one text (a file or a command's output).
struct config_tokenizer_t {
    const buffer *source; // file name or command, for messages
    const char *input;    // a NUL byte ends the text early
    size_t offset;
    size_t length;
    int column;           // from 1
    int line;             // from 1
    int expect_key;       // 1: an equals sign is an assignment
    int paren_depth;
    int in_condition;     // between a dollar sign and the comparison
};

// Token numbers handed from the tokenizer to the grammar.
enum config_token {
    TK_END = 0,
    TK_EOL = 1,
    TK_ASSIGN = 2,
    TK_APPEND = 3,
    TK_LKEY = 4,
    TK_PLUS = 5,
    TK_STRING = 6,
    TK_INTEGER = 7,
    TK_LPARAN = 8,
    TK_RPARAN = 9,
    TK_COMMA = 10,
    TK_ARRAY_ASSIGN = 11,
    TK_GLOBAL = 12,
    TK_LCURLY = 13,
    TK_RCURLY = 14,
    TK_ELSE = 15,
    TK_DOLLAR = 16,
    TK_SRVVARNAME = 17,
    TK_LBRACKET = 18,
    TK_RBRACKET = 19,
    TK_EQ = 20,
    TK_MATCH = 21,
    TK_NE = 22,
    TK_NOMATCH = 23,
    TK_INCLUDE = 24,
    TK_INCLUDE_SHELL = 25,
};

// Reads the main configuration file into srv->config_context, srv->config
// and srv->config_storage. 0, or -1 after reporting the error.
int config_read(server *srv, const char *path);

// Parse context for a reading; config_read makes its own. The context's
// base directory is empty; the caller may set it.
void config_parse_context_init(config_parse_context *ctx, server *srv);
void config_parse_context_free(config_parse_context *ctx);

// Creates the global context (key "global", index 0) in srv->config_context,
// which must be empty, and makes it ctx->current. 0 or -1.
int config_global_context_init(server *srv, config_parse_context *ctx);

// Parses base directory + name into the current block. 0 or -1.
int config_parse_file(server *srv, config_parse_context *ctx, const char *fn);
// Parses the standard output of a shell command into the current block; the
// command runs in the base directory. 0 or -1.
int config_parse_cmd(server *srv, config_parse_context *ctx, const char *cmd);
// Runs the tokenizer and the grammar over one text. 0 or -1.
int config_parse(server *srv, config_parse_context *ctx, config_tokenizer_t *t);

void config_tokenizer_init(config_tokenizer_t *t, const buffer *source, const char *input, size_t length);
// 1 with a token (number and text), 0 at the end of the text, -1 after
// reporting an error.
int config_tokenizer(server *srv, config_tokenizer_t *t, int *token_id, buffer *token);

// Joins two values by the rules of `+` and `+=`; takes ownership of a, not of
// b. The merged value, or NULL (a freed) when the kinds cannot be merged.
data_value *configparser_merge_data(data_value *a, const data_value *b);

// Key tables.
int config_insert_values_internal(server *srv, const array *ca, const config_key_entry *cv);
int config_insert_values_global(server *srv, const array *ca, const config_key_entry *cv);
// Builds srv->config_storage and converts the core keys of every context.
int config_insert(server *srv);
// Start-up checks and derived defaults on the global context. 0 or -1.
int config_set_defaults(server *srv);
// Logs every key of every context that no key table asked for and that is
// not a variable. Returns the number of such keys.
int config_log_unknown_keys(server *srv);

// Per connection.
int config_setup_connection(server *srv, connection *con);
int config_patch_connection(server *srv, connection *con, cond_kind kind);

// Condition evaluation (cached per connection and request).
bool config_check_cond(server *srv, connection *con, data_config *dc);
void config_cond_cache_reset(server *srv, connection *con);
// kind COND_LAST_ELEMENT forgets every context's result.
void config_cond_cache_reset_item(server *srv, connection *con, cond_kind kind);
// The conditions decided for another URI path of the same request (a COPY's
// destination, a file an upload form names), with the request's other facts
// (host, socket, ...) as they stand. Between begin and end the connection's
// uri.path is `path` and every condition's outcome is forgotten, while the
// kinds of condition that may be decided at this stage stay as they were; end
// puts the request's own path back and forgets the other path's outcomes.
struct config_other_uri_path {
    buffer *own;
    buffer *other;
    int valid[COND_LAST_ELEMENT];
};
void config_other_uri_path_begin(server *srv, connection *con, const char *path, size_t len,
                                 config_other_uri_path *saved);
void config_other_uri_path_end(server *srv, connection *con, config_other_uri_path *saved);
// Frees a connection's n condition-cache entries with their matched texts.
void config_cond_cache_free(cond_cache_t *cache, size_t n);
// Appends capture n of the context's last match; 1, or 0 when there is none.
int config_append_cond_match_buffer(connection *con, data_config *dc, buffer *buf, int n);
// The port of an IPv4 or IPv6 address in host byte order.
unsigned short sock_addr_get_port(const sock_addr *addr);
