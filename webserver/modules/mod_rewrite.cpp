// Rewrite: the second module, in handle_physical. Rewrites the file path
// with regular expressions; the result is a new file path, not a new URI.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <cstring>

#include "webserver/base.h"
#include "webserver/configfile.h"
#include "webserver/log.h"
#include "webserver/modules/modules.h"
#include "webserver/modules/modules_util.h"

namespace {

// Replaces the request's file path with the result of the first matching rewrite rule. At start-up
// mod_rewrite_set_defaults compiles the rules of each config context into a list; per request
// mod_rewrite_patch_connection picks one of these lists, mod_rewrite_uri_handler matches its rules
// in order and build_replacement expands the winner's text. A small record in con->plugin_ctx
// carries the once flag and a loop counter from one run of the hook to the next, until
// mod_rewrite_con_reset drops it. The lists are shared by requests and are not changed after
// start-up.
const char REWRITE_ONCE[] = "url.rewrite-once";
const char REWRITE_FINAL[] = "url.rewrite-final";
const char REWRITE[] = "url.rewrite";
const char REWRITE_REPEAT[] = "url.rewrite-repeat";
const char *const REWRITE_KEYS[] = {REWRITE_ONCE, REWRITE_FINAL, REWRITE, REWRITE_REPEAT};

// The limit is tested before the counter goes up, so 101 further runs pass after the one that made
// the record, with loops going from 0 to 100; the next run sees 101 and fails. REWRITE_CAPTURES
// matches the one-digit references $0 to $9.
enum { REWRITE_LOOP_LIMIT = 100, REWRITE_CAPTURES = 10 };

// Owns both the compiled pattern and the replacement text. once is 1 when a hit must end rewriting
// for the rest of the request.
struct rewrite_rule {
    pcre2_code *key;
    buffer *value;
    int once;
};

// Growable array: the first used entries are filled, size entries are allocated. The order of
// entries is the order of matching.
struct rewrite_rule_buffer {
    rewrite_rule *ptr;
    size_t used;
    size_t size;
};

// In config_storage the rules list is owned and context stays null. The copy made for a request
// borrows the list and must not free it.
struct plugin_config {
    rewrite_rule_buffer *rewrite;
    data_config *context; // the last matching context whose rules were taken
};

// id is also the index of this module's slot in con->plugin_ctx.
struct plugin_data {
    int id;
    plugin_config **config_storage;
    size_t nconfig;
};

// What a connection remembers between runs of the hook for one request.
struct rewrite_con_data {
    int once;
    int loops;
};

// Compiles before touching the list, so a pattern that fails returns -1 and leaves the list as it
// was. A buffer's used counts the closing NUL, hence the minus one.
int rewrite_rule_buffer_append(rewrite_rule_buffer *kvb, const buffer *pattern, const buffer *replacement,
                               int once) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern->ptr), pattern->used ? pattern->used - 1 : 0,
                                   0, &err, &off, nullptr);
    if (re == nullptr) return -1;
    // Starts from a zeroed list, where realloc of a null pointer allocates. Room grows four at a
    // time: the first rule makes 4 entries, the fifth makes 8.
    if (kvb->used == kvb->size) {
        kvb->size += 4;
        kvb->ptr = static_cast<rewrite_rule *>(realloc(kvb->ptr, kvb->size * sizeof(rewrite_rule)));
        if (kvb->ptr == nullptr) abort();
    }
    kvb->ptr[kvb->used].key = re;
    kvb->ptr[kvb->used].value = buffer_init_buffer(replacement);
    kvb->ptr[kvb->used].once = once;
    kvb->used++;
    return 0;
}

// Frees the list structure itself too, so the pointer is dead afterwards, including in settings
// copied from the record.
void rewrite_rule_buffer_free(rewrite_rule_buffer *kvb) {
    if (kvb == nullptr) return;
    for (size_t i = 0; i < kvb->used; i++) {
        pcre2_code_free(kvb->ptr[i].key);
        buffer_free(kvb->ptr[i].value);
    }
    free(kvb->ptr);
    free(kvb);
}

// Zeroed memory gives a null config_storage and an nconfig of 0 until mod_rewrite_set_defaults
// fills them.
void *mod_rewrite_init(void) { return calloc(1, sizeof(plugin_data)); }

handler_result mod_rewrite_free(server *srv, void *p_d) {
    (void)srv;
    return plugin_data_free(static_cast<plugin_data *>(p_d),
                            [](plugin_config *s) { rewrite_rule_buffer_free(s->rewrite); });
}

// Reads one key's rules into the list; problems are logged, never fatal.
void parse_config_entry(server *srv, const array *ca, rewrite_rule_buffer *kvb, const char *option, int once) {
    // A key missing from this context is normal and adds no rules. In a present one, each
    // element's key is the pattern and its value the replacement.
    const data_value *du = array_get_element(ca, option);
    if (du == nullptr) return;
    if (du->type != TYPE_ARRAY) {
        log_error_write(srv, __FILE__, __LINE__, "sss", "unexpected type for key: ", option, "array of strings");
        return;
    }
    const array *rules = static_cast<const data_array *>(du)->value;
    for (size_t j = 0; j < rules->used; j++) {
        const data_value *el = rules->data[j];
        if (el->type != TYPE_STRING) {
            log_error_write(srv, __FILE__, __LINE__, "sssbs", "unexpected type for key: ", option, "[", el->key,
                            "](string)");
            // Skips just this entry; the rules after it are still read.
            continue;
        }
        const data_string *ds = static_cast<const data_string *>(el);
        if (rewrite_rule_buffer_append(kvb, ds->key, ds->value, once) != 0)
            log_error_write(srv, __FILE__, __LINE__, "sb", "pcre-compile failed for", ds->key);
    }
}

handler_result mod_rewrite_set_defaults(server *srv, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    size_t n = config_storage_alloc(srv, p);
    for (size_t i = 0; i < n; i++) {
        plugin_config *s = static_cast<plugin_config *>(calloc(1, sizeof(plugin_config)));
        s->rewrite = static_cast<rewrite_rule_buffer *>(calloc(1, sizeof(rewrite_rule_buffer)));
        // Stored before the steps that can fail, so an early return leaves the record reachable
        // through config_storage.
        p->config_storage[i] = s;
        config_key_entry cv[] = {
            {REWRITE_ONCE, nullptr, T_CONFIG_LOCAL, T_CONFIG_SCOPE_CONNECTION},
            {REWRITE_FINAL, nullptr, T_CONFIG_LOCAL, T_CONFIG_SCOPE_CONNECTION},
            {REWRITE, nullptr, T_CONFIG_LOCAL, T_CONFIG_SCOPE_CONNECTION},
            {REWRITE_REPEAT, nullptr, T_CONFIG_LOCAL, T_CONFIG_SCOPE_CONNECTION},
            {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
        };
        data_config *dc = config_context_at(srv, i);
        if (config_insert_values_global(srv, dc->value, cv) != 0) return HANDLER_ERROR;
        // The handler stops at the first match, so this order is also a priority: a matching
        // url.rewrite-once rule wins over a url.rewrite-repeat rule, wherever the two stand in the
        // config. Only the last key passes 0 and lets a later run rewrite again.
        parse_config_entry(srv, dc->value, s->rewrite, REWRITE_ONCE, 1);
        parse_config_entry(srv, dc->value, s->rewrite, REWRITE_FINAL, 1);
        parse_config_entry(srv, dc->value, s->rewrite, REWRITE, 1);
        parse_config_entry(srv, dc->value, s->rewrite, REWRITE_REPEAT, 0);
    }
    return HANDLER_GO_ON;
}

// Takes one whole list and merges nothing. If the global part has three rules and a matching
// context has one, only that one is tried; with several matching contexts the last wins.
int mod_rewrite_patch_connection(server *srv, connection *con, const plugin_data *p, plugin_config *out) {
    *out = *p->config_storage[0];
    out->context = nullptr;
    for (size_t i = 1; i < p->nconfig && i < srv->config_context->used; i++) {
        data_config *dc = config_context_at(srv, i);
        // The file path is what the rules rewrite: a URL condition would test
        // a text the rules no longer see.
        if (dc->kind == COND_HTTP_URL) continue;
        if (!config_check_cond(srv, con, dc)) continue;
        for (size_t j = 0; j < dc->value->used; j++) {
            const buffer *key = dc->value->data[j]->key;
            for (const char *k : REWRITE_KEYS) {
                if (buffer_is_equal_string(key, k, strlen(k))) {
                    out->rewrite = p->config_storage[i]->rewrite;
                    // Needed for %n, which refers to what this context's condition matched. It
                    // stays null for global rules.
                    out->context = dc;
                }
            }
        }
    }
    return 0;
}

// Builds the replacement: $n from the rule's match, %n from the condition's.
void build_replacement(server *srv, connection *con, const plugin_config *conf, const rewrite_rule *rule,
                       const char *subject, pcre2_match_data *md, int captures, buffer *out) {
    const buffer *pattern = rule->value;
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    buffer_reset(out);
    buffer_copy_string_len(out, "", 0);
    size_t len = pattern->used ? pattern->used - 1 : 0;
    for (size_t k = 0; k < len; k++) {
        char c = pattern->ptr[k];
        // A reference is the sign and exactly one digit: "$12" is group 1 followed by a literal 2.
        // A sign at the end or before another character is copied as it is.
        bool ref = (c == '$' || c == '%') && k + 1 < len && pattern->ptr[k + 1] >= '0' && pattern->ptr[k + 1] <= '9';
        if (!ref) {
            buffer_append_string_len(out, &c, 1);
            continue;
        }
        int num = pattern->ptr[k + 1] - '0';
        k++;
        if (c == '$') {
            // captures is one more than the highest group that matched: with 3, $0 to $2 can be
            // used and $3 adds nothing. A group that took no part in the match is unset and adds
            // nothing either.
            if (num < captures && ov[2 * num] != PCRE2_UNSET)
                buffer_append_string_len(out, subject + ov[2 * num], ov[2 * num + 1] - ov[2 * num]);
        } else if (conf->context) {
            config_append_cond_match_buffer(con, conf->context, out, num);
        } else {
            // The two characters of the reference are dropped, and the rest of the replacement is
            // still built.
            log_error_write(srv, __FILE__, __LINE__, "sb",
                            "used a redirect containing a %[0-9]+ in the global scope, ignored:", pattern);
        }
    }
}

handler_result mod_rewrite_uri_handler(server *srv, connection *con, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    rewrite_con_data *hctx = static_cast<rewrite_con_data *>(con->plugin_ctx[p->id]);
    if (hctx) {
        if (hctx->loops++ > REWRITE_LOOP_LIMIT) {
            log_error_write(srv, __FILE__, __LINE__, "s",
                            "ENDLESS LOOP IN rewrite-rule DETECTED ... aborting request, perhaps you want to use "
                            "url.rewrite-once instead of url.rewrite-repeat");
            return HANDLER_ERROR;
        }
        // An earlier run of this request already applied a once rule, so the path stays as that
        // rule left it.
        if (hctx->once) return HANDLER_GO_ON;
    }

    plugin_config conf;
    mod_rewrite_patch_connection(srv, con, p, &conf);
    if (conf.rewrite == nullptr || conf.rewrite->used == 0) return HANDLER_GO_ON;

    // Matching works on a copy, so text and the offsets into it do not depend on
    // con->physical.path, which the result overwrites.
    buffer *subject = buffer_init_buffer(con->physical.path);
    const char *text = subject->ptr ? subject->ptr : "";
    size_t text_len = subject->used ? subject->used - 1 : 0;
    pcre2_match_data *md = pcre2_match_data_create(REWRITE_CAPTURES, nullptr);
    for (size_t i = 0; i < conf.rewrite->used; i++) {
        const rewrite_rule *rule = &conf.rewrite->ptr[i];
        int n = pcre2_match(rule->key, reinterpret_cast<PCRE2_SPTR>(text), text_len, 0, 0, md, nullptr);
        if (n == PCRE2_ERROR_NOMATCH) continue;
        // An error other than "no match", such as a match limit reached, ends the search and
        // leaves the path unchanged.
        if (n < 0) break;
        // PCRE2 returns 0 when the pattern has more groups than the match data holds. The ten
        // pairs are filled even so, so $0 to $9 stay usable.
        if (n == 0) n = REWRITE_CAPTURES;
        buffer *out = buffer_init();
        build_replacement(srv, con, &conf, rule, text, md, n, out);
        // A rule's result is a file path like any other: no "." or ".."
        // segments and no doubled slashes survive it.
        buffer_path_simplify(con->physical.path, out);
        buffer_free(out);
        // The record is made on the first rewrite, so requests that no rule touches allocate none
        // and never count loops.
        if (hctx == nullptr) {
            hctx = static_cast<rewrite_con_data *>(calloc(1, sizeof(rewrite_con_data)));
            con->plugin_ctx[p->id] = hctx;
        }
        hctx->once = rule->once;
        break;
    }
    pcre2_match_data_free(md);
    buffer_free(subject);
    return HANDLER_GO_ON;
}

// The slot must be nulled as well as freed: the next request on this connection would otherwise
// read freed memory and take its once flag as its own.
handler_result mod_rewrite_con_reset(server *srv, connection *con, void *p_d) {
    (void)srv;
    plugin_data *p = static_cast<plugin_data *>(p_d);
    free(con->plugin_ctx[p->id]);
    con->plugin_ctx[p->id] = nullptr;
    return HANDLER_GO_ON;
}

} // namespace

// The hook runs in handle_physical, where con->physical.path is already set; connection_reset is
// needed because the handler keeps memory per request.
int mod_rewrite_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("rewrite");
    p->init = mod_rewrite_init;
    p->set_defaults = mod_rewrite_set_defaults;
    p->cleanup = mod_rewrite_free;
    p->handle_physical = mod_rewrite_uri_handler;
    p->connection_reset = mod_rewrite_con_reset;
    p->data = nullptr;
    return 0;
}
