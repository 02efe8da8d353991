// Authentication: the fifth module, in handle_uri_clean. Protects URL
// prefixes with Basic or Digest authentication against a user file, and
// accepts Basic credentials carried in the "SESSID" cookie.

#include <atomic>
#include <crypt.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "webserver/base.h"
#include "webserver/configfile.h"
#include "webserver/connections.h"
#include "webserver/inet_ntop_cache.h"
#include "webserver/keyvalue.h"
#include "webserver/log.h"
#include "webserver/modules/auth_brake.h"
#include "webserver/modules/mod_auth.h"
#include "webserver/modules/modules.h"
#include "webserver/modules/modules_util.h"
#include "webserver/response.h"

namespace {

// Decides by URL prefix rules and the credentials shown whether a request may go on, and builds
// the 400 or 401 answer when it may not. Startup turns each configuration context into a
// plugin_config. Per request these are merged, find_rule picks the rule for the path,
// check_credentials tests the credentials against a user file, and auth_answer acts on the
// resulting auth_decision. Requests on a folder tree repeat this for rules inside it. Refused
// credentials are counted per client in the brake, and a delayed answer waits in the connection's
// plugin_ctx slot.
const char *const AUTH_TEXT_KEYS[] = {
    "auth.backend",
    "auth.backend.plain.groupfile",
    "auth.backend.plain.userfile",
    "auth.backend.ldap.hostname",
    "auth.backend.ldap.base-dn",
    "auth.backend.ldap.filter",
    "auth.backend.ldap.ca-file",
    "auth.backend.ldap.bind-dn",
    "auth.backend.ldap.bind-pw",
    "auth.backend.htdigest.userfile",
    "auth.backend.htpasswd.userfile",
    "auth.exclude",
};
// Positions in AUTH_TEXT_KEYS, which are also the positions in plugin_config::texts. Inserting or
// moving a key there means changing these numbers too, or a user file setting would be read from
// another key's buffer.
enum { KEY_BACKEND = 0, KEY_PLAIN_USERFILE = 2, KEY_HTDIGEST_USERFILE = 9, KEY_HTPASSWD_USERFILE = 10, KEY_EXCLUDE = 11 };
const size_t AUTH_TEXT_KEY_COUNT = sizeof(AUTH_TEXT_KEYS) / sizeof(AUTH_TEXT_KEYS[0]);
const char AUTH_REQUIRE[] = "auth.require";
const char AUTH_DEBUG[] = "auth.debug";
const char AUTH_LDAP_STARTTLS[] = "auth.backend.ldap.starttls";
const char AUTH_LDAP_ALLOW_EMPTY_PW[] = "auth.backend.ldap.allow-empty-pw";

// A Digest nonce is good for this long after we issued it.
const time_t NONCE_MAX_AGE_S = 300;

// The unset value comes first so that a zeroed plugin_config has it. http_auth_get_password finds
// no file for it, so a rule without a backend accepts no credentials instead of letting requests
// through.
enum auth_backend_t { AUTH_BACKEND_UNSET, AUTH_BACKEND_PLAIN, AUTH_BACKEND_HTPASSWD, AUTH_BACKEND_HTDIGEST };

// One entry of "auth.require". The strings are copies and do not depend on the configuration
// arrays they were read from. require is kept as written and taken apart at each check by
// http_auth_match_rules.
struct auth_rule {
    std::string prefix, method, realm, require;
};

// The settings of one configuration context. It owns its buffers and rules, while merged_config
// and auth_decision only point into them, so it has to live as long as requests are handled.
struct plugin_config {
    buffer *texts[AUTH_TEXT_KEY_COUNT];
    unsigned short debug;
    unsigned short ldap_starttls, ldap_allow_empty_pw;
    auth_backend_t backend;
    std::vector<auth_rule> rules;
};

// Made with new and released with delete, because it has C++ members that calloc and free would
// not construct or destroy. id picks this module's slot in a connection's plugin_ctx.
struct plugin_data {
    int id;
    plugin_config **config_storage;
    size_t nconfig;
    unsigned char nonce_key[32]; // per process: nonces of an earlier run are not ours
    auth_brake brake;            // refused credentials per client address
};

// A refused request whose answer the brake holds, kept in the connection's
// slot until the connection is reset.
struct held_answer {
    // Measured on the clock of brake_now, which can be replaced, so it must not be compared with
    // any other time.
    time_t until;
};

// The settings of one request.
struct merged_config {
    auth_backend_t backend;
    // Borrowed from the plugin_config of the context that won each key, so two of these pointers
    // can come from different contexts.
    const buffer *plain_userfile, *htdigest_userfile, *htpasswd_userfile, *exclude;
    unsigned short debug;
    const std::vector<auth_rule> *rules;
};

// Two digits a byte, high half first: 0xAF becomes "af". The lowercase digits matter, because MD5
// texts made here are compared byte by byte with user file entries and Digest responses.
std::string hex(const unsigned char *d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

std::string md5_hex(std::string_view text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    // n is 16 for MD5, so the text has 32 digits, the length http_auth_digest_check demands of a
    // stored htdigest value.
    return hex(d, n);
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. It needs equal lengths, which is why those are compared first.
bool equal_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void *mod_auth_init(void) {
    // The braces leave nconfig at 0 and config_storage null, so mod_auth_free copes with data
    // whose settings were never read.
    plugin_data *p = new plugin_data{};
    if (RAND_bytes(p->nonce_key, sizeof(p->nonce_key)) != 1) abort(); // no safe nonces without it
    return p;
}

handler_result mod_auth_free(server *srv, void *p_d) {
    (void)srv;
    plugin_data *p = static_cast<plugin_data *>(p_d);
    if (p == nullptr) return HANDLER_GO_ON;
    for (size_t i = 0; i < p->nconfig; i++) {
        plugin_config *s = p->config_storage[i];
        if (s == nullptr) continue;
        for (buffer *b : s->texts) buffer_free(b);
        delete s;
    }
    // The pointer array comes from config_storage_alloc and goes back with free, whereas its
    // entries were made with new and go with delete.
    free(p->config_storage);
    // The key is wiped before its memory is released, as whoever has it can make nonces that
    // check_nonce takes for ours. A plain memset just before the delete could be optimized away.
    OPENSSL_cleanse(p->nonce_key, sizeof(p->nonce_key));
    delete p;
    return HANDLER_GO_ON;
}

const char REQUIRE_FORM[] = "auth.require = ( \"...\" => ( ..., -> \"";
const char REQUIRE_FORM_END[] = "\" <- => \"...\" ) )";

// Reads "auth.require" of one context; -1 after logging a malformed rule.
int parse_require(server *srv, const array *ca, std::vector<auth_rule> *rules) {
    // A context without "auth.require" leaves rules empty, which is no error. Rules are appended
    // in the order written, and that order has meaning, since find_rule takes the first one that
    // covers a path.
    const data_value *du = array_get_element(ca, AUTH_REQUIRE);
    if (du == nullptr || du->type != TYPE_ARRAY) return 0;
    const array *list = static_cast<const data_array *>(du)->value;
    for (size_t i = 0; i < list->used; i++) {
        const data_value *el = list->data[i];
        if (el->type != TYPE_ARRAY) {
            log_error_write(srv, __FILE__, __LINE__, "ss", "auth.require should contain an array as in:",
                            "auth.require = ( \"...\" => ( ..., ...) )");
            return -1;
        }
        auth_rule rule;
        rule.prefix.assign(el->key->ptr ? el->key->ptr : "");
        // The flags record that a field was written, not that it has content: a realm of "" passes
        // here, but the Basic check then finds no user, because http_auth_get_password turns down
        // an empty realm.
        bool have_method = false, have_realm = false, have_require = false;
        const array *fields = static_cast<const data_array *>(el)->value;
        for (size_t j = 0; j < fields->used; j++) {
            const data_value *f = fields->data[j];
            const char *name = f->key->ptr ? f->key->ptr : "";
            if (f->type != TYPE_STRING) {
                log_error_write(srv, __FILE__, __LINE__, "ssss", "a string was expected for:", REQUIRE_FORM, name,
                                REQUIRE_FORM_END);
                return -1;
            }
            std::string value = static_cast<const data_string *>(f)->value->ptr ?: "";
            if (strcmp(name, "method") == 0) {
                rule.method = value;
                have_method = true;
            } else if (strcmp(name, "realm") == 0) {
                rule.realm = value;
                have_realm = true;
            } else if (strcmp(name, "require") == 0) {
                rule.require = value;
                have_require = true;
            } else {
                log_error_write(srv, __FILE__, __LINE__, "ssss", "the field is unknown in:", REQUIRE_FORM, name,
                                REQUIRE_FORM_END);
                return -1;
            }
        }
        const char *missing = !have_method ? "method" : !have_realm ? "realm" : !have_require ? "require" : nullptr;
        if (missing) {
            log_error_write(srv, __FILE__, __LINE__, "ssss", "the require field is missing in:", REQUIRE_FORM,
                            missing, REQUIRE_FORM_END);
            return -1;
        }
        // The spelling is exact and lowercase. Later code relies on this check: auth_answer sends
        // a Digest challenge for whatever is not "basic".
        if (rule.method != "basic" && rule.method != "digest") {
            log_error_write(srv, __FILE__, __LINE__, "ss", "method has to be either \"basic\" or \"digest\" in",
                            "auth.require = ( \"...\" => ( \"method\" => \"...\", ... ) )");
            return -1;
        }
        rules->push_back(rule);
    }
    return 0;
}

handler_result mod_auth_set_defaults(server *srv, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    size_t n = config_storage_alloc(srv, p);
    for (size_t i = 0; i < n; i++) {
        plugin_config *s = new plugin_config{};
        // Stored before anything can fail, so that mod_auth_free also releases the settings of a
        // context whose reading ended in an error.
        p->config_storage[i] = s;
        // The entries point into s, which stays where it is on the heap. The table itself may move
        // with each push_back, so its address is taken only once it is complete.
        std::vector<config_key_entry> cv;
        for (size_t k = 0; k < AUTH_TEXT_KEY_COUNT; k++) {
            s->texts[k] = buffer_init();
            cv.push_back({AUTH_TEXT_KEYS[k], s->texts[k], T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION});
        }
        // Has no destination: the value is an array of arrays, which parse_require reads from the
        // context itself further down.
        cv.push_back({AUTH_REQUIRE, nullptr, T_CONFIG_LOCAL, T_CONFIG_SCOPE_CONNECTION});
        cv.push_back({AUTH_DEBUG, &s->debug, T_CONFIG_SHORT, T_CONFIG_SCOPE_CONNECTION});
        cv.push_back({AUTH_LDAP_STARTTLS, &s->ldap_starttls, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION});
        cv.push_back({AUTH_LDAP_ALLOW_EMPTY_PW, &s->ldap_allow_empty_pw, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION});
        // The null key ends the table; config_insert_values_global is given no length.
        cv.push_back({nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET});
        data_config *dc = config_context_at(srv, i);
        if (config_insert_values_global(srv, dc->value, cv.data()) != 0) return HANDLER_ERROR;

        const buffer *backend = s->texts[KEY_BACKEND];
        if (!buffer_string_is_empty(backend)) {
            if (strcmp(backend->ptr, "htpasswd") == 0) {
                s->backend = AUTH_BACKEND_HTPASSWD;
            } else if (strcmp(backend->ptr, "htdigest") == 0) {
                s->backend = AUTH_BACKEND_HTDIGEST;
            } else if (strcmp(backend->ptr, "plain") == 0) {
                s->backend = AUTH_BACKEND_PLAIN;
            } else if (strcmp(backend->ptr, "ldap") == 0) {
                log_error_write(srv, __FILE__, __LINE__, "s", "no ldap support available");
                return HANDLER_ERROR;
            } else {
                log_error_write(srv, __FILE__, __LINE__, "sb", "auth.backend not supported:", backend);
                return HANDLER_ERROR;
            }
        }
        if (parse_require(srv, dc->value, &s->rules) != 0) return HANDLER_ERROR;
    }
    return HANDLER_GO_ON;
}

int mod_auth_patch_connection(server *srv, connection *con, const plugin_data *p, merged_config *out) {
    // Begins with the global context, then takes over from each matching context only the keys
    // that it sets itself. So a context holding just "auth.debug" keeps the rules found before it,
    // and the last matching context wins for each key. Rules are replaced, not merged: a context
    // with its own "auth.require" drops the global list for its requests.
    const plugin_config *g = p->config_storage[0];
    out->backend = g->backend;
    out->plain_userfile = g->texts[KEY_PLAIN_USERFILE];
    out->htdigest_userfile = g->texts[KEY_HTDIGEST_USERFILE];
    out->htpasswd_userfile = g->texts[KEY_HTPASSWD_USERFILE];
    out->exclude = g->texts[KEY_EXCLUDE];
    out->debug = g->debug;
    out->rules = &g->rules;
    for (size_t i = 1; i < p->nconfig && i < srv->config_context->used; i++) {
        data_config *dc = config_context_at(srv, i);
        if (!config_check_cond(srv, con, dc)) continue;
        const plugin_config *s = p->config_storage[i];
        for (size_t j = 0; j < dc->value->used; j++) {
            const buffer *key = dc->value->data[j]->key;
            auto is = [&](const char *k) { return buffer_is_equal_string(key, k, strlen(k)); };
            if (is("auth.backend")) out->backend = s->backend;
            else if (is("auth.backend.plain.userfile")) out->plain_userfile = s->texts[KEY_PLAIN_USERFILE];
            else if (is("auth.backend.htdigest.userfile")) out->htdigest_userfile = s->texts[KEY_HTDIGEST_USERFILE];
            else if (is("auth.backend.htpasswd.userfile")) out->htpasswd_userfile = s->texts[KEY_HTPASSWD_USERFILE];
            else if (is("auth.exclude")) out->exclude = s->texts[KEY_EXCLUDE];
            else if (is(AUTH_DEBUG)) out->debug = s->debug;
            else if (is(AUTH_REQUIRE)) out->rules = &s->rules;
        }
    }
    return 0;
}

// ---- user files ----

// 0 with the user's stored value; -1 when not found or unreadable.
int http_auth_get_password(server *srv, const merged_config *conf, const std::string &user, const std::string &realm,
                           std::string *stored) {
    // An empty name would match a line that begins with a colon, so it is turned away before the
    // file is opened.
    if (user.empty() || realm.empty()) return -1;
    const buffer *file = conf->backend == AUTH_BACKEND_HTDIGEST   ? conf->htdigest_userfile
                         : conf->backend == AUTH_BACKEND_HTPASSWD ? conf->htpasswd_userfile
                         : conf->backend == AUTH_BACKEND_PLAIN    ? conf->plain_userfile
                                                                  : nullptr;
    if (file == nullptr || buffer_string_is_empty(file)) return -1;
    // The file is read anew at each check, so an edited user file counts from the next check on,
    // without a restart.
    std::ifstream in(file->ptr, std::ios::binary);
    if (!in) {
        log_error_write(srv, __FILE__, __LINE__, "sbss",
                        conf->backend == AUTH_BACKEND_HTDIGEST ? "opening digest-userfile" : "opening plain-userfile",
                        file, "failed:", strerror(errno));
        return -1;
    }
    for (std::string line; std::getline(in, line);) {
        size_t c1 = line.find(':');
        if (conf->backend == AUTH_BACKEND_HTDIGEST) {
            // Carries a missing first colon over into c2, so that one test covers both. For
            // "bob:site:VALUE" c1 is 3 and c2 is 8, which leaves the 4 characters of the realm
            // between them.
            size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
            // A malformed line, an empty one included, ends the search as a failure, so users
            // listed below it are not found.
            if (c2 == std::string::npos) {
                log_error_write(srv, __FILE__, __LINE__, "sbs", "parsed error in", file,
                                "expected 'username:realm:hashed password'");
                return -1;
            }
            if (line.compare(0, c1, user) == 0 && c1 == user.size() &&
                line.compare(c1 + 1, c2 - c1 - 1, realm) == 0 && c2 - c1 - 1 == realm.size()) {
                *stored = line.substr(c2 + 1);
                return 0;
            }
        } else {
            if (c1 == std::string::npos) {
                log_error_write(srv, __FILE__, __LINE__, "sbs", "parsed error in", file,
                                "expected 'username:hashed password'");
                return -1;
            }
            // Only the first colon separates: the line "bob:a:b" stores "a:b" for bob, so a plain
            // password may contain colons.
            if (c1 == user.size() && line.compare(0, c1, user) == 0) {
                *stored = line.substr(c1 + 1);
                return 0;
            }
        }
    }
    return -1;
}

// The APR1 variant of the MD5-based crypt: "$apr1$" salt "$" 22 characters.
std::string apr1_crypt(const std::string &pw, const std::string &salt_in) {
    // The digit order of crypt's own encoding. It differs from the alphabet base64_decode reads,
    // so the two cannot share a table.
    static const char itoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const std::string magic = "$apr1$";
    // The format uses at most 8 salt characters.
    std::string salt = salt_in.substr(0, 8);
    auto md5 = [](const std::string &s, unsigned char out[16]) {
        unsigned int n = 0;
        EVP_Digest(s.data(), s.size(), out, &n, EVP_md5(), nullptr);
    };
    unsigned char fin[16];
    // This first digest is only an ingredient: the next step takes as many of its bytes as the
    // password is long.
    md5(pw + salt + pw, fin);
    std::string ctx = pw + magic + salt;
    // Repeats the 16 bytes of fin as needed: a password of 20 bytes takes 16 of them and then 4.
    for (int pl = (int)pw.size(); pl > 0; pl -= 16) ctx.append(reinterpret_cast<char *>(fin), pl > 16 ? 16 : pl);
    // The format adds a zero byte for each set bit of the length and the password's first
    // character for each clear one, lowest bit first: length 5 (binary 101) adds NUL, pw[0], NUL.
    // Any change here would make stored hashes fail. An empty password skips the loop, so pw[0] is
    // read only when there is one.
    for (size_t i = pw.size(); i; i >>= 1) ctx += (i & 1) ? '\0' : pw[0];
    md5(ctx, fin);
    // The thousand rounds make each guess costlier. What is hashed depends on the round number:
    // round 0 takes fin and pw; round 1 takes pw, salt, pw and fin.
    for (int i = 0; i < 1000; i++) {
        std::string c;
        if (i & 1) c += pw;
        else c.append(reinterpret_cast<char *>(fin), 16);
        if (i % 3) c += salt;
        if (i % 7) c += pw;
        if (i & 1) c.append(reinterpret_cast<char *>(fin), 16);
        else c += pw;
        md5(c, fin);
    }
    std::string out = magic + salt + "$";
    // Writes n characters of 6 bits each, lowest bits first, which is the reverse of ordinary
    // Base64.
    auto to64 = [&](unsigned long v, int n) {
        while (n-- > 0) {
            out += itoa64[v & 0x3f];
            v >>= 6;
        }
    };
    // The format fixes this byte order. Five groups of three bytes give 20 characters and the
    // leftover byte 11 gives 2, hence 22 in all.
    to64(((unsigned long)fin[0] << 16) | ((unsigned long)fin[6] << 8) | fin[12], 4);
    to64(((unsigned long)fin[1] << 16) | ((unsigned long)fin[7] << 8) | fin[13], 4);
    to64(((unsigned long)fin[2] << 16) | ((unsigned long)fin[8] << 8) | fin[14], 4);
    to64(((unsigned long)fin[3] << 16) | ((unsigned long)fin[9] << 8) | fin[15], 4);
    to64(((unsigned long)fin[4] << 16) | ((unsigned long)fin[10] << 8) | fin[5], 4);
    to64(fin[11], 2);
    return out;
}

// 0 when the password matches the stored value.
int http_auth_basic_password_compare(const merged_config *conf, const std::string &user, const std::string &realm,
                                     const std::string &stored, const std::string &pw) {
    // An htdigest entry already is the MD5 of "user:realm:password", so Basic works with such a
    // file only if the rule's realm is the one the entry was made with.
    if (conf->backend == AUTH_BACKEND_HTDIGEST)
        return equal_secret(md5_hex(user + ":" + realm + ":" + pw), stored) ? 0 : -1;
    if (conf->backend == AUTH_BACKEND_PLAIN) return equal_secret(stored, pw) ? 0 : -1;
    if (conf->backend != AUTH_BACKEND_HTPASSWD) return -1;
    if (stored.compare(0, 6, "$apr1$") == 0) {
        // Position 6 is just past "$apr1$", so this finds the "$" after the salt: in
        // "$apr1$ab12$HASH" it is at 10 and the salt is "ab12". The recomputed text carries prefix
        // and salt too, so it can be compared with the stored value as a whole.
        size_t end = stored.find('$', 6);
        if (end == std::string::npos) return -1;
        return equal_secret(apr1_crypt(pw, stored.substr(6, end - 6)), stored) ? 0 : -1;
    }
    // Too short for any crypt value taken here; the test also makes sure that the fixed positions
    // read below exist.
    if (stored.size() < 13) return -1;
    std::string salt;
    // Thirteen characters are a traditional DES crypt value, whose first two are the salt.
    if (stored.size() == 13) {
        salt = stored.substr(0, 2);
    } else if (stored[0] == '$' && stored[2] == '$') {
        // The search begins after a one-character id: for "$5$salt$hash" the setting handed to
        // crypt_r is "$5$salt".
        size_t end = stored.find('$', 3);
        if (end == std::string::npos) return -1;
        salt = stored.substr(0, end);
    } else {
        return -1;
    }
    if (salt.size() >= 32) return -1;
    // crypt() shares one result buffer between threads; each request has its own.
    struct crypt_data data;
    // crypt_r expects its work area to be cleared before the first use.
    memset(&data, 0, sizeof(data));
    const char *hashed = crypt_r(pw.c_str(), salt.c_str(), &data);
    // Depending on the library, crypt_r reports failure with null or with a text that begins with
    // "*"; neither may reach the comparison as if it were a hash.
    if (hashed == nullptr || hashed[0] == '*') return -1;
    return equal_secret(hashed, stored) ? 0 : -1;
}

// 0 when the rule's require text admits the user.
int http_auth_match_rules(server *srv, const auth_rule &rule, const std::string &user) {
    if (rule.require == "valid-user") return 0;
    // Items are separated by "|" and tried from the left, and the first that names the user admits
    // it. For "user=ann|user=bob", bob fails the first item and passes the second. Names are
    // compared exactly, case included.
    std::string_view rest = rule.require;
    while (true) {
        size_t bar = rest.find('|');
        std::string_view item = rest.substr(0, bar);
        // A leading part such as "valid" is taken for the keyword too and ends the check. An empty
        // item, as after the bar in "user=ann|", gets past this test but fails the next one for
        // lack of a "=".
        if (!item.empty() && std::string_view("valid-user").substr(0, item.size()) == item) {
            log_error_write(srv, __FILE__, __LINE__, "s",
                            "parsing the 'require' section in 'auth.require' failed: valid-user cannot be combined "
                            "with other require rules");
            return -1;
        }
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            log_error_write(srv, __FILE__, __LINE__, "s",
                            "parsing the 'require' section in 'auth.require' failed: a = is missing");
            return -1;
        }
        std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "user") {
            if (value == user) return 0;
        } else if (key == "host") {
            log_error_write(srv, __FILE__, __LINE__, "s", "host ... (not implemented)");
        } else if (key == "group") {
            log_error_write(srv, __FILE__, __LINE__, "s", "group ... (not implemented)");
        } else {
            log_error_write(srv, __FILE__, __LINE__, "s", key.size() == 4 || key.size() == 5 ? "unknown key" : "unknown  key");
            return -1;
        }
        if (bar == std::string_view::npos) break;
        rest = rest.substr(bar + 1);
    }
    log_error_write(srv, __FILE__, __LINE__, "s", "nothing matched");
    return -1;
}

// ---- Basic ----

// Standard Base64; stops at the end or the first "="; other characters
// outside the alphabet are skipped but keep their place in the group.
bool base64_decode(std::string_view in, std::string *out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out->clear();
    // acc gathers 6 bits a character, and a byte is taken out as soon as 8 are there: "TW" gives
    // 19 and 22, so acc is 1238 and acc >> 4 is 77, the letter "M". Older bits stay in acc and
    // move up, which is why each byte is masked.
    unsigned acc = 0;
    int pos = 0;
    for (char c : in) {
        if (c == '=') {
            // One character carries 6 bits, less than a byte, so padding before the third place of
            // a group is an error.
            if (pos < 2) return false;
            break;
        }
        int v = value(c);
        if (v >= 0) {
            acc = (acc << 6) | (unsigned)v;
            if (pos == 1) *out += (char)((acc >> 4) & 0xff);
            else if (pos == 2) *out += (char)((acc >> 2) & 0xff);
            else if (pos == 3) *out += (char)(acc & 0xff);
        }
        pos = (pos + 1) % 4;
    }
    // Input that simply ends, without "=" padding, is accepted as well.
    return true;
}

std::string client_ip(server *srv, connection *con) {
    buffer *ip = inet_ntop_cache_get_ip(srv, &con->remote_addr);
    std::string s = ip->ptr ? ip->ptr : "";
    // The buffer belongs to this function once returned, so its text is copied out before it is
    // freed.
    buffer_free(ip);
    return s;
}

// 1 accepted (the user in *authed), 0 refused.
int http_auth_basic_check(server *srv, connection *con, const merged_config *conf, const auth_rule &rule,
                          std::string_view credentials, std::string *authed) {
    // Every failure in here gives 0, so garbled Basic credentials lead to a new 401 challenge,
    // unlike a malformed Digest header, which leads to a 400.
    std::string text;
    if (!base64_decode(credentials, &text)) {
        log_error_write(srv, __FILE__, __LINE__, "s", "decodeing base64-string failed");
        return 0;
    }
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        log_error_write(srv, __FILE__, __LINE__, "s", ": is missing in credentials");
        return 0;
    }
    // Split at the first colon only: "bob:a:b" is the user "bob" with the password "a:b".
    std::string user = text.substr(0, colon), pw = text.substr(colon + 1);
    std::string stored;
    if (http_auth_get_password(srv, conf, user, rule.realm, &stored) != 0) {
        log_error_write(srv, __FILE__, __LINE__, "s", "get_password failed");
        return 0;
    }
    int cmp = http_auth_basic_password_compare(conf, user, rule.realm, stored, pw);
    OPENSSL_cleanse(pw.data(), pw.size());
    if (cmp != 0) {
        std::string ip = client_ip(srv, con);
        log_error_write(srv, __FILE__, __LINE__, "sbssss", "password doesn't match for ", con->uri.path, user.c_str(),
                        ", IP:", ip.c_str(), "");
        return 0;
    }
    // Consulted last, once the password has proved right. A valid user whom the rule does not list
    // gets the same 401 as one with a wrong password.
    if (http_auth_match_rules(srv, rule, user) != 0) {
        log_error_write(srv, __FILE__, __LINE__, "s", "rules didn't match");
        return 0;
    }
    *authed = user;
    return 1;
}

// ---- Digest ----

// Nonce: the issue time (16 hex digits) and a keyed MAC over it, so that
// only nonces we issued, and only recently, are taken.
std::atomic<time_t> clock_offset{0};

// Issuing and checking both go through this clock, so an offset set later also changes the age of
// nonces already given out.
time_t nonce_clock(server *srv) { return srv->cur_ts + clock_offset.load(); }

std::string nonce_mac(const plugin_data *p, std::string_view stamp) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), p->nonce_key, sizeof(p->nonce_key), reinterpret_cast<const unsigned char *>(stamp.data()),
         stamp.size(), d, &n);
    // Only the first 16 of the 32 HMAC bytes are used, which makes 32 hex digits; check_nonce
    // relies on that length.
    return hex(d, 16);
}

std::string http_auth_digest_generate_nonce(server *srv, const plugin_data *p) {
    char stamp[17];
    // Zero padding gives the stamp a fixed width of 16 digits, plus the closing NUL, so that
    // check_nonce can cut the nonce at position 16.
    snprintf(stamp, sizeof(stamp), "%016llx", (unsigned long long)nonce_clock(srv));
    return std::string(stamp) + nonce_mac(p, stamp);
}

// Stale and foreign are kept apart because only a stale nonce makes auth_answer add stale=true to
// the challenge.
enum nonce_state { NONCE_GOOD, NONCE_STALE, NONCE_FOREIGN };

nonce_state check_nonce(server *srv, const plugin_data *p, const std::string &nonce) {
    // 16 digits of time and 32 of MAC.
    if (nonce.size() != 48) return NONCE_FOREIGN;
    std::string stamp = nonce.substr(0, 16);
    // The MAC is verified before the stamp is parsed, so strtoull only sees a stamp that was
    // written with this process's key.
    if (!equal_secret(nonce_mac(p, stamp), nonce.substr(16))) return NONCE_FOREIGN;
    time_t issued = (time_t)strtoull(stamp.c_str(), nullptr, 16);
    time_t now = nonce_clock(srv);
    // An age of exactly 300 seconds is still good, 301 is stale. A stamp ahead of the clock,
    // possible after the clock was set back, counts as stale too.
    if (issued > now || now - issued > NONCE_MAX_AGE_S) return NONCE_STALE;
    return NONCE_GOOD;
}

} // namespace

void http_auth_digest_parse(std::string_view t, digest_fields *f) {
    // A field's position in this table is its index in f->has, so reordering the table changes
    // what has means. A field given twice keeps its last value, and absent ones leave f as the
    // caller made it.
    struct {
        const char *name;
        std::string *dst;
    } keys[] = {{"username=", &f->username}, {"realm=", &f->realm},   {"nonce=", &f->nonce},
                {"uri=", &f->uri},           {"algorithm=", &f->algorithm}, {"qop=", &f->qop},
                {"cnonce=", &f->cnonce},     {"nc=", &f->nc},         {"response=", &f->response}};
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == ',')) i++;
        if (i >= t.size()) break;
        bool matched = false;
        for (size_t k = 0; k < sizeof(keys) / sizeof(keys[0]); k++) {
            size_t len = strlen(keys[k].name);
            // Names match in any case, but only at the start of a field, so "cnonce=" is not taken
            // for "nonce=".
            if (t.size() - i < len || strncasecmp(t.data() + i, keys[k].name, len) != 0) continue;
            size_t v = i + len, end;
            // A quoted value runs to the next quote and may contain commas, as a uri can; an
            // unquoted one ends at the comma, so nc=00000001,qop=auth gives nc "00000001".
            if (v < t.size() && t[v] == '"') {
                end = t.find('"', v + 1);
                if (end == std::string_view::npos) end = t.size();
                keys[k].dst->assign(t.substr(v + 1, end - v - 1));
                // When the closing quote is missing this is one past t.size(), which the loop
                // conditions allow for.
                i = end + 1;
            } else {
                end = t.find(',', v);
                if (end == std::string_view::npos) end = t.size();
                keys[k].dst->assign(t.substr(v, end - v));
                i = end;
            }
            f->has[k] = true;
            matched = true;
            break;
        }
        if (!matched) {
            // Unknown field: step over it, quoted value included.
            while (i < t.size() && t[i] != ',' && t[i] != '"') i++;
            if (i < t.size() && t[i] == '"') {
                size_t end = t.find('"', i + 1);
                i = end == std::string_view::npos ? t.size() : end + 1;
            }
        }
    }
}

namespace {

// 1 accepted, 0 refused (*stale when only the nonce's age is wrong), -1 a
// malformed header.
int http_auth_digest_check(server *srv, connection *con, const plugin_data *p, const merged_config *conf,
                           const auth_rule &rule, std::string_view text, std::string *authed, bool *stale) {
    // Digest needs either the password or the MD5 of user, realm and password. An htpasswd hash
    // offers neither, so no Digest answer could be checked against it.
    if (conf->backend != AUTH_BACKEND_HTDIGEST && conf->backend != AUTH_BACKEND_PLAIN) {
        log_error_write(srv, __FILE__, __LINE__, "s", "digest: unsupported backend (only htdigest or plain)");
        return -1;
    }
    digest_fields f;
    http_auth_digest_parse(text, &f);
    if (conf->debug >= 2) {
        log_error_write(srv, __FILE__, __LINE__, "ssssss", "username", f.username.c_str(), "realm", f.realm.c_str(),
                        "uri", f.uri.c_str());
    }
    // nc and cnonce enter the response only together with qop, so without qop they may be absent.
    bool missing = f.username.empty() || f.realm.empty() || f.nonce.empty() || f.uri.empty() || f.response.empty() ||
                   (!f.qop.empty() && (f.nc.empty() || f.cnonce.empty()));
    if (missing) {
        log_error_write(srv, __FILE__, __LINE__, "s", "digest: missing field");
        return -1;
    }
    // Any other algorithm text, or none at all, is handled as plain MD5.
    bool sess = strcasecmp(f.algorithm.c_str(), "md5-sess") == 0;
    if (sess && f.cnonce.empty()) {
        log_error_write(srv, __FILE__, __LINE__, "s", "digest: (md5-sess: missing field");
        return -1;
    }
    std::string stored;
    // An unknown user is an ordinary refusal that brings a new challenge, not the -1 of a
    // malformed header.
    if (http_auth_get_password(srv, conf, f.username, f.realm, &stored) != 0) return 0;

    unsigned char ha1_bin[16];
    std::string ha1;
    // Both backends have to arrive at the same value, the MD5 of "user:realm:password" in hex: it
    // is computed from a plain password, but read as it stands from an htdigest file.
    if (conf->backend == AUTH_BACKEND_PLAIN) {
        ha1 = md5_hex(f.username + ":" + f.realm + ":" + stored);
    } else {
        if (stored.size() != 32) return 0;
        ha1 = stored;
    }
    if (sess) {
        for (int i = 0; i < 16; i++) ha1_bin[i] = (unsigned char)std::stoi(ha1.substr(2 * i, 2), nullptr, 16);
        ha1 = md5_hex(std::string(reinterpret_cast<char *>(ha1_bin), 16) + ":" + f.nonce + ":" + f.cnonce);
    }
    const char *method = get_http_method_name(con->request.http_method);
    // The method is hashed in together with the uri, so an answer computed for a GET does not fit
    // a DELETE.
    std::string ha2 = md5_hex(std::string(method ? method : "") + ":" + f.uri);
    std::string expect = ha1 + ":" + f.nonce + ":";
    // With qop the hashed text is ha1:nonce:nc:cnonce:qop:ha2, without it the older ha1:nonce:ha2.
    // The fields go in just as the client sent them, since those are what it hashed.
    if (!f.qop.empty()) expect += f.nc + ":" + f.cnonce + ":" + f.qop + ":";
    expect = md5_hex(expect + ha2);

    if (!equal_secret(expect, f.response)) {
        if (conf->debug) log_error_write(srv, __FILE__, __LINE__, "ss", "digest: digest mismatch", f.response.c_str());
        std::string ip = client_ip(srv, con);
        log_error_write(srv, __FILE__, __LINE__, "ssss", "digest: auth failed for ", f.username.c_str(),
                        ": wrong password, IP:", ip.c_str());
        return 0;
    }
    // The answer must be for this request and for a nonce we gave out lately.
    if (buffer_string_is_empty(con->request.uri) || f.uri != con->request.uri->ptr) {
        log_error_write(srv, __FILE__, __LINE__, "ss", "digest: uri mismatch:", f.uri.c_str());
        return 0;
    }
    // Looked at only after the response proved right, so that stale is reported only to a client
    // that knows the password. Such a client can retry with the new nonce without asking its user
    // again.
    nonce_state ns = check_nonce(srv, p, f.nonce);
    if (ns != NONCE_GOOD) {
        log_error_write(srv, __FILE__, __LINE__, "s",
                        ns == NONCE_STALE ? "digest: nonce too old" : "digest: nonce not issued by us");
        *stale = ns == NONCE_STALE;
        return 0;
    }
    if (http_auth_match_rules(srv, rule, f.username) != 0) {
        log_error_write(srv, __FILE__, __LINE__, "s", "digest: rules did match");
        return 0;
    }
    if (conf->debug) log_error_write(srv, __FILE__, __LINE__, "s", "digest: auth ok");
    *authed = f.username;
    return 1;
}

// The value of the cookie named exactly "SESSID", up to the next ";".
bool sessid_cookie(std::string_view header, std::string_view *value) {
    // Each round takes one pair up to the next ";". The name is compared as a whole, so
    // "SESSID2=x" does not count, and the first match wins. Pairs are split at their first "=", so
    // Base64 padding stays in the value, which is a view into header.
    size_t i = 0;
    while (i < header.size()) {
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ';')) i++;
        size_t end = header.find(';', i);
        if (end == std::string_view::npos) end = header.size();
        std::string_view pair = header.substr(i, end - i);
        size_t eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (eq != std::string_view::npos && name == "SESSID") {
            std::string_view v = pair.substr(eq + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            *value = v;
            return true;
        }
        i = end;
    }
    return false;
}

const char *request_header(const connection *con, const char *name) {
    const data_string *ds = static_cast<const data_string *>(array_get_element(con->request.headers, name));
    // An empty header counts as absent, so an empty "Authorization" lets check_credentials go on
    // to the cookie. The text still belongs to the connection.
    return ds && !buffer_string_is_empty(ds->value) ? ds->value->ptr : nullptr;
}

bool starts_with(std::string_view path, std::string_view prefix, bool caseless) {
    // Checked first so that the comparison stays inside path, which need not end in NUL.
    if (path.size() < prefix.size()) return false;
    return caseless ? strncasecmp(path.data(), prefix.data(), prefix.size()) == 0
                    : path.compare(0, prefix.size(), prefix) == 0;
}

bool same_text(std::string_view a, std::string_view b, bool caseless) {
    return a.size() == b.size() && starts_with(a, b, caseless);
}

// A rule for a folder ("/box/private/") also covers the folder named without
// its closing slash: both spellings reach the same folder.
bool rule_covers(std::string_view path, const std::string &prefix, bool caseless) {
    if (starts_with(path, prefix, caseless)) return true;
    // The size test keeps a rule for "/" from shrinking to an empty name.
    return prefix.size() > 1 && prefix.back() == '/' &&
           same_text(path, std::string_view(prefix).substr(0, prefix.size() - 1), caseless);
}

// What the module decides for a request, on uri.path as it stands.
enum auth_verdict { AUTH_PASS, AUTH_REFUSED, AUTH_MALFORMED };

// rule points into the stored plugin_config, not into the merged_config it was found through, so a
// decision may outlive the merged settings. The defaults describe a request that no rule covers.
struct auth_decision {
    auth_verdict verdict = AUTH_PASS;
    const auth_rule *rule = nullptr; // the rule that asked for credentials (the refusing one when refused)
    std::string authed;              // the accepted user
    bool stale = false;              // a Digest answer refused only for its nonce's age
    bool credentials = false;        // the request showed credentials (header or login cookie)
};

// The rule that protects `path` under the settings `conf`, or null when none
// does (no rule covers it, or the excluded prefix comes first).
const auth_rule *find_rule(const merged_config &conf, std::string_view path, bool caseless) {
    const bool exclude = !buffer_string_is_empty(conf.exclude);
    // Rules are tried in configuration order and the first that covers the path decides, even if a
    // later one has a longer prefix.
    for (const auth_rule &r : *conf.rules) {
        if (r.prefix.empty()) continue;
        // A folder rule reaches one byte further: its folder without the slash.
        size_t reach = r.prefix.back() == '/' ? path.size() + 1 : path.size();
        if (r.prefix.size() > reach) continue;
        if (exclude && starts_with(path, std::string_view(conf.exclude->ptr, conf.exclude->used - 1), caseless))
            return nullptr;
        if (rule_covers(path, r.prefix, caseless)) return &r;
    }
    return nullptr;
}

// Checks the request's credentials against one rule; fills d.
void check_credentials(server *srv, connection *con, const plugin_data *p, const merged_config &conf,
                       const auth_rule *rule, auth_decision *d) {
    // Set before any check, so that a refusal also names the rule whose method and realm the
    // challenge has to show.
    d->rule = rule;
    int ok = 0;
    // An Authorization header shuts out the cookie, even when its scheme is unknown or not the one
    // the rule wants; ok then stays 0 and the request is refused.
    if (const char *auth = request_header(con, "Authorization")) {
        std::string_view h = auth;
        d->credentials = true;
        size_t blank = h.find(' ');
        // A header without a blank has no scheme to read. It still counts as shown credentials and
        // ends as a refusal.
        if (blank != std::string_view::npos) {
            std::string_view scheme = h.substr(0, blank), rest = h.substr(blank + 1);
            if (scheme.size() == 5 && strncasecmp(scheme.data(), "Basic", 5) == 0) {
                if (rule->method == "basic") ok = http_auth_basic_check(srv, con, &conf, *rule, rest, &d->authed);
            } else if (scheme.size() == 6 && strncasecmp(scheme.data(), "Digest", 6) == 0) {
                if (rule->method == "digest") {
                    ok = http_auth_digest_check(srv, con, p, &conf, *rule, rest, &d->authed, &d->stale);
                    // Only the Digest check reports -1, which becomes a 400 instead of another
                    // challenge.
                    if (ok == -1) {
                        d->verdict = AUTH_MALFORMED;
                        return;
                    }
                }
            } else {
                log_error_write(srv, __FILE__, __LINE__, "ss", "unknown authentification type:",
                                std::string(scheme).c_str());
            }
        }
    } else if (const char *cookie = request_header(con, "Cookie")) {
        // The login page's cookie carries Basic credentials, so it counts only
        // where Basic would.
        std::string_view value;
        if (rule->method == "basic" && sessid_cookie(cookie, &value)) {
            d->credentials = true;
            ok = http_auth_basic_check(srv, con, &conf, *rule, value, &d->authed);
        }
    }
    d->verdict = ok == 1 ? AUTH_PASS : AUTH_REFUSED;
}

// How far below its own path the request acts: 0 the resource alone, 1 its
// members too, 2 the whole tree. Copying, moving and deleting a folder take
// everything below it; PROPFIND and LOCK go as deep as their Depth header
// says, and a missing or unknown one means the whole tree.
int tree_depth(const connection *con) {
    switch (con->request.http_method) {
    case HTTP_METHOD_DELETE:
    case HTTP_METHOD_COPY:
    case HTTP_METHOD_MOVE:
        return 2;
    case HTTP_METHOD_PROPFIND:
    case HTTP_METHOD_LOCK: {
        // Compared exactly, so "infinity" or any unexpected text ends at 2, the widest check.
        const char *depth = request_header(con, "Depth");
        if (depth != nullptr && strcmp(depth, "0") == 0) return 0;
        if (depth != nullptr && strcmp(depth, "1") == 0) return 1;
        return 2;
    }
    default:
        return 0;
    }
}

// Whether a rule prefix lies in the tree of `root` that reaches `depth` deep.
bool prefix_in_tree(std::string_view root, const std::string &prefix, int depth, bool caseless) {
    // Reduces closing slashes to one: "/box" and "/box/" both give "/box/", which leaves "/boxes/"
    // outside, and "/" stays "/".
    std::string dir(root);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    dir += '/';
    if (!starts_with(prefix, dir, caseless)) return false;
    if (depth >= 2) return true;
    // At depth 1 only a single name may remain: below "/box/" the prefix "/box/a/" leaves "a" and
    // counts, while "/box/a/b/" leaves "a/b" and does not.
    std::string_view rest = std::string_view(prefix).substr(dir.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return rest.find('/') == std::string_view::npos;
}

// The decision for con->uri.path alone, with the settings that hold for it.
void decide_path(server *srv, connection *con, const plugin_data *p, auth_decision *d) {
    merged_config conf;
    mod_auth_patch_connection(srv, con, p, &conf);
    // Returning early leaves d as it came, which for a fresh auth_decision means AUTH_PASS with a
    // null rule.
    if (conf.rules->empty() || buffer_string_is_empty(con->uri.path)) return;
    bool caseless = con->conf.force_lowercase_filenames != 0;
    std::string_view path(con->uri.path->ptr, con->uri.path->used - 1);
    const auth_rule *rule = find_rule(conf, path, caseless);
    if (rule != nullptr) check_credentials(srv, con, p, conf, rule, d);
}

// The decision another path of this request would get, with the settings
// that hold for that path.
void decide_other_path(server *srv, connection *con, const plugin_data *p, const std::string &path,
                       auth_decision *d) {
    config_other_uri_path saved;
    // decide_path takes its path from the connection itself, and the settings depend on it too. So
    // the other path is put in place for the length of the decision, and the request's own one has
    // to be restored afterwards.
    config_other_uri_path_begin(srv, con, path.data(), path.size(), &saved);
    decide_path(srv, con, p, d);
    config_other_uri_path_end(srv, con, &saved);
}

void auth_decide(server *srv, connection *con, const plugin_data *p, auth_decision *d) {
    decide_path(srv, con, p, d);
    // A refusal for the path itself is final; what lies below it matters only for a request that
    // could otherwise go on.
    if (d->verdict != AUTH_PASS || buffer_string_is_empty(con->uri.path)) return;
    int depth = tree_depth(con);
    if (depth == 0) return;

    // A request on a whole tree needs the credentials of every realm inside
    // it, each decided as a request for the realm's own folder would be.
    bool caseless = con->conf.force_lowercase_filenames != 0;
    std::string_view root(con->uri.path->ptr, con->uri.path->used - 1);
    std::vector<std::string> seen;
    // Goes through the rules of all contexts, not just the merged ones, because a context may hold
    // for an inner folder and not for the root. The loop only collects candidate prefixes; which
    // settings apply to each is left to decide_other_path.
    for (size_t i = 0; i < p->nconfig; i++) {
        const plugin_config *s = p->config_storage[i];
        if (s == nullptr) continue;
        for (const auth_rule &r : s->rules) {
            if (r.prefix.empty() || !prefix_in_tree(root, r.prefix, depth, caseless)) continue;
            bool done = false;
            // The same prefix can stand in several contexts; one decision for that path covers
            // them all.
            for (const std::string &x : seen) done = done || x == r.prefix;
            if (done) continue;
            seen.push_back(r.prefix);
            auth_decision inner;
            decide_other_path(srv, con, p, r.prefix, &inner);
            // The first inner refusal replaces the whole decision, so the challenge names the
            // inner realm and not the root's.
            if (inner.verdict != AUTH_PASS) {
                *d = inner;
                return;
            }
            // When the root has no rule of its own, the first inner one that applied lends its
            // rule and user, so that auth_answer has an accepted user to note.
            if (d->rule == nullptr && inner.rule != nullptr) {
                d->rule = inner.rule;
                d->authed = inner.authed;
            }
        }
    }
}

// Answers the request as the decision says: on (HANDLER_GO_ON, the accepted
// user noted), 400, or 401 with a challenge.
handler_result auth_answer(server *srv, connection *con, const plugin_data *p, const auth_decision &d) {
    if (d.verdict == AUTH_MALFORMED) {
        con->http_status_code = 400;
        return HANDLER_FINISHED;
    }
    if (d.verdict == AUTH_PASS) {
        // A pass without a rule authenticated nobody, so authed_user is left as it was.
        if (d.rule != nullptr) buffer_copy_string_len(con->authed_user, d.authed.data(), d.authed.size());
        return HANDLER_GO_ON;
    }
    const auth_rule *rule = d.rule;
    std::string challenge;
    if (rule->method == "basic") {
        challenge = "Basic realm=\"" + rule->realm + "\"";
    } else {
        // Each challenge carries a newly made nonce. No algorithm is named, so clients fall back
        // to MD5, which is also what http_auth_digest_check assumes.
        challenge = "Digest realm=\"" + rule->realm + "\", nonce=\"" + http_auth_digest_generate_nonce(srv, p) +
                    "\", qop=\"auth\"";
        if (d.stale) challenge += ", stale=true";
    }
    response_header_overwrite(srv, con, CONST_STR_LEN("WWW-Authenticate"), challenge.data(), challenge.size());
    con->http_status_code = 401;
    return HANDLER_FINISHED;
}

std::atomic<time_t (*)(void)> brake_clock{nullptr};

time_t brake_now(server *srv) {
    // Loaded once into a local, so that the pointer tested is also the one called, even if it is
    // replaced in between.
    time_t (*clock)(void) = brake_clock.load();
    return clock != nullptr ? clock() : (time_t)srv->cur_ts;
}

// The client the brake counts refusals for: one IPv4 address, or one IPv6
// /64, any address of which a client may use.
std::string client_address(const connection *con) {
    const client_share who = client_share_of(&con->remote_addr);
    char text[64];
    client_share_text(&who, text, sizeof(text));
    if (text[0] != '\0') return text;
    // Reached when no share text was produced; the connection's printed address then serves as the
    // key, or an empty string if that is missing too.
    return buffer_string_is_empty(con->remote_addr_buf) ? std::string()
                                                        : std::string(con->remote_addr_buf->ptr, con->remote_addr_buf->used - 1);
}

// The refusal of a request that the brake holds: HANDLER_WAIT_FOR_EVENT until
// its time has come (the connection's thread comes back at its next wake-up,
// at most a second later), then the 401 itself. Only this connection waits.
handler_result held_refusal(server *srv, connection *con, plugin_data *p, held_answer *held) {
    // With a refusal at 1000 and a delay of 5, calls up to 1004 go on waiting and the one at 1005
    // answers.
    if (brake_now(srv) < held->until) return HANDLER_WAIT_FOR_EVENT;
    // On failure the slot is left as it is, so mod_auth_connection_reset can still free the held
    // answer.
    if (!connection_release_refusal(con)) return HANDLER_ERROR;
    delete held;
    // Has to follow the delete, or mod_auth_connection_reset would free the same object again.
    con->plugin_ctx[p->id] = nullptr;
    auth_decision d;
    // Only the time was kept, not the decision, so the rule and challenge are worked out again.
    // The brake is not told this time, so one refused request counts once.
    auth_decide(srv, con, p, &d);
    if (d.verdict == AUTH_PASS) d.verdict = AUTH_REFUSED; // the user file changed meanwhile: still this refusal
    if (d.rule == nullptr) return HANDLER_GO_ON;
    return auth_answer(srv, con, p, d);
}

handler_result mod_auth_uri_handler(server *srv, connection *con, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    // A set slot means that this request was already refused and counted; calls after the first
    // only wait or finish that refusal.
    if (held_answer *held = static_cast<held_answer *>(con->plugin_ctx[p->id])) return held_refusal(srv, con, p, held);
    auth_decision d;
    auth_decide(srv, con, p, &d);
    // A request that shows no credentials is the normal first step of a login, so its 401 is
    // neither counted nor delayed.
    if (d.verdict == AUTH_REFUSED && d.rule != nullptr && d.credentials) {
        const std::string address = client_address(con);
        bool engaged = false;
        const time_t now = brake_now(srv);
        int delay = auth_brake_refused(&p->brake, address, now, &engaged);
        if (engaged)
            log_error_write(srv, __FILE__, __LINE__, "sss", "credentials refused too often from", address.c_str(),
                            "- its further refusals are answered after a delay");
        if (delay > 0) {
            // The slot owns this object until held_refusal or mod_auth_connection_reset deletes
            // it.
            con->plugin_ctx[p->id] = new held_answer{now + delay};
            // Held for a refused guess, the connection's slot is the first to
            // go to another client that waits for one.
            con->refusal_held = 1;
            return HANDLER_WAIT_FOR_EVENT;
        }
    }
    return auth_answer(srv, con, p, d);
}

handler_result mod_auth_connection_reset(server *srv, connection *con, void *p_d) {
    (void)srv;
    plugin_data *p = static_cast<plugin_data *>(p_d);
    // Deleting null does nothing, so connections without a held answer need no test.
    delete static_cast<held_answer *>(con->plugin_ctx[p->id]);
    con->plugin_ctx[p->id] = nullptr;
    return HANDLER_GO_ON;
}

int auth_allowed(server *srv, connection *con, const void *p_d) {
    // Gives only a yes or no: no status, header or user is set on the connection and no refusal is
    // counted. A malformed header is a no.
    auth_decision d;
    auth_decide(srv, con, static_cast<const plugin_data *>(p_d), &d);
    return d.verdict == AUTH_PASS ? 1 : 0;
}

int path_allowed(server *srv, connection *con, const void *p_d, const std::string &path) {
    auth_decision d;
    // Judges the one path, without the walk through the tree below it that auth_decide may add.
    decide_other_path(srv, con, static_cast<const plugin_data *>(p_d), path, &d);
    return d.verdict == AUTH_PASS ? 1 : 0;
}

handler_result decide_and_answer(server *srv, connection *con, const void *p_d) {
    const plugin_data *p = static_cast<const plugin_data *>(p_d);
    auth_decision d;
    auth_decide(srv, con, p, &d);
    return auth_answer(srv, con, p, d);
}

int is_user_file(const void *p_d, int dirfd, const char *name) {
    struct stat folder;
    if (fstat(dirfd, &folder) != 0) return 1; // cannot tell: refuse
    const plugin_data *p = static_cast<const plugin_data *>(p_d);
    for (size_t i = 0; i < p->nconfig; i++) {
        const plugin_config *s = p->config_storage[i];
        if (s == nullptr) continue;
        for (int key : {KEY_PLAIN_USERFILE, KEY_HTDIGEST_USERFILE, KEY_HTPASSWD_USERFILE}) {
            const buffer *file = s->texts[key];
            if (buffer_string_is_empty(file)) continue;
            // Compared as the folder itself and the name in it, so that a
            // link to the folder or a second path to it names the same file.
            std::string path(file->ptr, file->used - 1);
            size_t slash = path.rfind('/');
            // "/etc/users" gives "/etc" and "users", "/users" gives "/" and "users", and a bare
            // "users" is looked for in the current folder.
            std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
            std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
            // Comparing the name first saves a stat for entries that cannot match.
            if (base != name) continue;
            struct stat st;
            // Device and inode together identify a folder whatever path leads to it. If stat
            // fails, this entry cannot be compared and the search goes on.
            if (stat(dir.c_str(), &st) == 0 && st.st_dev == folder.st_dev && st.st_ino == folder.st_ino) return 1;
        }
    }
    return 0;
}

// The authentication module of this server, or null when it is not loaded.
plugin *auth_plugin(server *srv) {
    for (size_t i = 0; i < srv->plugins.used; i++) {
        plugin *pl = srv->plugins.ptr[i];
        // Recognized by its handler's address, not by its name. An entry without data is passed
        // over, so callers can use pl->data without a test.
        if (pl->handle_uri_clean == mod_auth_uri_handler && pl->data != nullptr) return pl;
    }
    return nullptr;
}

} // namespace

// Moves only the nonce clock; the brake keeps time through brake_clock.
void http_auth_set_clock_offset(time_t seconds) { clock_offset = seconds; }

int http_auth_request_allowed(server *srv, connection *con) {
    plugin *pl = auth_plugin(srv);
    return pl == nullptr ? 1 : auth_allowed(srv, con, pl->data); // no module: nothing is protected
}

int http_auth_path_allowed(server *srv, connection *con, const std::string &path) {
    plugin *pl = auth_plugin(srv);
    if (pl == nullptr) return 1;
    return path_allowed(srv, con, pl->data, path);
}

// Unlike http_auth_request_allowed, this also writes the answer: a status and challenge, or the
// accepted user, end up on the connection.
handler_result mod_auth_check_request(server *srv, connection *con) {
    plugin *pl = auth_plugin(srv);
    if (pl == nullptr) return HANDLER_GO_ON;
    // A second path of a request already decided: no refusal counted again.
    return decide_and_answer(srv, con, pl->data);
}

// Passing null puts the brake back on the server's own time.
void http_auth_set_brake_clock(time_t (*now)(void)) { brake_clock = now; }

int http_auth_is_user_file(server *srv, int dirfd, const char *name) {
    plugin *pl = auth_plugin(srv);
    // Without the module no user file is known, so no name can be one.
    if (pl == nullptr || dirfd < 0 || name == nullptr) return 0;
    return is_user_file(pl->data, dirfd, name);
}

int mod_auth_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("auth");
    p->init = mod_auth_init;
    p->set_defaults = mod_auth_set_defaults;
    p->cleanup = mod_auth_free;
    p->handle_uri_clean = mod_auth_uri_handler;
    // The same decision before a body is read: a refused request is
    // answered at once, whatever its body.
    p->handle_request_header = mod_auth_uri_handler;
    // Frees the held answer of a connection that is reset before its delay is over.
    p->connection_reset = mod_auth_connection_reset;
    p->data = nullptr;
    return 0;
}
