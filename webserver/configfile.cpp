// Reading the configuration: the tokenizer, the reading entry point, files
// and command outputs as texts, and the normalisation of the module list.

#include "webserver/configfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "webserver/etag.h"
#include "webserver/log.h"
#include "webserver/proc_open.h"
#include "webserver/stream.h"

// A text that includes itself (directly or through others) would otherwise
// recurse until the stack runs out. The configuration is read on the server's
// 80 KiB thread stack: eight texts of the deepest nesting the grammar allows
// still fit there.
enum { CONFIG_MAX_TEXT_DEPTH = 8 };

// The tokenizer borrows both the text and the source name, so both must stay alive until the parse
// is over. The source name serves only for error messages. Line and column start at 1, and
// expect_key starts set because a text may begin with an assignment.
void config_tokenizer_init(config_tokenizer_t *t, const buffer *source, const char *input, size_t length) {
    t->source = source;
    t->input = input;
    t->offset = 0;
    t->length = length;
    t->column = 1;
    t->line = 1;
    t->expect_key = 1;
    t->paren_depth = 0;
    t->in_condition = 0;
}

// Returns -1 so that a caller can report and fail in one return statement. The format has one
// letter per argument that follows it (s for a string, b for a buffer, d for an int), so adding or
// removing an argument means changing the format too.
static int config_tokenizer_error(server *srv, const config_tokenizer_t *t, const char *msg) {
    log_error_write(srv, __FILE__, __LINE__, "sbsdsds", "source:", t->source, "line:", t->line, "pos:", t->column,
                    msg);
    return -1;
}

// A NUL byte ends the text just as the length does, so anything after an embedded NUL is not read.
static bool tokenizer_at_end(const config_tokenizer_t *t, size_t off) {
    return off >= t->length || t->input[off] == '\0';
}

// The byte after the current one, or NUL past the end of the text.
static char tokenizer_peek(const config_tokenizer_t *t, size_t ahead) {
    // The NUL given past the end equals none of the characters the callers compare with, so an
    // operator cut off by the end of the text falls into their error or single-character branch
    // without a separate bounds check.
    size_t off = t->offset + ahead;
    return tokenizer_at_end(t, off) ? '\0' : t->input[off];
}

// Consumes one line end (CR LF counts as one) and counts it.
static void tokenizer_skip_line_end(config_tokenizer_t *t) {
    // For CR LF the offset moves by two but the line by one; a lone CR or a lone LF moves both by
    // one. The caller must already stand on a CR or LF, since that byte is consumed without a
    // check.
    if (t->input[t->offset] == '\r' && tokenizer_peek(t, 1) == '\n')
        t->offset++;
    t->offset++;
    t->line++;
    t->column = 1;
}

// Stops in front of the line end instead of consuming it. After "a = 1 # note" the line end is
// therefore still there to produce the EOL that closes the assignment.
static void tokenizer_skip_comment(config_tokenizer_t *t) {
    while (!tokenizer_at_end(t, t->offset) && t->input[t->offset] != '\r' && t->input[t->offset] != '\n')
        t->offset++;
}

// The cast matters because plain char may be signed: a byte above 127 would otherwise reach the
// classifier as a negative number.
static bool is_name_char(char c) {
    return light_isalnum((unsigned char)c) || c == '.' || c == '_' || c == '-';
}

// Reads from the opening quote to the next unescaped one and leaves the text between them in
// token. The position in t moves only on success, so an error about a missing quote is reported
// where the string begins, not at the end of the text.
static int tokenizer_string(server *srv, config_tokenizer_t *t, buffer *token) {
    size_t i = t->offset + 1;
    buffer_copy_string_len(token, "", 0);
    for (;;) {
        if (tokenizer_at_end(t, i))
            return config_tokenizer_error(srv, t, "missing closing quote");
        char c = t->input[i];
        if (c == '"')
            break;
        // Only a backslash directly before a quote is an escape. Any other backslash is copied as
        // it stands: the input a\"b\d becomes a"b\d, so a regular expression needs no doubled
        // backslashes.
        if (c == '\\' && !tokenizer_at_end(t, i + 1) && t->input[i + 1] == '"') {
            buffer_append_string_len(token, "\"", 1);
            i += 2;
            continue;
        }
        buffer_append_string_len(token, &t->input[i], 1);
        i++;
    }
    i++; // closing quote
    // Both quotes count towards the column: "ab" advances it by 4, although the token holds 2
    // characters.
    t->column += (int)(i - t->offset);
    t->offset = i;
    return TK_STRING;
}

// Delivers the next token: 1 with token_id and token filled in, 0 at the end of the text, -1 after
// an error that was already logged. What a character means depends on state carried in t between
// calls, namely the parenthesis depth and whether a condition is being read.
int config_tokenizer(server *srv, config_tokenizer_t *t, int *token_id, buffer *token) {
    int tid = 0;

    // Zero means that no token was found yet, so the loop goes on over blanks, comments and other
    // skipped input. This relies on no token id of the grammar being 0.
    while (tid == 0 && !tokenizer_at_end(t, t->offset)) {
        char c = t->input[t->offset];
        switch (c) {
        case '=':
            // The parenthesis test comes first, so inside an array an equal sign has to be part of
            // =>, whatever the other flags say. Outside, the same character is a comparison within
            // a condition and an assignment elsewhere.
            if (t->paren_depth > 0) {
                if (tokenizer_peek(t, 1) != '>')
                    return config_tokenizer_error(srv, t, "use => for assignments in arrays");
                t->offset += 2;
                buffer_copy_string_len(token, CONST_STR_LEN("=>"));
                tid = TK_ARRAY_ASSIGN;
            } else if (t->in_condition) {
                char n = tokenizer_peek(t, 1);
                if (n == '=') {
                    buffer_copy_string_len(token, CONST_STR_LEN("=="));
                    tid = TK_EQ;
                } else if (n == '~') {
                    buffer_copy_string_len(token, CONST_STR_LEN("=~"));
                    tid = TK_MATCH;
                } else {
                    return config_tokenizer_error(srv, t, "only =~ and == are allowed in the condition");
                }
                t->offset += 2;
                // The operator ends the special reading of a condition. What follows, such as the
                // string to compare with and the block behind it, is read by the ordinary rules
                // again.
                t->expect_key = 1;
                t->in_condition = 0;
            } else if (t->expect_key) {
                t->offset++;
                t->column++;
                buffer_copy_string_len(token, CONST_STR_LEN("="));
                tid = TK_ASSIGN;
            } else {
                return config_tokenizer_error(srv, t, "unexpected equal-sign: =");
            }
            break;
        case '!':
            // An exclamation mark has a meaning only as the start of != or !~ between a dollar
            // sign and its operator; anywhere else it is an error.
            if (t->in_condition) {
                char n = tokenizer_peek(t, 1);
                if (n == '=') {
                    buffer_copy_string_len(token, CONST_STR_LEN("!="));
                    tid = TK_NE;
                } else if (n == '~') {
                    buffer_copy_string_len(token, CONST_STR_LEN("!~"));
                    tid = TK_NOMATCH;
                } else {
                    return config_tokenizer_error(srv, t, "only !~ and != are allowed in the condition");
                }
                t->offset += 2;
                t->expect_key = 1;
                t->in_condition = 0;
            } else {
                return config_tokenizer_error(srv, t, "unexpected exclamation-marks: !");
            }
            break;
        case '\t':
        case ' ':
            t->offset++;
            t->column++;
            break;
        case '\n':
        case '\r':
            // Within parentheses a line end is mere white space, so an array can be spread over
            // several lines without an EOL reaching the grammar. The line is still counted for
            // error messages.
            if (t->paren_depth > 0) {
                tokenizer_skip_line_end(t);
                break;
            }
            // One EOL stands for every line end, blank and comment that
            // follows, so blank lines never reach the grammar.
            tokenizer_skip_line_end(t);
            // For example "a = 1 # x", an empty line, "# y" and "b = 2" give one EOL between the
            // two assignments, while the line counter moves from 1 to 4.
            while (!tokenizer_at_end(t, t->offset)) {
                char d = t->input[t->offset];
                if (d == '\n' || d == '\r') {
                    tokenizer_skip_line_end(t);
                } else if (d == ' ' || d == '\t') {
                    t->offset++;
                    t->column++;
                } else if (d == '#') {
                    tokenizer_skip_comment(t);
                } else {
                    break;
                }
            }
            t->expect_key = 1;
            buffer_copy_string_len(token, CONST_STR_LEN("(EOL)"));
            tid = TK_EOL;
            break;
        case ',':
            // A comma outside parentheses is dropped without a token: tid stays 0 and the loop
            // goes on with the next character.
            t->offset++;
            t->column++;
            if (t->paren_depth > 0) {
                buffer_copy_string_len(token, CONST_STR_LEN("(COMMA)"));
                tid = TK_COMMA;
            }
            break;
        case '"': {
            int r = tokenizer_string(srv, t, token);
            if (r < 0)
                return -1;
            tid = r;
            break;
        }
        case '(':
            t->offset++;
            // The depth decides how equal signs, commas and line ends are read, so it has to
            // change with the very token that opens or closes a list.
            t->paren_depth++;
            buffer_copy_string_len(token, CONST_STR_LEN("("));
            tid = TK_LPARAN;
            break;
        case ')':
            t->offset++;
            t->paren_depth--;
            buffer_copy_string_len(token, CONST_STR_LEN(")"));
            tid = TK_RPARAN;
            break;
        case '$':
            t->offset++;
            // From here to the comparison operator, names consist of letters only and an equal
            // sign must begin == or =~. In $HTTP["host"] == "a" this covers everything from the
            // dollar sign to the operator.
            t->in_condition = 1;
            t->expect_key = 0;
            buffer_copy_string_len(token, CONST_STR_LEN("$"));
            tid = TK_DOLLAR;
            break;
        case '+':
            // The two-character form is tried first; otherwise += would come out as a plus
            // followed by a separate equal sign.
            if (tokenizer_peek(t, 1) == '=') {
                t->offset += 2;
                buffer_copy_string_len(token, CONST_STR_LEN("+="));
                tid = TK_APPEND;
            } else {
                t->offset++;
                buffer_copy_string_len(token, CONST_STR_LEN("+"));
                tid = TK_PLUS;
            }
            break;
        case '{':
            t->offset++;
            buffer_copy_string_len(token, CONST_STR_LEN("{"));
            tid = TK_LCURLY;
            break;
        case '}':
            t->offset++;
            buffer_copy_string_len(token, CONST_STR_LEN("}"));
            tid = TK_RCURLY;
            break;
        case '[':
            t->offset++;
            buffer_copy_string_len(token, CONST_STR_LEN("["));
            tid = TK_LBRACKET;
            break;
        case ']':
            t->offset++;
            buffer_copy_string_len(token, CONST_STR_LEN("]"));
            tid = TK_RBRACKET;
            break;
        case '#':
            tokenizer_skip_comment(t);
            break;
        // Everything else is a word: a variable name within a condition, a number if it starts
        // with a digit, or else a key or keyword. Each takes the longest run of its own
        // characters, and i marks the end of that run while t->offset still marks its start.
        default: {
            size_t i = t->offset;
            // In $HTTP["host"] the run stops at the bracket and yields HTTP. An empty run means an
            // unusable character, and a run that reaches the end of the text is an error too,
            // because a condition cannot end with the name.
            if (t->in_condition) {
                while (!tokenizer_at_end(t, i) && light_isalpha((unsigned char)t->input[i]))
                    i++;
                if (i == t->offset || tokenizer_at_end(t, i))
                    return config_tokenizer_error(srv, t, "invalid character in condition");
                tid = TK_SRVVARNAME;
            } else if (light_isdigit((unsigned char)c)) {
                while (!tokenizer_at_end(t, i) && light_isdigit((unsigned char)t->input[i]))
                    i++;
                tid = TK_INTEGER;
            } else {
                while (!tokenizer_at_end(t, i) && is_name_char(t->input[i]))
                    i++;
                if (i == t->offset || tokenizer_at_end(t, i))
                    return config_tokenizer_error(srv, t, "invalid character in variable name");
                tid = TK_LKEY;
            }
            // The token has to be copied before the offset moves, since both its start and its
            // length are taken from t->offset.
            buffer_copy_string_len(token, t->input + t->offset, i - t->offset);
            t->column += (int)(i - t->offset);
            t->offset = i;
            // Keywords are looked for only after the whole word was read, and the whole word must
            // match. That keeps include_shell apart from include and leaves a key such as global.x
            // an ordinary name.
            if (tid == TK_LKEY) {
                if (buffer_is_equal_string(token, CONST_STR_LEN("include")))
                    tid = TK_INCLUDE;
                else if (buffer_is_equal_string(token, CONST_STR_LEN("include_shell")))
                    tid = TK_INCLUDE_SHELL;
                else if (buffer_is_equal_string(token, CONST_STR_LEN("global")))
                    tid = TK_GLOBAL;
                else if (buffer_is_equal_string(token, CONST_STR_LEN("else")))
                    tid = TK_ELSE;
            }
            break;
        }
        }
    }

    // The text ran out without another token. token_id is left untouched, so the caller must look
    // at the return value first.
    if (tid == 0)
        return 0;
    *token_id = tid;
    return 1;
}

// Prepares a context that has no current block yet; config_global_context_init supplies that. The
// list of blocks belongs to the server and is merely referred to, while the base directory is
// owned here and has to be released with config_parse_context_free.
void config_parse_context_init(config_parse_context *ctx, server *srv) {
    ctx->srv = srv;
    ctx->ok = 1;
    ctx->all_configs = srv->config_context;
    ctx->configs_stack.clear();
    ctx->current = nullptr;
    ctx->base_directory = buffer_init();
    buffer_copy_string_len(ctx->base_directory, "", 0);
    ctx->text_depth = 0;
}

void config_parse_context_free(config_parse_context *ctx) {
    // Only the parser's own state goes away. The blocks that were read stay in the server's
    // config_context, which all_configs merely pointed to.
    buffer_free(ctx->base_directory);
    ctx->base_directory = nullptr;
    ctx->configs_stack.clear();
}

// Creates the block that holds all settings outside conditions. It must be the first entry, index
// 0, because the defaults, the connection set-up and the patching treat entry 0 as the global one.
int config_global_context_init(server *srv, config_parse_context *ctx) {
    // A configuration is read once per server. A failed read leaves its global block behind as
    // well, so a second attempt on the same server object is refused here.
    if (srv->config_context->used != 0) {
        log_error_write(srv, __FILE__, __LINE__, "s", "configuration was already read");
        return -1;
    }
    data_config *dc = data_config_init();
    buffer_copy_string_len(dc->key, CONST_STR_LEN("global"));
    dc->context_ndx = 0;
    array_insert_unique(srv->config_context, dc);
    ctx->current = dc;
    // The server's view and the block share one array: a key added to the block while parsing
    // shows up in srv->config as well.
    srv->config = dc->value;
    return 0;
}

// Runs one text with the nesting guard around it.
static int config_parse_text(server *srv, config_parse_context *ctx, const buffer *source, const char *input,
                             size_t length) {
    // The main file runs at depth 0 and raises it to 1. Seven further levels can nest inside it;
    // the next one finds the depth at 8 and is refused. Files and command outputs count alike, as
    // both come through here.
    if (ctx->text_depth >= CONFIG_MAX_TEXT_DEPTH) {
        log_error_write(srv, __FILE__, __LINE__, "sbs", "including", source, "failed: includes nest too deeply");
        return -1;
    }
    config_tokenizer_t t;
    config_tokenizer_init(&t, source, input, length);
    ctx->text_depth++;
    int ret = config_parse(srv, ctx, &t);
    // Lowered after a failed parse too, so the depth equals the number of texts being read at that
    // moment. Includes that follow one another, rather than nest, therefore do not use up the
    // limit.
    ctx->text_depth--;
    return ret;
}

// Reads one file, either the main one or an included one. The name is appended to the base
// directory without a separator, which works because that directory is either empty or ends in a
// slash.
int config_parse_file(server *srv, config_parse_context *ctx, const char *fn) {
    buffer *path = buffer_init();
    buffer_copy_string_buffer(path, ctx->base_directory);
    buffer_append_string(path, fn);

    stream s;
    s.start = nullptr;
    s.size = 0;
    int ret;
    if (stream_open(&s, path) != 0) {
        // Saved at once because the stat call below may overwrite errno, and the message should
        // give the reason why opening failed.
        int err = errno;
        struct stat st;
        // An empty file cannot be mapped but is a valid (empty) configuration.
        if (stat(path->ptr, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
            ret = 0;
        } else {
            log_error_write(srv, __FILE__, __LINE__, "Sbss", "opening configfile ", path, "failed:", strerror(err));
            ret = -1;
        }
    } else {
        // The parser works directly on the opened stream's bytes, and path names the source in its
        // messages, so the stream is closed and the path freed only after the parse has returned.
        ret = config_parse_text(srv, ctx, path, s.start, (size_t)s.size);
        stream_close(&s);
    }
    buffer_free(path);
    return ret;
}

// Runs a command and parses its standard output as configuration text. The output is collected
// completely before parsing starts, so a command that fails contributes nothing, even if it had
// already printed some valid lines.
int config_parse_cmd(server *srv, config_parse_context *ctx, const char *cmd) {
    // The command runs in the main file's directory so that its relative
    // paths mean what they mean for include; only the child changes its
    // working directory.
    const char *dir = ctx->base_directory->used < 2
                          ? nullptr
                          : ctx->base_directory->ptr;
    buffer *out = buffer_init();
    proc_handler proc;
    int status = 0;
    int ret = proc_open_buffer(&proc, cmd, dir, nullptr, out, nullptr, &status);
    if (ret != 0) {
        log_error_write(srv, __FILE__, __LINE__, "ssss", "opening", cmd, "failed:", strerror(errno));
        ret = -1;
    } else if (status != 0 && status != PROC_EXIT_UNKNOWN) {
        // (An unknown status means the host reaped the child itself: its
        // output is all there is to go by.)
        log_error_write(srv, __FILE__, __LINE__, "sssd", "include_shell command", cmd, "failed with exit status",
                        status);
        ret = -1;
    } else {
        // The command line itself serves as the source name, so an error in the generated text
        // points to the command that produced it.
        buffer *source = buffer_init_string(cmd);
        // The used count of a buffer includes its terminating NUL, which is not part of the text:
        // output of 10 bytes has used 11. A command that printed nothing may leave the buffer
        // without memory, hence the fallback to an empty string with length 0.
        ret = config_parse_text(srv, ctx, source, out->ptr ? out->ptr : "", out->used ? out->used - 1 : 0);
        buffer_free(source);
    }
    buffer_free(out);
    return ret;
}

// Puts the variables into the global block before the first line is parsed, so that the
// configuration can refer to them. Their var. prefix also keeps config_log_unknown_keys from
// reporting them.
static void config_predefine_variables(config_parse_context *ctx) {
    data_integer *pid = data_integer_init();
    buffer_copy_string_len(pid->key, CONST_STR_LEN("var.PID"));
    pid->value = (int)getpid();
    array_insert_unique(ctx->current->value, pid);

    char cwd[1087];
    // This is the working directory of the process, not the directory of the configuration file.
    // If it cannot be determined, or does not fit into the array with its NUL, var.CWD is left
    // undefined and reading goes on.
    if (getcwd(cwd, sizeof(cwd)) != nullptr) {
        data_string *ds = data_string_init();
        buffer_copy_string_len(ds->key, CONST_STR_LEN("var.CWD"));
        buffer_copy_string(ds->value, cwd);
        array_insert_unique(ctx->current->value, ds);
    }
}

// Builds a list element that carries a value but no key of its own, as a plain string in a
// configuration list does.
static data_string *module_name(const char *name) {
    data_string *ds = data_string_init();
    buffer_copy_string(ds->value, name);
    return ds;
}

// The module set is fixed; the list only has to be well formed, with the
// index module first and the directory and static-file modules last.
static int config_normalise_modules(server *srv) {
    data_value *du = array_get_element(srv->config, "server.modules");
    array *modules = array_init();
    if (du != nullptr) {
        if (du->type != TYPE_ARRAY) {
            fprintf(stderr, "server.modules must be an array");
            array_free(modules);
            return -1;
        }
        const array *given = static_cast<data_array *>(du)->value;
        if (array_get_element(given, "mod_indexfile") == nullptr)
            array_insert_unique(modules, module_name("mod_indexfile"));
        for (size_t i = 0; i < given->used; i++) {
            // The elements are copied because the old list is freed at the end, together with
            // everything in it.
            data_value *copy = given->data[i]->copy(given->data[i]);
            // Renumbered so that the inserted first element keeps its place.
            if (copy->is_index_key)
                buffer_reset(copy->key);
            array_insert_unique(modules, copy);
        }
        if (array_get_element(given, "mod_dirlisting") == nullptr)
            array_insert_unique(modules, module_name("mod_dirlisting"));
        if (array_get_element(given, "mod_staticfile") == nullptr)
            array_insert_unique(modules, module_name("mod_staticfile"));
    } else {
        array_insert_unique(modules, module_name("mod_indexfile"));
        array_insert_unique(modules, module_name("mod_dirlisting"));
        array_insert_unique(modules, module_name("mod_staticfile"));
    }
    data_array *da = data_array_init();
    buffer_copy_string_len(da->key, CONST_STR_LEN("server.modules"));
    // A new data_array comes with an array of its own, which has to be released before the
    // finished list takes its place, or it would leak.
    array_free(da->value);
    da->value = modules;
    // The replaced entry is the one du refers to, so du and given must not be used after it is
    // freed.
    data_value *old = array_replace(srv->config, da);
    if (old != nullptr)
        old->free(old);
    return 0;
}

// Reads the main file and everything it includes, then turns the result into typed settings. The
// order matters: the global block must exist before variables can be defined in it, and the module
// list must be normalised before config_insert converts server.modules. Returns 0 on success and
// nonzero on failure.
int config_read(server *srv, const char *path) {
    config_parse_context ctx;
    config_parse_context_init(&ctx, srv);

    const char *fn = path;
    const char *slash = strrchr(path, '/');
    if (slash != nullptr) {
        // The slash is kept: /etc/web/main.conf gives the base directory /etc/web/ and the name
        // main.conf. A path without a slash leaves the base directory empty, so files are found
        // relative to the working directory.
        buffer_copy_string_len(ctx.base_directory, path, (size_t)(slash - path) + 1);
        fn = slash + 1;
    }

    int ret = config_global_context_init(srv, &ctx);
    if (ret == 0) {
        config_predefine_variables(&ctx);
        ret = config_parse_file(srv, &ctx, fn);
    }
    // The context is needed for parsing alone and is released here on success and failure alike,
    // ahead of the early return.
    config_parse_context_free(&ctx);
    if (ret != 0)
        return ret;

    // Points srv->config at the global block for the steps that follow. The lookup finds it
    // because config_global_context_init stored it under this key.
    data_value *global = array_get_element(srv->config_context, "global");
    srv->config = static_cast<data_config *>(global)->value;

    if (config_normalise_modules(srv) != 0)
        return -1;
    if (config_insert(srv) != 0)
        return -1;
    return 0;
}

// ---------------------------------------------------------------------------
// Settings: the core key table, start-up defaults and the working settings
// of a connection.

static context_config *context_config_init_defaults(void) {
    context_config *s = static_cast<context_config *>(calloc(1, sizeof(context_config)));
    if (s == nullptr) {
        fputs("out of memory\n", stderr);
        abort();
    }
    s->mimetypes = array_init();
    s->document_root = buffer_init();
    s->server_name = buffer_init();
    s->error_handler = buffer_init();
    s->server_tag = buffer_init();
    s->errorfile_prefix = buffer_init();
    s->max_keep_alive_requests = 16;
    s->max_keep_alive_idle = 5;
    s->max_read_idle = 60;
    s->max_write_idle = 360;
    s->use_xattr = 0;
    s->follow_symlink = 1;
    s->range_requests = 1;
    s->ssl_pemfile = buffer_init();
    s->ssl_ca_file = buffer_init();
    s->ssl_cipher_list = buffer_init();
    s->ssl_use_sslv2 = 1;
    s->use_ipv6 = 0;
    s->is_ssl = 0;
    s->allow_http11 = 1;
    s->etag_use_inode = 1;
    s->etag_use_mtime = 1;
    s->etag_use_size = 1;
    s->force_lowercase_filenames = 0;
    s->kbytes_per_second = 0;
    s->global_kbytes_per_second = 0;
    s->global_bytes_per_second_cnt = 0;
    // Points into the structure itself, so a plain copy of the structure would still refer to the
    // counter of the original.
    s->global_bytes_per_second_cnt_ptr = &s->global_bytes_per_second_cnt;
    return s;
}

// Converts the parsed blocks into typed settings. config_storage[i] belongs to
// config_context->data[i], and later code relies on the two having the same index. Server-wide
// values go to srvconf, the others to the block's own settings.
int config_insert(server *srv) {
    size_t n = srv->config_context->used;
    server_config *sc = &srv->srvconf;
    // At least one slot is requested because calloc may return null for a size of zero, which
    // would be mistaken for lack of memory. Slots not reached after an error stay null.
    srv->config_storage = static_cast<context_config **>(calloc(n ? n : 1, sizeof(context_config *)));
    if (srv->config_storage == nullptr) {
        fputs("out of memory\n", stderr);
        abort();
    }
    buffer *stat_cache_string = buffer_init();

    int ret = 0;
    // The first block that fails to convert ends the loop, and its result is what the function
    // returns.
    for (size_t i = 0; i < n && ret == 0; i++) {
        const data_config *dc = static_cast<const data_config *>(srv->config_context->data[i]);
        context_config *s = context_config_init_defaults();
        srv->config_storage[i] = s;

        // Rebuilt for each block because the destinations in s change with it, while those in sc
        // stay the same. The type must fit the destination, as the untyped pointer hides a
        // mismatch from the compiler. Deprecated keys carry a hint in place of a destination, and
        // the null key ends the table. A new per-request setting also has to be added to
        // config_setup_connection and config_patch_one.
        const config_key_entry cv[] = {
            {"server.bind", sc->bindhost, T_CONFIG_STRING, T_CONFIG_SCOPE_SERVER},
            {"server.errorlog", sc->errorlog_file, T_CONFIG_STRING, T_CONFIG_SCOPE_SERVER},
            {"server.errorfile-prefix", s->errorfile_prefix, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
            {"server.chroot", sc->changeroot, T_CONFIG_STRING, T_CONFIG_SCOPE_SERVER},
            {"server.username", sc->username, T_CONFIG_STRING, T_CONFIG_SCOPE_SERVER},
            {"server.groupname", sc->groupname, T_CONFIG_STRING, T_CONFIG_SCOPE_SERVER},
            {"server.port", &sc->port, T_CONFIG_SHORT, T_CONFIG_SCOPE_SERVER},
            {"server.tag", s->server_tag, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
            {"server.use-ipv6", &s->use_ipv6, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
            {"server.modules", sc->modules, T_CONFIG_ARRAY, T_CONFIG_SCOPE_SERVER},
            {"server.event-handler", sc->event_handler, T_CONFIG_STRING, T_CONFIG_SCOPE_SERVER},
            {"server.pid-file", sc->pid_file, T_CONFIG_STRING, T_CONFIG_SCOPE_SERVER},
            {"server.max-request-size", &sc->max_request_size, T_CONFIG_SHORT, T_CONFIG_SCOPE_CONNECTION},
            {"server.max-worker", &sc->max_worker, T_CONFIG_SHORT, T_CONFIG_SCOPE_SERVER},
            {"server.document-root", s->document_root, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
            {"server.force-lowercase-filenames", &s->force_lowercase_filenames, T_CONFIG_BOOLEAN,
             T_CONFIG_SCOPE_SERVER},
            {"debug.log-condition-handling", &s->log_condition_handling, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_SERVER},
            {"server.max-keep-alive-requests", &s->max_keep_alive_requests, T_CONFIG_SHORT,
             T_CONFIG_SCOPE_CONNECTION},
            {"server.name", s->server_name, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
            {"server.max-keep-alive-idle", &s->max_keep_alive_idle, T_CONFIG_SHORT, T_CONFIG_SCOPE_CONNECTION},
            {"server.max-read-idle", &s->max_read_idle, T_CONFIG_SHORT, T_CONFIG_SCOPE_CONNECTION},
            {"server.max-write-idle", &s->max_write_idle, T_CONFIG_SHORT, T_CONFIG_SCOPE_CONNECTION},
            {"server.error-handler-404", s->error_handler, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
            {"server.max-fds", &sc->max_fds, T_CONFIG_SHORT, T_CONFIG_SCOPE_SERVER},
            {"server.follow-symlink", &s->follow_symlink, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
            {"server.kbytes-per-second", &s->global_kbytes_per_second, T_CONFIG_SHORT, T_CONFIG_SCOPE_CONNECTION},
            {"connection.kbytes-per-second", &s->kbytes_per_second, T_CONFIG_SHORT, T_CONFIG_SCOPE_CONNECTION},
            {"mimetype.use-xattr", &s->use_xattr, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
            {"mimetype.assign", s->mimetypes, T_CONFIG_ARRAY, T_CONFIG_SCOPE_CONNECTION},
            {"ssl.pemfile", s->ssl_pemfile, T_CONFIG_STRING, T_CONFIG_SCOPE_SERVER},
            {"ssl.engine", &s->is_ssl, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_SERVER},
            {"debug.log-file-not-found", &s->log_file_not_found, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_SERVER},
            {"debug.log-request-handling", &s->log_request_handling, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_SERVER},
            {"debug.log-response-header", &s->log_response_header, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_SERVER},
            {"debug.log-request-header", &s->log_request_header, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_SERVER},
            {"server.protocol-http11", &s->allow_http11, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_SERVER},
            {"debug.log-request-header-on-error", &sc->log_request_header_on_error, T_CONFIG_BOOLEAN,
             T_CONFIG_SCOPE_SERVER},
            {"debug.log-state-handling", &sc->log_state_handling, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_SERVER},
            {"ssl.ca-file", s->ssl_ca_file, T_CONFIG_STRING, T_CONFIG_SCOPE_SERVER},
            {"server.errorlog-use-syslog", &sc->errorlog_use_syslog, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_SERVER},
            {"server.range-requests", &s->range_requests, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
            {"server.stat-cache-engine", stat_cache_string, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
            {"server.max-connections", &sc->max_conns, T_CONFIG_SHORT, T_CONFIG_SCOPE_SERVER},
            {"server.network-backend", sc->network_backend, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
            {"server.upload-dirs", sc->upload_tempdirs, T_CONFIG_ARRAY, T_CONFIG_SCOPE_CONNECTION},
            {"server.core-files", &sc->enable_cores, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
            {"ssl.cipher-list", s->ssl_cipher_list, T_CONFIG_STRING, T_CONFIG_SCOPE_SERVER},
            {"ssl.use-sslv2", &s->ssl_use_sslv2, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
            {"etag.use-inode", &s->etag_use_inode, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_SERVER},
            {"etag.use-mtime", &s->etag_use_mtime, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_SERVER},
            {"etag.use-size", &s->etag_use_size, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_SERVER},

            {"server.host", (void *)"use server.bind instead", T_CONFIG_DEPRECATED, T_CONFIG_SCOPE_UNSET},
            {"server.docroot", (void *)"use server.document-root instead", T_CONFIG_DEPRECATED,
             T_CONFIG_SCOPE_UNSET},
            {"server.virtual-root", (void *)"load mod_simple_vhost and use simple-vhost.server-root instead",
             T_CONFIG_DEPRECATED, T_CONFIG_SCOPE_UNSET},
            {"server.virtual-default-host",
             (void *)"load mod_simple_vhost and use simple-vhost.default-host instead", T_CONFIG_DEPRECATED,
             T_CONFIG_SCOPE_UNSET},
            {"server.virtual-docroot", (void *)"load mod_simple_vhost and use simple-vhost.document-root instead",
             T_CONFIG_DEPRECATED, T_CONFIG_SCOPE_UNSET},
            {"server.userid", (void *)"use server.username instead", T_CONFIG_DEPRECATED, T_CONFIG_SCOPE_UNSET},
            {"server.groupid", (void *)"use server.groupname instead", T_CONFIG_DEPRECATED, T_CONFIG_SCOPE_UNSET},
            {"server.use-keep-alive", (void *)"use server.max-keep-alive-requests = 0 instead",
             T_CONFIG_DEPRECATED, T_CONFIG_SCOPE_UNSET},
            {"server.force-lower-case-files", (void *)"use server.force-lowercase-filenames instead",
             T_CONFIG_DEPRECATED, T_CONFIG_SCOPE_UNSET},

            {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
        };

        ret = config_insert_values_global(srv, dc->value, cv);
    }

    if (ret == 0) {
        // The engine is read as text and translated once all blocks are converted. Used below 2
        // covers both an untouched buffer and an empty string, so simple is the default; any other
        // spelling than the two accepted names is an error.
        if (stat_cache_string->used < 2 || buffer_is_equal_string(stat_cache_string, CONST_STR_LEN("simple"))) {
            sc->stat_cache_engine = STAT_CACHE_ENGINE_SIMPLE;
        } else if (buffer_is_equal_string(stat_cache_string, CONST_STR_LEN("disable"))) {
            sc->stat_cache_engine = STAT_CACHE_ENGINE_NONE;
        } else {
            log_error_write(srv, __FILE__, __LINE__, "sb",
                            "server.stat-cache-engine can be one of \"disable\", \"simple\", but not:",
                            stat_cache_string);
            ret = -1;
        }
    }
    buffer_free(stat_cache_string);
    return ret;
}

// Checks the global settings and fills in what depends on others, such as the port. It needs the
// result of config_insert and has to run before connections take over the settings, because it may
// still change force_lowercase_filenames.
int config_set_defaults(server *srv) {
    static const struct {
        const char *name;
        // Zero is not available as a kind, since the search below uses it for a name that was not
        // found. Two names may share one kind, as bsd-kqueue and kqueue do.
        int kind;
    } event_handlers[] = {{"poll", 2}, {"select", 1}, {"bsd-kqueue", 6}, {"kqueue", 6}};

    if (srv->config_storage == nullptr || srv->config_context->used == 0)
        return -1;
    context_config *s = srv->config_storage[0];

    if (buffer_is_empty(s->document_root)) {
        log_error_write(srv, __FILE__, __LINE__, "s", "a default document-root has to be set");
        return -1;
    }

    buffer *path = buffer_init();
    if (!buffer_is_empty(srv->srvconf.changeroot)) {
        buffer_copy_string_buffer(path, srv->srvconf.changeroot);
        buffer_append_string_buffer(path, s->document_root);
    } else {
        buffer_copy_string_buffer(path, s->document_root);
    }
    struct stat st;
    if (stat(path->ptr, &st) != 0) {
        log_error_write(srv, __FILE__, __LINE__, "sb", "base-docroot doesn't exist:", path);
        buffer_free(path);
        return -1;
    }

    // A case-insensitive file system shows the same directory under the
    // lower-case and the upper-case spelling of its path.
    buffer *lower = buffer_init_buffer(path);
    buffer_to_lower(lower);
    struct stat st_lower;
    if (stat(lower->ptr, &st_lower) == 0) {
        buffer *upper = buffer_init_buffer(path);
        buffer_to_upper(upper);
        struct stat st_upper;
        // A path without letters, such as /123, is the same in both spellings, so the comparison
        // could prove nothing. The setting is then turned off.
        if (buffer_is_equal(lower, path) && buffer_is_equal(upper, path)) {
            // In the remaining cases, for instance when /srv/www exists but /SRV/WWW does not,
            // neither branch applies and the configured value stands.
            s->force_lowercase_filenames = 0;
        } else if (stat(upper->ptr, &st_upper) == 0 && st_upper.st_ino == st_lower.st_ino &&
                   st_upper.st_dev == st_lower.st_dev) {
            s->force_lowercase_filenames = 1;
        }
        buffer_free(upper);
    }
    buffer_free(lower);
    buffer_free(path);

    // Port 0 means that none was configured. The usual port for HTTPS or HTTP is taken, depending
    // on ssl.engine in the global block.
    if (srv->srvconf.port == 0)
        srv->srvconf.port = s->is_ssl ? 443 : 80;

    if (buffer_is_empty(srv->srvconf.event_handler)) {
        // Without a setting the result is the same as for the name poll in the table above.
        srv->event_handler = 2;
    } else {
        int kind = 0;
        for (const auto &eh : event_handlers) {
            if (buffer_is_equal_string(srv->srvconf.event_handler, eh.name, strlen(eh.name)))
                kind = eh.kind;
        }
        if (kind == 0) {
            log_error_write(srv, __FILE__, __LINE__, "sb",
                            "the selected event-handler in unknown or not supported:", srv->srvconf.event_handler);
            return -1;
        }
        srv->event_handler = kind;
    }

    // With ssl.engine enabled in the global block, start-up fails in both cases; the presence of
    // ssl.pemfile merely decides which message is logged.
    if (s->is_ssl) {
        if (buffer_is_empty(s->ssl_pemfile))
            log_error_write(srv, __FILE__, __LINE__, "s", "ssl.pemfile has to be set");
        else
            log_error_write(srv, __FILE__, __LINE__, "s", "ssl support is missing, recompile with --with-openssl");
        return -1;
    }
    return 0;
}

// Warns about keys that nothing has claimed and returns how many warnings were given. A key is
// known if it appears in config_touched, so this has to run after everything that reads settings
// has marked its keys. The same unknown key in two blocks is counted twice.
int config_log_unknown_keys(server *srv) {
    int unknown = 0;
    for (size_t i = 0; i < srv->config_context->used; i++) {
        const data_config *dc = static_cast<const data_config *>(srv->config_context->data[i]);
        for (size_t j = 0; j < dc->value->used; j++) {
            const buffer *key = dc->value->data[j]->key;
            // The used count includes the NUL, so more than 4 means at least the four characters
            // being compared. User variables are free names and are not reported.
            if (key->used > 4 && strncmp(key->ptr, "var.", 4) == 0)
                continue;
            if (array_get_element(srv->config_touched, key->ptr) == nullptr) {
                log_error_write(srv, __FILE__, __LINE__, "sbs", "WARNING: unknown config-key:", key, "(ignored)");
                unknown++;
            }
        }
    }
    return unknown;
}

// Resets a connection to the global settings, including every field that config_patch_one can
// change, so nothing from an earlier match remains. The etag_flags are not derived here;
// config_patch_connection does that.
int config_setup_connection(server *srv, connection *con) {
    const context_config *s = srv->config_storage[0];
    context_config *c = &con->conf;

    c->allow_http11 = s->allow_http11;
    // Buffers and arrays are shared with the stored settings, not copied. They must outlive the
    // connection and must not be modified through it.
    c->mimetypes = s->mimetypes;
    c->document_root = s->document_root;
    c->max_keep_alive_requests = s->max_keep_alive_requests;
    c->max_keep_alive_idle = s->max_keep_alive_idle;
    c->max_read_idle = s->max_read_idle;
    c->max_write_idle = s->max_write_idle;
    c->use_xattr = s->use_xattr;
    c->error_handler = s->error_handler;
    c->errorfile_prefix = s->errorfile_prefix;
    c->follow_symlink = s->follow_symlink;
    c->server_tag = s->server_tag;
    c->kbytes_per_second = s->kbytes_per_second;
    c->global_kbytes_per_second = s->global_kbytes_per_second;
    // The shared counter is changed by every connection thread: read atomically.
    c->global_bytes_per_second_cnt = __atomic_load_n(&s->global_bytes_per_second_cnt, __ATOMIC_RELAXED);
    // The value above is a snapshot, while this pointer leads to the live counter shared by the
    // connections. It goes through srv because s is const here and the counter has to be writable.
    c->global_bytes_per_second_cnt_ptr = &srv->config_storage[0]->global_bytes_per_second_cnt;
    c->log_file_not_found = s->log_file_not_found;
    c->log_request_header = s->log_request_header;
    c->log_request_handling = s->log_request_handling;
    c->log_response_header = s->log_response_header;
    c->log_condition_handling = s->log_condition_handling;
    c->range_requests = s->range_requests;
    c->force_lowercase_filenames = s->force_lowercase_filenames;
    c->is_ssl = s->is_ssl;
    c->ssl_pemfile = s->ssl_pemfile;
    c->ssl_ca_file = s->ssl_ca_file;
    c->ssl_cipher_list = s->ssl_cipher_list;
    c->ssl_use_sslv2 = s->ssl_use_sslv2;
    c->etag_use_inode = s->etag_use_inode;
    c->etag_use_mtime = s->etag_use_mtime;
    c->etag_use_size = s->etag_use_size;

    // The server name is the exception to the sharing: the connection has its own buffer for it,
    // so the stored name is copied.
    buffer_copy_string_buffer(con->server_name, s->server_name);
    return 0;
}

static bool key_is(const buffer *key, const char *name) {
    return buffer_is_equal_string(key, name, strlen(name));
}

// Overlays one matching context's settings, in the order its keys were
// written. Keys are compared exactly: a differently spelt key was converted
// but has no per-request effect.
static void config_patch_one(connection *con, const data_config *dc, context_config *s) {
    context_config *c = &con->conf;
    for (size_t j = 0; j < dc->value->used; j++) {
        // The key selects which field to take, but the value comes from s, where config_insert has
        // already converted it.
        const buffer *key = dc->value->data[j]->key;
        if (key_is(key, "server.document-root")) {
            c->document_root = s->document_root;
        } else if (key_is(key, "server.range-requests")) {
            c->range_requests = s->range_requests;
        } else if (key_is(key, "server.error-handler-404")) {
            c->error_handler = s->error_handler;
        } else if (key_is(key, "server.errorfile-prefix")) {
            c->errorfile_prefix = s->errorfile_prefix;
        } else if (key_is(key, "mimetype.assign")) {
            c->mimetypes = s->mimetypes;
        } else if (key_is(key, "server.max-keep-alive-requests")) {
            c->max_keep_alive_requests = s->max_keep_alive_requests;
        } else if (key_is(key, "server.max-keep-alive-idle")) {
            c->max_keep_alive_idle = s->max_keep_alive_idle;
        } else if (key_is(key, "server.max-write-idle")) {
            c->max_write_idle = s->max_write_idle;
        } else if (key_is(key, "server.max-read-idle")) {
            c->max_read_idle = s->max_read_idle;
        } else if (key_is(key, "mimetype.use-xattr")) {
            c->use_xattr = s->use_xattr;
        } else if (key_is(key, "etag.use-inode")) {
            c->etag_use_inode = s->etag_use_inode;
        } else if (key_is(key, "etag.use-mtime")) {
            c->etag_use_mtime = s->etag_use_mtime;
        } else if (key_is(key, "etag.use-size")) {
            c->etag_use_size = s->etag_use_size;
        } else if (key_is(key, "ssl.pemfile")) {
            c->ssl_pemfile = s->ssl_pemfile;
        } else if (key_is(key, "ssl.ca-file")) {
            c->ssl_ca_file = s->ssl_ca_file;
        } else if (key_is(key, "ssl.use-sslv2")) {
            c->ssl_use_sslv2 = s->ssl_use_sslv2;
        } else if (key_is(key, "ssl.cipher-list")) {
            c->ssl_cipher_list = s->ssl_cipher_list;
        } else if (key_is(key, "ssl.engine")) {
            c->is_ssl = s->is_ssl;
        } else if (key_is(key, "server.follow-symlink")) {
            c->follow_symlink = s->follow_symlink;
        } else if (key_is(key, "server.name")) {
            // Copied into the connection's own buffer, as in config_setup_connection, so the
            // stored name stays as it was.
            buffer_copy_string_buffer(con->server_name, s->server_name);
        } else if (key_is(key, "server.tag")) {
            c->server_tag = s->server_tag;
        } else if (key_is(key, "connection.kbytes-per-second")) {
            c->kbytes_per_second = s->kbytes_per_second;
        } else if (key_is(key, "debug.log-request-handling")) {
            c->log_request_handling = s->log_request_handling;
        } else if (key_is(key, "debug.log-request-header")) {
            c->log_request_header = s->log_request_header;
        } else if (key_is(key, "debug.log-response-header")) {
            c->log_response_header = s->log_response_header;
        } else if (key_is(key, "debug.log-condition-handling")) {
            c->log_condition_handling = s->log_condition_handling;
        } else if (key_is(key, "debug.log-file-not-found")) {
            c->log_file_not_found = s->log_file_not_found;
        } else if (key_is(key, "server.protocol-http11")) {
            c->allow_http11 = s->allow_http11;
        } else if (key_is(key, "server.force-lowercase-filenames")) {
            c->force_lowercase_filenames = s->force_lowercase_filenames;
        } else if (key_is(key, "server.kbytes-per-second")) {
            // The limit and its counter change together. Requests matching this block are then
            // counted on the block's own counter instead of the global one, so the limit applies
            // to the block as a whole.
            c->global_kbytes_per_second = s->global_kbytes_per_second;
            c->global_bytes_per_second_cnt = __atomic_load_n(&s->global_bytes_per_second_cnt, __ATOMIC_RELAXED);
            c->global_bytes_per_second_cnt_ptr = &s->global_bytes_per_second_cnt;
        }
    }
}

// Applies the blocks whose condition is of the given kind and holds for this connection. It builds
// on config_setup_connection and is called per kind, so a kind applied in a later call overrides
// an earlier one, wherever the blocks stand in the file.
int config_patch_connection(server *srv, connection *con, cond_kind kind) {
    // Both bounds are excluded, as they mark no real kind. The check also keeps the index into
    // conditional_is_valid within the real kinds.
    if (kind <= COND_UNSET || kind >= COND_LAST_ELEMENT)
        return -1;
    // Set before the loop, so the kind is already marked as valid when config_check_cond receives
    // the connection.
    con->conditional_is_valid[kind] = 1;

    // Starts at 1 because entry 0 is the global block, whose values are already in place. Blocks
    // are applied in stored order, so if two matching blocks set the same key, the later one wins.
    for (size_t i = 1; i < srv->config_context->used; i++) {
        data_config *dc = static_cast<data_config *>(srv->config_context->data[i]);
        if (dc->kind != kind)
            continue;
        if (!config_check_cond(srv, con, dc))
            continue;
        config_patch_one(con, dc, srv->config_storage[i]);
    }

    // Derived anew on each call, even if no block matched, because the switches may come from the
    // global settings or from any block applied so far. With etag.use-inode off and the other two
    // on, the result is ETAG_USE_MTIME combined with ETAG_USE_SIZE.
    con->etag_flags = (con->conf.etag_use_inode ? ETAG_USE_INODE : 0) |
                      (con->conf.etag_use_mtime ? ETAG_USE_MTIME : 0) |
                      (con->conf.etag_use_size ? ETAG_USE_SIZE : 0);
    return 0;
}
