// The grammar of the configuration language, as a recursive-descent parser
// with one token of lookahead. Every rule's action runs once the token after
// the rule has been read, as a table-driven LALR(1) parser would run it, so
// the token named in an error report is the same.
//
//   input      ::= metalines
//   metalines  ::= metalines metaline | (empty)
//   metaline   ::= varline | global | condlines EOL | include | include_shell | EOL
//   varline    ::= key ASSIGN expression | key APPEND expression
//   key        ::= LKEY
//   expression ::= expression PLUS value | value
//   value      ::= key | STRING | INTEGER | array
//   array      ::= LPARAN RPARAN | LPARAN aelements RPARAN
//   aelements  ::= aelements COMMA aelement | aelements COMMA | aelement
//   aelement   ::= expression | stringop ARRAY_ASSIGN expression
//   eols       ::= EOL | (empty)
//   global     ::= GLOBAL LCURLY metalines RCURLY
//   condlines  ::= condlines eols ELSE condline | condline
//   condline   ::= context LCURLY metalines RCURLY
//   context    ::= DOLLAR SRVVARNAME LBRACKET stringop RBRACKET cond expression
//   cond       ::= EQ | MATCH | NE | NOMATCH
//   stringop   ::= expression
//   include    ::= INCLUDE stringop
//   include_shell ::= INCLUDE_SHELL stringop
//
// Messages of the rule actions go to standard error; the summary of a failed
// text goes to the error log.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "webserver/configfile.h"
#include "webserver/log.h"

namespace {

struct data_value_deleter {
    void operator()(data_value *d) const {
        if (d != nullptr)
            d->free(d);
    }
};
using value_ptr = std::unique_ptr<data_value, data_value_deleter>;

struct array_deleter {
    void operator()(array *a) const { array_free(a); }
};
using array_ptr = std::unique_ptr<array, array_deleter>;

struct buffer_deleter {
    void operator()(buffer *b) const { buffer_free(b); }
};
using buffer_ptr = std::unique_ptr<buffer, buffer_deleter>;

// The token stream never yields more than 100 parser stack entries' worth of
// nesting: each nested block or list costs three entries, and a statement in
// progress may hold up to ten more.
enum { PARSER_STACK_MAX = 100, NEST_ENTRIES = 3, STATEMENT_ENTRIES = 10 };

enum { TK_FAILED = -1 };

struct parser {
    server *srv;
    config_parse_context *ctx;
    config_tokenizer_t *t;
    buffer *token;     // text of the lookahead
    buffer *lasttoken; // text of the last token the tokenizer produced
    int lookahead;
    bool have_lookahead;
    int tokenizer_state; // 1 producing, 0 finished, -1 failed
    bool final_eol_sent;
    int stack_entries;
};

int peek(parser *p) {
    if (p->have_lookahead)
        return p->lookahead;
    if (p->tokenizer_state == 1) {
        int id = 0;
        int r = config_tokenizer(p->srv, p->t, &id, p->token);
        if (r == 1) {
            buffer_copy_string_buffer(p->lasttoken, p->token);
            p->lookahead = id;
            p->have_lookahead = true;
            return id;
        }
        p->tokenizer_state = r < 0 ? -1 : 0;
    }
    if (p->tokenizer_state < 0) {
        p->lookahead = TK_FAILED;
    } else if (!p->final_eol_sent) {
        // The text's last line needs no line end of its own.
        p->final_eol_sent = true;
        buffer_copy_string_len(p->token, CONST_STR_LEN("(EOL)"));
        p->lookahead = TK_EOL;
    } else {
        p->lookahead = TK_END;
    }
    p->have_lookahead = true;
    return p->lookahead;
}

void consume(parser *p) { p->have_lookahead = false; }

// A syntax error ends the text; a failing tokenizer has reported already.
bool syntax_error(parser *p) {
    if (p->tokenizer_state >= 0)
        p->ctx->ok = 0;
    return false;
}

bool expect(parser *p, int id) {
    if (peek(p) != id)
        return syntax_error(p);
    consume(p);
    return true;
}

bool enter_nesting(parser *p) {
    if (p->stack_entries + NEST_ENTRIES + STATEMENT_ENTRIES > PARSER_STACK_MAX) {
        fprintf(stderr, "parser stack overflow: the configuration nests too deeply\n");
        p->ctx->ok = 0;
        return false;
    }
    p->stack_entries += NEST_ENTRIES;
    return true;
}

void leave_nesting(parser *p) { p->stack_entries -= NEST_ENTRIES; }

data_value *find_variable(config_parse_context *ctx, const char *key) {
    data_value *du = array_get_element(ctx->current->value, key);
    for (auto it = ctx->configs_stack.rbegin(); du == nullptr && it != ctx->configs_stack.rend(); ++it)
        du = array_get_element((*it)->value, key);
    return du;
}

bool has_prefix(const buffer *b, const char *prefix) {
    size_t n = strlen(prefix);
    return b->used > n && strncmp(b->ptr, prefix, n) == 0;
}

void context_push(config_parse_context *ctx, data_config *dc) {
    ctx->configs_stack.push_back(ctx->current);
    ctx->current = dc;
}

void context_pop(config_parse_context *ctx) {
    ctx->current = ctx->configs_stack.back();
    ctx->configs_stack.pop_back();
}

// stringop ::= expression
buffer_ptr stringop(parser *p, const data_value *e) {
    buffer_ptr b(buffer_init());
    if (e->type == TYPE_STRING) {
        buffer_copy_string_buffer(b.get(), static_cast<const data_string *>(e)->value);
        if (b->used == 0)
            buffer_copy_string_len(b.get(), "", 0);
    } else if (e->type == TYPE_INTEGER) {
        buffer_copy_long(b.get(), static_cast<const data_integer *>(e)->value);
    } else {
        fprintf(stderr, "operand must be string");
        p->ctx->ok = 0;
        return nullptr;
    }
    return b;
}

value_ptr expression(parser *p);

// key ::= LKEY: a name without a dot is a user variable.
buffer_ptr key_of_token(const buffer *token) {
    buffer_ptr key(buffer_init());
    if (strchr(token->ptr, '.') == nullptr) {
        buffer_copy_string_len(key.get(), CONST_STR_LEN("var."));
        buffer_append_string_buffer(key.get(), token);
    } else {
        buffer_copy_string_buffer(key.get(), token);
    }
    return key;
}

value_ptr make_string(const char *s, size_t len) {
    data_string *ds = data_string_init();
    buffer_copy_string_len(ds->value, s, len);
    return value_ptr(ds);
}

bool insert_element(parser *p, array *arr, value_ptr e) {
    if (e->key->used > 1 && array_get_element(arr, e->key->ptr) != nullptr) {
        fprintf(stderr, "Duplicate array-key: %s\n", e->key->ptr);
        p->ctx->ok = 0;
        return false;
    }
    array_insert_unique(arr, e.release());
    return true;
}

// aelement ::= expression | stringop ARRAY_ASSIGN expression
bool aelement(parser *p, array *arr) {
    value_ptr e = expression(p);
    if (!e)
        return false;
    if (peek(p) == TK_ARRAY_ASSIGN) {
        buffer_ptr key = stringop(p, e.get());
        if (!key)
            return false;
        consume(p);
        value_ptr v = expression(p);
        if (!v)
            return false;
        buffer_copy_string_buffer(v->key, key.get());
        v->is_index_key = 0;
        return insert_element(p, arr, std::move(v));
    }
    // An element written without a key is numbered by the list.
    buffer_reset(e->key);
    e->is_index_key = 0;
    return insert_element(p, arr, std::move(e));
}

// array ::= LPARAN RPARAN | LPARAN aelements RPARAN
value_ptr list_value(parser *p) {
    consume(p); // LPARAN
    if (!enter_nesting(p))
        return nullptr;
    array_ptr arr(array_init());
    if (peek(p) == TK_RPARAN) {
        consume(p);
    } else {
        if (!aelement(p, arr.get()))
            return nullptr;
        for (;;) {
            int tok = peek(p);
            if (tok == TK_RPARAN) {
                consume(p);
                break;
            }
            if (tok != TK_COMMA) {
                syntax_error(p);
                return nullptr;
            }
            consume(p);
            tok = peek(p);
            if (tok == TK_COMMA || tok == TK_RPARAN)
                continue; // aelements ::= aelements COMMA
            if (!aelement(p, arr.get()))
                return nullptr;
        }
    }
    leave_nesting(p);
    data_array *da = data_array_init();
    array_free(da->value);
    da->value = arr.release();
    return value_ptr(da);
}

// value ::= key | STRING | INTEGER | array
value_ptr value(parser *p) {
    switch (peek(p)) {
    case TK_STRING: {
        value_ptr v = make_string(p->token->ptr, p->token->used - 1);
        consume(p);
        return v;
    }
    case TK_INTEGER: {
        data_integer *di = data_integer_init();
        di->value = (int)strtoll(p->token->ptr, nullptr, 10);
        consume(p);
        return value_ptr(di);
    }
    case TK_LPARAN:
        return list_value(p);
    case TK_LKEY: {
        buffer_ptr key = key_of_token(p->token);
        consume(p);
        if (peek(p) == TK_FAILED)
            return nullptr;
        if (has_prefix(key.get(), "env.")) {
            const char *name = key->ptr + 4;
            const char *env = getenv(name);
            if (env == nullptr) {
                fprintf(stderr, "Undefined env variable: %s\n", name);
                p->ctx->ok = 0;
                return nullptr;
            }
            return make_string(env, strlen(env));
        }
        data_value *du = find_variable(p->ctx, key->ptr);
        if (du == nullptr) {
            fprintf(stderr, "Undefined config variable: %s\n", key->ptr);
            p->ctx->ok = 0;
            return nullptr;
        }
        return value_ptr(du->copy(du));
    }
    default:
        syntax_error(p);
        return nullptr;
    }
}

// expression ::= expression PLUS value | value
value_ptr expression(parser *p) {
    value_ptr v = value(p);
    if (!v)
        return nullptr;
    while (peek(p) == TK_PLUS) {
        consume(p);
        value_ptr rhs = value(p);
        if (!rhs || peek(p) == TK_FAILED)
            return nullptr;
        data_value *merged = configparser_merge_data(v.release(), rhs.get());
        if (merged == nullptr) {
            p->ctx->ok = 0;
            return nullptr;
        }
        v.reset(merged);
    }
    return v;
}

// varline ::= key ASSIGN expression | key APPEND expression
bool varline(parser *p) {
    config_parse_context *ctx = p->ctx;
    buffer_ptr key = key_of_token(p->token);
    consume(p);
    int op = peek(p);
    if (op != TK_ASSIGN && op != TK_APPEND)
        return syntax_error(p);
    consume(p);
    value_ptr e = expression(p);
    if (!e || peek(p) == TK_FAILED)
        return false;
    data_config *cur = ctx->current;

    if (op == TK_ASSIGN) {
        if (has_prefix(key.get(), "env.")) {
            fprintf(stderr, "Setting env variable is not supported in conditional %d %s: %s\n", cur->context_ndx,
                    cur->key->ptr, key->ptr);
            ctx->ok = 0;
            return false;
        }
        if (array_get_element(cur->value, key->ptr) != nullptr) {
            fprintf(stderr, "Duplicate config variable in conditional %d %s: %s\n", cur->context_ndx,
                    cur->key->ptr, key->ptr);
            ctx->ok = 0;
            return false;
        }
        buffer_copy_string_buffer(e->key, key.get());
        e->is_index_key = 0;
        array_insert_unique(cur->value, e.release());
        return true;
    }

    if (has_prefix(key.get(), "env.")) {
        fprintf(stderr, "Appending env variable is not supported in conditional %d %s: %s\n", cur->context_ndx,
                cur->key->ptr, key->ptr);
        ctx->ok = 0;
        return false;
    }
    data_value *existing = array_get_element(cur->value, key->ptr);
    bool in_current = existing != nullptr;
    if (!in_current)
        existing = find_variable(ctx, key->ptr);
    if (existing == nullptr) {
        buffer_copy_string_buffer(e->key, key.get());
        e->is_index_key = 0;
        array_insert_unique(cur->value, e.release());
        return true;
    }
    // The enclosing block keeps its value; this block gets the merged copy.
    data_value *merged = configparser_merge_data(existing->copy(existing), e.get());
    if (merged == nullptr) {
        ctx->ok = 0;
        return false;
    }
    if (in_current) {
        data_value *old = array_replace(cur->value, merged);
        if (old != nullptr)
            old->free(old);
    } else {
        buffer_copy_string_buffer(merged->key, key.get());
        merged->is_index_key = 0;
        array_insert_unique(cur->value, merged);
    }
    return true;
}

bool metalines(parser *p, bool in_block);

// global ::= GLOBAL LCURLY metalines RCURLY
bool global_block(parser *p) {
    consume(p); // GLOBAL
    peek(p);
    data_value *global = array_get_element(p->ctx->all_configs, "global");
    if (global == nullptr || global->type != TYPE_CONFIG)
        return syntax_error(p);
    if (!enter_nesting(p))
        return false;
    context_push(p->ctx, static_cast<data_config *>(global));
    if (!expect(p, TK_LCURLY) || !metalines(p, true) || !expect(p, TK_RCURLY))
        return false;
    peek(p);
    context_pop(p->ctx);
    leave_nesting(p);
    return true;
}

cond_kind kind_of_cond_key(const buffer *k) {
    static const struct {
        const char *name;
        cond_kind kind;
    } kinds[] = {
        {"SERVER[\"socket\"]", COND_SERVER_SOCKET},
        {"HTTP[\"url\"]", COND_HTTP_URL},
        {"HTTP[\"host\"]", COND_HTTP_HOST},
        {"HTTP[\"referer\"]", COND_HTTP_REFERER},
        {"HTTP[\"useragent\"]", COND_HTTP_USERAGENT},
        {"HTTP[\"user-agent\"]", COND_HTTP_USERAGENT},
        {"HTTP[\"cookie\"]", COND_HTTP_COOKIE},
        {"HTTP[\"remoteip\"]", COND_HTTP_REMOTEIP},
        {"HTTP[\"remote-ip\"]", COND_HTTP_REMOTEIP},
        {"HTTP[\"querystring\"]", COND_HTTP_QUERYSTRING},
        {"HTTP[\"query-string\"]", COND_HTTP_QUERYSTRING},
        {"HTTP[\"request-method\"]", COND_HTTP_REQUEST_METHOD},
        {"HTTP[\"scheme\"]", COND_HTTP_SCHEME},
    };
    for (const auto &row : kinds) {
        if (buffer_is_equal_string(k, row.name, strlen(row.name)))
            return row.kind;
    }
    return COND_UNSET;
}

// The context of an identical condition written earlier in the same
// enclosing block: same field, operator and text, compared exactly.
data_config *find_same_condition(const config_parse_context *ctx, const buffer *cond_key, const buffer *op_text,
                                 const buffer *pattern) {
    const array *all = ctx->all_configs;
    for (size_t i = 1; i < all->used; i++) {
        data_config *dc = static_cast<data_config *>(all->data[i]);
        if (dc->parent == ctx->current && buffer_is_equal(dc->cond_key, cond_key) &&
            buffer_is_equal(dc->op_text, op_text) && buffer_is_equal(dc->pattern, pattern))
            return dc;
    }
    return nullptr;
}

// context ::= DOLLAR SRVVARNAME LBRACKET stringop RBRACKET cond expression
// Creates the condition context, or reuses the one of an identical condition
// in the same enclosing block, and makes it current.
data_config *context(parser *p) {
    config_parse_context *ctx = p->ctx;
    consume(p); // DOLLAR
    if (peek(p) != TK_SRVVARNAME) {
        syntax_error(p);
        return nullptr;
    }
    buffer_ptr name(buffer_init_buffer(p->token));
    consume(p);
    if (!expect(p, TK_LBRACKET))
        return nullptr;
    value_ptr field_value = expression(p);
    if (!field_value)
        return nullptr;
    if (peek(p) != TK_RBRACKET) {
        syntax_error(p);
        return nullptr;
    }
    buffer_ptr field = stringop(p, field_value.get());
    if (!field)
        return nullptr;
    consume(p);

    cond_op op;
    switch (peek(p)) {
    case TK_EQ: op = COND_OP_EQ; break;
    case TK_MATCH: op = COND_OP_MATCH; break;
    case TK_NE: op = COND_OP_NE; break;
    case TK_NOMATCH: op = COND_OP_NOMATCH; break;
    default:
        syntax_error(p);
        return nullptr;
    }
    buffer_ptr op_text(buffer_init_buffer(p->token));
    consume(p);
    value_ptr e = expression(p);
    if (!e || peek(p) == TK_FAILED)
        return nullptr;

    if (e->type != TYPE_STRING) {
        fprintf(stderr, "rvalue must be string");
        ctx->ok = 0;
        return nullptr;
    }
    const buffer *rvalue = static_cast<const data_string *>(e.get())->value;

    buffer_ptr cond_key(buffer_init_buffer(name.get()));
    buffer_append_string_len(cond_key.get(), CONST_STR_LEN("[\""));
    buffer_append_string_buffer(cond_key.get(), field.get());
    buffer_append_string_len(cond_key.get(), CONST_STR_LEN("\"]"));

    data_config *same = find_same_condition(ctx, cond_key.get(), op_text.get(), rvalue);
    if (same != nullptr) {
        context_push(ctx, same);
        return same;
    }

    buffer_ptr key(buffer_init_buffer(ctx->current->key));
    buffer_append_string_len(key.get(), CONST_STR_LEN("/"));
    buffer_append_string_buffer(key.get(), name.get());
    buffer_append_string_buffer(key.get(), field.get());
    buffer_append_string_buffer(key.get(), op_text.get());
    buffer_append_string_buffer(key.get(), rvalue);
    // The context list finds keys without regard to case, and a pattern with
    // a slash can spell another block's key: a different condition whose key
    // is taken gets its index appended, so that it is kept as its own
    // context rather than merged into the other. The key must be free in
    // both lists it goes into: the caseless order is not transitive, so one
    // list may find a key that the other misses, and an insert that finds it
    // frees the new context as a duplicate while the other list keeps it.
    while (array_get_element(ctx->all_configs, key->ptr) != nullptr ||
           array_get_element(ctx->current->children, key->ptr) != nullptr) {
        buffer_append_string_len(key.get(), CONST_STR_LEN("#"));
        buffer_append_long(key.get(), (int32_t)ctx->all_configs->used);
    }

    data_config *dc = data_config_init();
    value_ptr owner(dc);
    buffer_copy_string_buffer(dc->key, key.get());
    buffer_copy_string_buffer(dc->op_text, op_text.get());
    buffer_copy_string_buffer(dc->cond_key, cond_key.get());
    dc->op = op;
    dc->kind = kind_of_cond_key(dc->cond_key);
    if (dc->kind == COND_UNSET) {
        fprintf(stderr, "error comp_key %s", dc->cond_key->ptr);
        ctx->ok = 0;
        return nullptr;
    }

    if (op == COND_OP_MATCH || op == COND_OP_NOMATCH) {
        int errcode = 0;
        PCRE2_SIZE erroffset = 0;
        pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rvalue->ptr), rvalue->used - 1, 0, &errcode,
                                       &erroffset, nullptr);
        if (re == nullptr) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(errcode, msg, sizeof(msg));
            fprintf(stderr, "parsing regex failed: %s -> %s at offset %d\n", rvalue->ptr,
                    reinterpret_cast<const char *>(msg), (int)erroffset);
            buffer_copy_string(dc->pattern, reinterpret_cast<const char *>(msg));
            dc->op = COND_OP_UNSET;
            ctx->ok = 0;
            return nullptr;
        }
        dc->regex = reinterpret_cast<pcre2_real_code_8 *>(re);
    }
    buffer_copy_string_buffer(dc->pattern, rvalue);

    // A new context: after every context so far, a child of the current one.
    owner.release();
    dc->context_ndx = (int)ctx->all_configs->used;
    dc->parent = ctx->current;
    array_insert_unique(ctx->all_configs, dc);
    array_insert_unique(ctx->current->children, dc);
    context_push(ctx, dc);
    return dc;
}

// condline ::= context LCURLY metalines RCURLY
data_config *condline(parser *p) {
    data_config *dc = context(p);
    if (dc == nullptr)
        return nullptr;
    if (!expect(p, TK_LCURLY) || !enter_nesting(p) || !metalines(p, true) || !expect(p, TK_RCURLY))
        return nullptr;
    peek(p);
    context_pop(p->ctx);
    leave_nesting(p);
    return dc;
}

// An else-chain that leads back to one of its own contexts would make the
// condition check loop forever.
bool chain_has_loop(const data_config *start, size_t limit) {
    const data_config *c = start->prev;
    for (size_t n = 0; c != nullptr && n <= limit; n++, c = c->prev) {
        if (c == start)
            return true;
    }
    c = start->next;
    for (size_t n = 0; c != nullptr && n <= limit; n++, c = c->next) {
        if (c == start)
            return true;
    }
    return false;
}

bool link_else(parser *p, data_config *earlier, data_config *later) {
    later->prev = earlier;
    earlier->next = later;
    if (later == earlier || chain_has_loop(later, p->ctx->all_configs->used)) {
        fprintf(stderr, "else-chain leads back to its own condition: %s\n", later->key->ptr);
        p->ctx->ok = 0;
        return false;
    }
    return true;
}

// metaline ::= condlines EOL
// condlines ::= condlines eols ELSE condline | condline
bool condlines(parser *p) {
    data_config *last = condline(p);
    if (last == nullptr)
        return false;
    for (;;) {
        int tok = peek(p);
        if (tok == TK_EOL) {
            consume(p);
            if (peek(p) != TK_ELSE)
                return true;
            tok = TK_ELSE;
        }
        if (tok != TK_ELSE)
            return syntax_error(p);
        consume(p);
        if (peek(p) != TK_DOLLAR)
            return syntax_error(p);
        data_config *next = condline(p);
        if (next == nullptr || !link_else(p, last, next))
            return false;
        last = next;
    }
}

// include ::= INCLUDE stringop; include_shell ::= INCLUDE_SHELL stringop
bool include(parser *p, bool shell) {
    consume(p);
    value_ptr e = expression(p);
    if (!e || peek(p) == TK_FAILED)
        return false;
    buffer_ptr name = stringop(p, e.get());
    if (!name)
        return false;
    int r = shell ? config_parse_cmd(p->srv, p->ctx, name->ptr) : config_parse_file(p->srv, p->ctx, name->ptr);
    if (r != 0) {
        p->ctx->ok = 0;
        return false;
    }
    return true;
}

bool metaline(parser *p) {
    switch (peek(p)) {
    case TK_LKEY:
        return varline(p);
    case TK_GLOBAL:
        return global_block(p);
    case TK_DOLLAR:
        return condlines(p);
    case TK_INCLUDE:
        return include(p, false);
    case TK_INCLUDE_SHELL:
        return include(p, true);
    case TK_EOL:
        consume(p);
        return true;
    default:
        return syntax_error(p);
    }
}

// metalines, up to the end of the text (top level) or the closing brace of
// a block (left for the caller).
bool metalines(parser *p, bool in_block) {
    for (;;) {
        int tok = peek(p);
        if (tok == (in_block ? TK_RCURLY : TK_END))
            return true;
        if (!metaline(p))
            return false;
        if (!p->ctx->ok)
            return false;
    }
}

} // namespace

int config_parse(server *srv, config_parse_context *ctx, config_tokenizer_t *t) {
    parser p;
    p.srv = srv;
    p.ctx = ctx;
    p.t = t;
    p.token = buffer_init();
    p.lasttoken = buffer_init();
    buffer_copy_string_len(p.lasttoken, "", 0);
    p.lookahead = TK_END;
    p.have_lookahead = false;
    p.tokenizer_state = 1;
    p.final_eol_sent = false;
    p.stack_entries = 1;

    if (ctx->ok)
        metalines(&p, false);

    int ret = 0;
    if (p.tokenizer_state < 0) {
        log_error_write(srv, __FILE__, __LINE__, "sb", "configfile parser failed at:", p.lasttoken);
        ret = -1;
    } else if (!ctx->ok) {
        log_error_write(srv, __FILE__, __LINE__, "sbsdsdsb", "source:", t->source, "line:", t->line, "pos:",
                        t->column, "parser failed somehow near here:", p.lasttoken);
        ret = -1;
    }
    buffer_free(p.token);
    buffer_free(p.lasttoken);
    return ret;
}

data_value *configparser_merge_data(data_value *a, const data_value *b) {
    if (a->type == TYPE_STRING && b->type == TYPE_STRING) {
        buffer_append_string_buffer(static_cast<data_string *>(a)->value, static_cast<const data_string *>(b)->value);
        return a;
    }
    if (a->type == TYPE_INTEGER && b->type == TYPE_INTEGER) {
        data_integer *ai = static_cast<data_integer *>(a);
        // Wraps like the 32-bit sum it is instead of overflowing.
        ai->value = (int)((unsigned)ai->value + (unsigned)static_cast<const data_integer *>(b)->value);
        return a;
    }
    if (a->type == TYPE_ARRAY && b->type == TYPE_ARRAY) {
        array *dst = static_cast<data_array *>(a)->value;
        const array *src = static_cast<const data_array *>(b)->value;
        for (size_t i = 0; i < src->used; i++)
            array_insert_unique(dst, src->data[i]->copy(src->data[i]));
        return a;
    }
    if (a->type == TYPE_STRING && b->type == TYPE_INTEGER) {
        buffer_append_long(static_cast<data_string *>(a)->value, static_cast<const data_integer *>(b)->value);
        return a;
    }
    if (a->type == TYPE_INTEGER && b->type == TYPE_STRING) {
        data_string *ds = data_string_init();
        buffer_copy_string_buffer(ds->key, a->key);
        ds->is_index_key = a->is_index_key;
        buffer_copy_long(ds->value, static_cast<data_integer *>(a)->value);
        buffer_append_string_buffer(ds->value, static_cast<const data_string *>(b)->value);
        a->free(a);
        return ds;
    }
    fprintf(stderr, "data type mismatch, cannot be merge\n");
    a->free(a);
    return nullptr;
}
