// The glue between parsed configuration blocks and the code that uses them:
// key tables that convert values into typed settings (the core's and every
// module's), and the per-request evaluation of condition contexts with its
// cache and regular-expression captures.
//
// Condition evaluation runs on the connection's own thread and writes only
// that connection's cond_cache, conditional_is_valid and scratch_buf; the
// contexts themselves no longer change once the configuration is read.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "webserver/configfile.h"
#include "webserver/keyvalue.h"
#include "webserver/log.h"

// Captured strings a match keeps, the whole match first.
enum { COND_MAX_CAPTURES = 10 };

// Walks the key table up to its null key and stores each value found in ca through the entry's
// destination; an absent key leaves its setting untouched. The first value of a wrong type ends
// the walk with -1, and settings stored before it stay stored. Deprecated and unsupported keys
// only raise a flag in srv and do not change the result, so a caller has to look at those flags as
// well.
int config_insert_values_internal(server *srv, const array *ca, const config_key_entry *cv) {
    for (size_t i = 0; cv[i].key != nullptr; i++) {
        const data_value *du = array_get_element(ca, cv[i].key);
        if (du == nullptr)
            continue;

        switch (cv[i].type) {
        case T_CONFIG_ARRAY: {
            if (du->type != TYPE_ARRAY) {
                log_error_write(srv, __FILE__, __LINE__, "ss", cv[i].key,
                                "should have been a array of strings like ... = ( \"...\" )");
                return -1;
            }
            const data_array *da = static_cast<const data_array *>(du);
            array *dst = static_cast<array *>(cv[i].destination);
            for (size_t j = 0; j < da->value->used; j++) {
                const data_value *el = da->value->data[j];
                if (el->type != TYPE_STRING) {
                    log_error_write(srv, __FILE__, __LINE__, "sssd",
                                    "the key of an array can only be a string or a integer, variable:", cv[i].key,
                                    "type:", (int)el->type);
                    return -1;
                }
                // Each element is copied into a new data_string, so the setting shares no text
                // with the parsed configuration. The destination list is not emptied first:
                // elements are added to what it already holds.
                data_string *ds = data_string_init();
                buffer_copy_string_buffer(ds->value, static_cast<const data_string *>(el)->value);
                // A setting's list keeps its keys (suffix -> type); a list
                // without a key of its own is renumbered.
                if (!da->is_index_key) {
                    buffer_copy_string_buffer(ds->key, el->key);
                    ds->is_index_key = el->is_index_key;
                }
                array_insert_unique(dst, ds);
            }
            break;
        }
        case T_CONFIG_STRING:
            if (du->type != TYPE_STRING) {
                log_error_write(srv, __FILE__, __LINE__, "ss", cv[i].key,
                                "should have been a string like ... = \"...\"");
                return -1;
            }
            buffer_copy_string_buffer(static_cast<buffer *>(cv[i].destination),
                                      static_cast<const data_string *>(du)->value);
            break;
        case T_CONFIG_SHORT:
            if (du->type == TYPE_INTEGER) {
                // No range check: the low 16 bits are stored.
                *static_cast<unsigned short *>(cv[i].destination) =
                    (unsigned short)static_cast<const data_integer *>(du)->value;
            } else if (du->type == TYPE_STRING) {
                log_error_write(srv, __FILE__, __LINE__, "ssb", "got a string but expected a short:", cv[i].key,
                                static_cast<const data_string *>(du)->value);
                return -1;
            } else {
                log_error_write(srv, __FILE__, __LINE__, "ssds", "unexpected type for key:", cv[i].key,
                                (int)du->type, "expected a integer, range 0 ... 65535");
                return -1;
            }
            break;
        case T_CONFIG_BOOLEAN:
            if (du->type == TYPE_STRING) {
                const buffer *v = static_cast<const data_string *>(du)->value;
                // Length and case both count here, so "Enable" is refused. The flag is written as
                // an unsigned short, and the destination must have that type.
                if (buffer_is_equal_string(v, CONST_STR_LEN("enable"))) {
                    *static_cast<unsigned short *>(cv[i].destination) = 1;
                } else if (buffer_is_equal_string(v, CONST_STR_LEN("disable"))) {
                    *static_cast<unsigned short *>(cv[i].destination) = 0;
                } else {
                    log_error_write(srv, __FILE__, __LINE__, "ssbs", "ERROR: unexpected value for key:", cv[i].key,
                                    v, "(enable|disable)");
                    return -1;
                }
            } else {
                log_error_write(srv, __FILE__, __LINE__, "ssss", "ERROR: unexpected type for key:", cv[i].key,
                                "(string)", "\"(enable|disable)\"");
                return -1;
            }
            break;
        case T_CONFIG_LOCAL:
        case T_CONFIG_UNSET:
            break;
        case T_CONFIG_DEPRECATED:
            // For this type and for T_CONFIG_UNSUPPORTED the destination points to the message
            // text to log, not to storage to fill.
            log_error_write(srv, __FILE__, __LINE__, "ssss", "ERROR: found deprecated key:", cv[i].key, "-",
                            static_cast<const char *>(cv[i].destination));
            srv->config_deprecated = 1;
            break;
        case T_CONFIG_UNSUPPORTED:
            log_error_write(srv, __FILE__, __LINE__, "ssss", "ERROR: found unsupported key:", cv[i].key, "-",
                            static_cast<const char *>(cv[i].destination));
            srv->config_unsupported = 1;
            break;
        }
    }
    return 0;
}

// Notes every table key present in ca in srv->config_touched, then converts the values. The noting
// comes first, so a key is recorded even when its value is refused afterwards.
int config_insert_values_global(server *srv, const array *ca, const config_key_entry *cv) {
    for (size_t i = 0; cv[i].key != nullptr; i++) {
        if (array_get_element(ca, cv[i].key) == nullptr)
            continue;
        data_string *touched = data_string_init();
        buffer_copy_string(touched->key, cv[i].key);
        buffer_copy_string(touched->value, cv[i].key);
        array_insert_unique(srv->config_touched, touched);
    }
    return config_insert_values_internal(srv, ca, cv);
}

// Gives the port in host byte order. The address must be IPv4 or IPv6; for another family these
// bytes are not a port.
unsigned short sock_addr_get_port(const sock_addr *addr) {
    // sin_port and sin6_port sit at the same offset.
    return ntohs(addr->ipv4.sin_port);
}

static const char *cond_result_text(cond_result r) {
    switch (r) {
    case COND_TRUE: return "true";
    case COND_FALSE: return "false";
    default: return "unknown";
    }
}

// Declared early because the two functions call each other: the uncached check reaches its parent
// and predecessor through the cache.
static cond_result config_check_cond_cached(server *srv, connection *con, const data_config *dc);

// The request text a context of that kind compares with, or NULL when the
// kind has no text. Header fields without the header compare as the empty
// text.
static const buffer *cond_field_text(server *srv, connection *con, cond_kind kind) {
    switch (kind) {
    case COND_SERVER_SOCKET:
        return con->srv_socket != nullptr ? con->srv_socket->srv_token : srv->empty_string;
    case COND_HTTP_URL:
        return con->uri.path;
    case COND_HTTP_HOST:
        return buffer_is_empty(con->uri.authority) ? srv->empty_string : con->uri.authority;
    case COND_HTTP_REFERER:
    case COND_HTTP_USERAGENT:
    case COND_HTTP_COOKIE: {
        const char *name = kind == COND_HTTP_REFERER ? "Referer" : kind == COND_HTTP_USERAGENT ? "User-Agent" : "Cookie";
        const data_value *du = con->request.headers ? array_get_element(con->request.headers, name) : nullptr;
        if (du != nullptr && du->type == TYPE_STRING)
            return static_cast<const data_string *>(du)->value;
        return srv->empty_string;
    }
    case COND_HTTP_REMOTEIP:
        return con->remote_addr_buf;
    case COND_HTTP_QUERYSTRING:
        return con->uri.query;
    case COND_HTTP_SCHEME:
        return con->uri.scheme;
    case COND_HTTP_REQUEST_METHOD: {
        const char *m = get_http_method_name(con->request.http_method);
        buffer_copy_string(con->scratch_buf, m != nullptr ? m : "");
        return con->scratch_buf;
    }
    default:
        return nullptr;
    }
}

// The Host rule: a pattern with a port matches a Host without one on the
// socket's port, and a pattern without a port matches a Host with one.
static const buffer *cond_host_text(connection *con, const data_config *dc, const buffer *authority) {
    if (buffer_is_empty(authority) || authority->used < 2)
        return authority;
    const char *pattern = dc->pattern->used ? dc->pattern->ptr : "";
    const char *pattern_colon = strchr(pattern, ':');
    const char *host_colon = strchr(authority->ptr, ':');
    if ((pattern_colon == nullptr) == (host_colon == nullptr))
        return authority;
    if (pattern_colon != nullptr) {
        buffer_copy_string_buffer(con->scratch_buf, authority);
        buffer_append_string_len(con->scratch_buf, CONST_STR_LEN(":"));
        unsigned short port = con->srv_socket != nullptr ? sock_addr_get_port(&con->srv_socket->addr) : 0;
        buffer_append_long(con->scratch_buf, port);
    } else {
        buffer_copy_string_len(con->scratch_buf, authority->ptr, (size_t)(host_colon - authority->ptr));
    }
    return con->scratch_buf;
}

// HTTP["remoteip"] with a pattern like 10.0.0.0/8 for an IPv4 client.
static cond_result cond_check_netmask(server *srv, connection *con, const data_config *dc, const char *slash) {
    const buffer *pattern = dc->pattern;
    const char *digits = slash + 1;
    if (*digits == '\0') {
        log_error_write(srv, __FILE__, __LINE__, "Sb", "ERROR: no number after / ", pattern);
        return COND_FALSE;
    }
    unsigned long bits = 0;
    const char *d = digits;
    for (; *d >= '0' && *d <= '9'; d++) {
        // Accumulation stops once the value exceeds 32, so a long run of digits cannot overflow:
        // "99999" stays at 99, which is already out of range.
        if (bits <= 32)
            bits = bits * 10 + (unsigned long)(*d - '0');
    }
    if (*d != '\0' || d == digits) {
        log_error_write(srv, __FILE__, __LINE__, "sbs", "ERROR: non-digit found in netmask:", pattern, d);
        return COND_FALSE;
    }

    buffer_copy_string_len(con->scratch_buf, pattern->ptr, (size_t)(slash - pattern->ptr));
    struct in_addr net;
    if (inet_pton(AF_INET, con->scratch_buf->ptr, &net) != 1) {
        log_error_write(srv, __FILE__, __LINE__, "sb", "ERROR: ip addr is invalid:", con->scratch_buf);
        return COND_FALSE;
    }

    // /0 and anything beyond /32 give an empty mask: every address agrees.
    uint32_t mask = (bits >= 1 && bits <= 32) ? (uint32_t)(~0u << (32 - bits)) : 0;
    uint32_t client = ntohl(con->remote_addr.ipv4.sin_addr.s_addr);
    uint32_t network = ntohl(net.s_addr);
    bool same = (client & mask) == (network & mask);
    if (dc->op == COND_OP_EQ)
        return same ? COND_TRUE : COND_FALSE;
    return same ? COND_FALSE : COND_TRUE;
}

// Decides a context in a fixed order: its parent, the earlier branches of its chain, whether the
// request field is known yet, and only then the comparison itself. COND_UNDECIDED means that the
// answer may change later in the request. The function stores no result of its own;
// config_check_cond_cached does that.
static cond_result config_check_cond_nocache(server *srv, connection *con, const data_config *dc) {
    const bool trace = con->conf.log_condition_handling != 0;

    // A parent with context_ndx 0 is not evaluated, so its children depend on their own condition
    // alone. Any other parent that is false or undecided passes that result on unchanged.
    if (dc->parent != nullptr && dc->parent->context_ndx != 0) {
        if (trace)
            log_error_write(srv, __FILE__, __LINE__, "sb", "go parent", dc->parent->key);
        cond_result r = config_check_cond_cached(srv, con, dc->parent);
        if (r == COND_FALSE || r == COND_UNDECIDED)
            return r;
    }

    if (dc->prev != nullptr) {
        if (trace)
            log_error_write(srv, __FILE__, __LINE__, "sb", "go prev", dc->prev->key);
        // The call is made for its side effect on the cache. In a chain A, B, C, checking C checks
        // B, which checks A; if A is true, B and C are both marked false. That is why this
        // context's own entry is read next and not the value returned for B.
        config_check_cond_cached(srv, con, dc->prev);
        // A true branch earlier in the chain has decided this one.
        if (con->cond_cache[dc->context_ndx].result == COND_FALSE)
            return COND_FALSE;
    }

    // This also keeps kind within the bounds of conditional_is_valid, which it indexes next.
    if (dc->kind <= COND_UNSET || dc->kind >= COND_LAST_ELEMENT)
        return COND_FALSE;
    if (!con->conditional_is_valid[dc->kind]) {
        if (trace)
            log_error_write(srv, __FILE__, __LINE__, "dss", (int)dc->kind, dc->key->ptr, "nej");
        return COND_UNDECIDED;
    }

    const buffer *l = cond_field_text(srv, con, dc->kind);
    if (l == nullptr)
        return COND_FALSE;

    // Only == and != get the port adjustment; a regular expression sees the Host as it was sent.
    if (dc->kind == COND_HTTP_HOST && (dc->op == COND_OP_EQ || dc->op == COND_OP_NE))
        l = cond_host_text(con, dc, l);

    // The netmask path needs an IPv4 client and a slash in the pattern; otherwise the address is
    // compared as plain text below.
    if (dc->kind == COND_HTTP_REMOTEIP && (dc->op == COND_OP_EQ || dc->op == COND_OP_NE) &&
        con->remote_addr.plain.sa_family == AF_INET && dc->pattern->used > 1) {
        const char *slash = strchr(dc->pattern->ptr, '/');
        if (slash != nullptr)
            return cond_check_netmask(srv, con, dc, slash);
    }

    if (trace)
        log_error_write(srv, __FILE__, __LINE__, "bsbsb", dc->cond_key, "(", l, ") compare to ", dc->pattern);

    switch (dc->op) {
    case COND_OP_EQ:
    case COND_OP_NE: {
        bool equal = buffer_is_equal(l, dc->pattern);
        // Comparing the two booleans serves both operators: for != with different texts, equal is
        // false and so is the operator test, which gives COND_TRUE.
        return (equal == (dc->op == COND_OP_EQ)) ? COND_TRUE : COND_FALSE;
    }
    case COND_OP_MATCH:
    case COND_OP_NOMATCH: {
        cond_cache_t *cache = &con->cond_cache[dc->context_ndx];
        const pcre2_code *re = reinterpret_cast<const pcre2_code *>(dc->regex);
        // Stays -1 when there is no compiled expression or no match data; this counts as no match,
        // so COND_OP_NOMATCH is then true.
        int n = -1;
        if (re != nullptr) {
            pcre2_match_data *md = pcre2_match_data_create(COND_MAX_CAPTURES, nullptr);
            if (md != nullptr) {
                const char *subject = l->used ? l->ptr : "";
                size_t len = l->used ? l->used - 1 : 0;
                // A positive result is one more than the highest group that matched:
                // "^/(a|b)/(.*)" on "/a/x" gives 3, with the offset pairs 0-4, 1-2 and 3-4.
                // Failure is negative.
                n = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject), len, 0, 0, md, nullptr);
                if (n >= 0) {
                    // 0: more groups than room; every slot was filled.
                    if (n == 0)
                        n = COND_MAX_CAPTURES;
                    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
                    // All ten pairs are copied, but config_append_cond_match_buffer uses only
                    // those below capture_count. A group that took no part in the match is stored
                    // as -1.
                    for (int i = 0; i < 2 * COND_MAX_CAPTURES; i++)
                        cache->captures[i] = ov[i] == PCRE2_UNSET ? -1 : (int)ov[i];
                    if (cache->comp_value == nullptr)
                        cache->comp_value = buffer_init();
                    // The subject is copied because it may be scratch_buf, which a later condition
                    // overwrites, or a request text that changes before the captures are used. The
                    // copy's buffer is kept across cache resets and reused by the next match.
                    buffer_copy_string_len(cache->comp_value, subject, len);
                    cache->compared_text = cache->comp_value;
                    cache->compared_kind = dc->kind;
                }
                pcre2_match_data_free(md);
            }
        }
        // After a failed match this is negative, which makes offsets left from an earlier match
        // unreachable.
        cache->capture_count = n;
        bool matched = n > 0;
        return (matched == (dc->op == COND_OP_MATCH)) ? COND_TRUE : COND_FALSE;
    }
    default:
        return COND_FALSE;
    }
}

// Returns the stored result when there is one and otherwise evaluates the context and stores the
// answer. COND_UNDECIDED doubles as the mark of an empty entry, so an undecided context is
// evaluated again at the next call.
static cond_result config_check_cond_cached(server *srv, connection *con, const data_config *dc) {
    cond_cache_t *caches = con->cond_cache;
    const bool trace = con->conf.log_condition_handling != 0;

    if (caches[dc->context_ndx].result != COND_UNDECIDED) {
        if (trace)
            log_error_write(srv, __FILE__, __LINE__, "dss", dc->context_ndx, "(cached) result:",
                            cond_result_text(caches[dc->context_ndx].result));
        return caches[dc->context_ndx].result;
    }

    cond_result r = config_check_cond_nocache(srv, con, dc);
    caches[dc->context_ndx].result = r;
    if (r == COND_TRUE && dc->next != nullptr) {
        if (trace)
            log_error_write(srv, __FILE__, __LINE__, "s", "setting remains of chaining to false");
        // Only one branch of a chain may hold, so the branches after a true one are decided here
        // without looking at their conditions.
        for (const data_config *c = dc->next; c != nullptr; c = c->next)
            caches[c->context_ndx].result = COND_FALSE;
    }
    // Recorded for undecided results too, so that config_cond_cache_reset_item can find the entry
    // by its kind.
    caches[dc->context_ndx].compared_kind = dc->kind;
    if (trace)
        log_error_write(srv, __FILE__, __LINE__, "dss", dc->context_ndx, "(uncached) result:", cond_result_text(r));
    return r;
}

// An undecided condition reports false here, the same as one that does not hold. A caller that
// asks before the field is known must ask again afterwards.
bool config_check_cond(server *srv, connection *con, data_config *dc) {
    if (con->conf.log_condition_handling)
        log_error_write(srv, __FILE__, __LINE__, "s", "=== start of condition block ===");
    return config_check_cond_cached(srv, con, dc) == COND_TRUE;
}

// Forgets the results of contexts of one kind, or of all contexts when kind is COND_LAST_ELEMENT.
// Unlike config_cond_cache_reset it leaves conditional_is_valid alone, so the next check can
// decide at once.
void config_cond_cache_reset_item(server *srv, connection *con, cond_kind kind) {
    size_t n = srv->config_context->used;
    for (size_t i = 0; i < n; i++) {
        // The cache is indexed by context number and must have at least as many entries as
        // srv->config_context.
        cond_cache_t *c = &con->cond_cache[i];
        if (kind == COND_LAST_ELEMENT || c->compared_kind == kind) {
            c->result = COND_UNDECIDED;
            c->capture_count = 0;
            c->compared_text = nullptr;
        }
    }
}

// Besides the results this clears the validity flags, so conditions on request fields stay
// undecided until those flags are set again. comp_value is left allocated for reuse.
void config_cond_cache_reset(server *srv, connection *con) {
    size_t n = srv->config_context->used;
    for (size_t i = 0; i < n; i++) {
        cond_cache_t *c = &con->cond_cache[i];
        c->result = COND_UNDECIDED;
        c->capture_count = 0;
        c->compared_text = nullptr;
    }
    for (int i = 0; i < COND_LAST_ELEMENT; i++)
        con->conditional_is_valid[i] = 0;
}

// Lets conditions be evaluated as if the request had another path. Each call needs a matching
// config_other_uri_path_end with the same saved structure. The path is copied, so it may point
// into the current con->uri.path or be released after the call.
void config_other_uri_path_begin(server *srv, connection *con, const char *path, size_t len,
                                 config_other_uri_path *saved) {
    saved->own = con->uri.path;
    saved->other = buffer_init();
    buffer_copy_string_len(saved->other, path, len);
    // The flags are saved before the reset, which clears them, and put back after it. Without
    // that, conditions would stay undecided for the other path although the request fields are
    // known.
    memcpy(saved->valid, con->conditional_is_valid, sizeof(saved->valid));
    con->uri.path = saved->other;
    config_cond_cache_reset(srv, con);
    memcpy(con->conditional_is_valid, saved->valid, sizeof(saved->valid));
}

// Puts back the original path and the flags as they were at the begin call; flags set in between
// are lost. Captures are dropped as well, so a condition must be checked again before its groups
// are used. A pointer to the temporary path is no longer valid afterwards.
void config_other_uri_path_end(server *srv, connection *con, config_other_uri_path *saved) {
    con->uri.path = saved->own;
    config_cond_cache_reset(srv, con);
    memcpy(con->conditional_is_valid, saved->valid, sizeof(saved->valid));
    buffer_free(saved->other);
    saved->other = nullptr;
}

// Appends group n of the last match of dc, where 0 is the whole match. Returns 0 when n is not a
// group of that match, or when the context has no match at all, and 1 otherwise, even if the group
// is empty or unset.
int config_append_cond_match_buffer(connection *con, data_config *dc, buffer *buf, int n) {
    const cond_cache_t *cache = &con->cond_cache[dc->context_ndx];
    if (n < 0 || n >= cache->capture_count || n >= COND_MAX_CAPTURES)
        return 0;
    const buffer *text = cache->compared_text;
    // Each group takes two slots: for "/a/x" matched by "^/(a|b)/(.*)", group 2 reads captures[4]
    // = 3 and captures[5] = 4 and appends "x".
    int start = cache->captures[2 * n];
    int end = cache->captures[2 * n + 1];
    // An unset group appends nothing; offsets beyond a text that has changed
    // since the match are never read.
    if (text == nullptr || start < 0 || end < start || text->used == 0 || (size_t)end > text->used - 1)
        return 1;
    buffer_append_string_len(buf, text->ptr + start, (size_t)(end - start));
    return 1;
}

// Frees the subject copies and then the array, so n must be the number of entries allocated. The
// array has to come from malloc or calloc, and comp_value must be null in entries that never
// matched an expression.
void config_cond_cache_free(cond_cache_t *cache, size_t n) {
    if (cache == nullptr)
        return;
    for (size_t i = 0; i < n; i++)
        buffer_free(cache[i].comp_value);
    free(cache);
}
