// The "If" header reader. The grammar, with linear white space allowed
// between its tokens:
//   If          = 1*No-tag-list | 1*Tagged-list
//   No-tag-list = List
//   Tagged-list = Resource-Tag 1*List
//   List        = "(" 1*Condition ")"
//   Condition   = ["Not"] ( "<" URI ">" | "[" entity-tag "]" )
// Tagged and untagged lists never mix in one header.

#include "webserver/modules/webdav_if.h"

#include <string_view>

namespace {

// Turns an "If" header into lists of conditions and decides whether they hold. webdav_if_parse
// bounds the input and runs parse, which drives one if_reader whose methods share a single
// position in the text. webdav_if_evaluate later takes those lists, turns each resource tag into a
// path and asks the caller for that path's state. Tags are stored undecoded, so one that names no
// path passes the parser and matters only in the evaluation.
bool is_lws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text is only viewed, so it must outlive the reader. A token method that fails may leave pos
// inside the token, which is why a failure ends the whole parse.
struct if_reader {
    std::string_view s;
    size_t pos = 0;

    void skip_lws() {
        while (pos < s.size() && is_lws(s[pos])) pos++;
    }
    bool at_end() const { return pos >= s.size(); }
    // Needs at_end() to be false; there is no bounds check here.
    char peek() const { return s[pos]; }

    // "<" 1*(visible, not "<" or ">") ">": a state token or a resource tag.
    bool coded_url(std::string *out) {
        if (at_end() || peek() != '<') return false;
        size_t start = ++pos;
        while (pos < s.size() && s[pos] != '>') {
            // Through unsigned char, bytes from 0x80 up count as visible rather than as negative
            // values below 0x20.
            unsigned char c = static_cast<unsigned char>(s[pos]);
            if (c <= 0x20 || c == 0x7f || c == '<') return false;
            pos++;
        }
        // Refuses both a missing ">" and the empty "<>".
        if (pos >= s.size() || pos == start) return false;
        out->assign(s.substr(start, pos - start));
        pos++;
        return true;
    }

    // "[" ["W/"] quoted-string "]".
    bool entity_tag(std::string *out) {
        if (at_end() || peek() != '[') return false;
        // The value starts after the bracket, so [W/"a"] is stored as W/"a" with its prefix and
        // quotes.
        size_t start = ++pos;
        if (s.substr(pos, 2) == "W/") pos += 2;
        if (at_end() || peek() != '"') return false;
        pos++;
        while (pos < s.size() && s[pos] != '"') {
            unsigned char c = static_cast<unsigned char>(s[pos]);
            if (c < 0x20 || c == 0x7f) return false;
            // The character after a backslash is stepped over, so an escaped quote does not end
            // the string.
            if (c == '\\') {
                if (++pos >= s.size()) return false;
            }
            pos++;
        }
        if (at_end()) return false;
        pos++; // closing quote
        size_t end = pos;
        if (at_end() || peek() != ']') return false;
        pos++;
        out->assign(s.substr(start, end - start));
        return true;
    }

    // "Not", compared without regard to case.
    bool keyword_not() {
        // pos never passes the end, so the subtraction cannot wrap.
        if (s.size() - pos < 3) return false;
        std::string_view w = s.substr(pos, 3);
        // Setting bit 0x20 folds ASCII case: 'N' is 0x4e and becomes 0x6e, 'n'.
        auto lower = [](char c) { return static_cast<char>(c | 0x20); };
        if (lower(w[0]) != 'n' || lower(w[1]) != 'o' || lower(w[2]) != 't') return false;
        pos += 3;
        return true;
    }

    // Reads one parenthesised list. *total runs on across the lists of a header, so the cap on
    // conditions covers them together.
    int list(std::vector<webdav_if_condition> *conds, size_t *total) {
        if (at_end() || peek() != '(') return -1;
        pos++;
        skip_lws();
        while (!at_end() && peek() != ')') {
            webdav_if_condition c{false, false, {}};
            if (peek() != '<' && peek() != '[') {
                if (!keyword_not()) return -1;
                c.negated = true;
                skip_lws();
            }
            if (at_end()) return -1;
            if (peek() == '<') {
                if (!coded_url(&c.value)) return -1;
            } else if (peek() == '[') {
                if (!entity_tag(&c.value)) return -1;
                c.is_etag = true;
            } else {
                return -1;
            }
            if (++*total > WEBDAV_IF_MAX_CONDITIONS) return -1;
            conds->push_back(std::move(c));
            skip_lws();
        }
        // Refuses a list left open and the empty "()".
        if (at_end() || conds->empty()) return -1;
        pos++; // ')'
        return 0;
    }
};

// A tag stays in force until the next one: "<a> (..) (..) <b> (..)" gives lists for a, a and b. On
// -1 the lists read so far stay in *lists, and webdav_if_parse clears them.
int parse(std::string_view s, std::vector<webdav_if_list> *lists) {
    if_reader r{s};
    size_t total = 0;
    int tagged = -1; // unknown until the first list or tag
    std::string tag;
    bool tag_needs_list = false;
    r.skip_lws();
    if (r.at_end()) return -1;
    while (!r.at_end()) {
        if (r.peek() == '<') {
            // Refuses a tag after an untagged list, and a second tag before the first has had a
            // list.
            if (tagged == 0 || tag_needs_list) return -1;
            tagged = 1;
            if (!r.coded_url(&tag)) return -1;
            tag_needs_list = true;
        } else if (r.peek() == '(') {
            if (tagged == -1) tagged = 0;
            if (lists->size() >= WEBDAV_IF_MAX_LISTS) return -1;
            webdav_if_list l;
            if (tagged == 1) l.resource_tag = tag;
            if (r.list(&l.conditions, &total) != 0) return -1;
            lists->push_back(std::move(l));
            tag_needs_list = false;
        } else {
            return -1;
        }
        r.skip_lws();
    }
    // A tag at the very end with no list after it is malformed.
    return tag_needs_list ? -1 : 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a resource tag, percent-decoded: the part after the authority
// of an absolute URI, or the tag itself when it is an absolute path; query
// and fragment dropped. False when the tag names no path of this server.
bool tag_path(std::string_view tag, std::string *out) {
    // The cut comes before decoding, so an encoded "%3F" stays part of the path.
    size_t cut = tag.find_first_of("?#");
    if (cut != std::string_view::npos) tag = tag.substr(0, cut);
    if (tag.empty()) return false;
    if (tag[0] != '/') {
        size_t colon = tag.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        std::string_view rest = tag.substr(colon + 1);
        if (rest.substr(0, 2) != "//") return false;
        size_t slash = rest.find('/', 2);
        if (slash == std::string_view::npos) {
            tag = "/";
        } else {
            tag = rest.substr(slash);
        }
    }
    out->clear();
    for (size_t i = 0; i < tag.size(); i++) {
        if (tag[i] == '%') {
            // Both digits must be there: "%20" becomes 2 * 16 + 0 = 32, a space, while a final
            // "%2" fails.
            if (i + 2 >= tag.size()) return false;
            int hi = hex_value(tag[i + 1]), lo = hex_value(tag[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out->push_back(tag[i]);
        }
    }
    return true;
}

// "/a/b/" and "/a/b" then name the same resource. A lone "/" is kept.
std::string_view without_trailing_slash(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

} // namespace

int webdav_if_parse(const char *value, size_t len, std::vector<webdav_if_list> *lists) {
    lists->clear();
    if (value == nullptr || len > WEBDAV_IF_MAX_LEN) return -1;
    if (parse(std::string_view(value, len), lists) != 0) {
        lists->clear();
        return -1;
    }
    return 0;
}

namespace {

// Weak comparison: the W/ prefix is not significant.
std::string_view opaque_tag(std::string_view etag) {
    if (etag.substr(0, 2) == "W/") etag.remove_prefix(2);
    return etag;
}

} // namespace

bool webdav_if_evaluate(const std::vector<webdav_if_list> &lists, const char *request_path,
                        const std::function<webdav_if_state(const std::string &path)> &state_of,
                        std::vector<std::string> *submitted) {
    // Only tags are percent-decoded; the request path is used as given, apart from its trailing
    // slashes.
    std::string request(without_trailing_slash(request_path ? request_path : ""));
    bool holds = false;
    std::string path;
    for (const webdav_if_list &l : lists) {
        bool known = true;
        if (l.resource_tag.empty()) {
            path = request;
        } else if (tag_path(l.resource_tag, &path)) {
            path = std::string(without_trailing_slash(path));
        } else {
            known = false;
        }
        // For an unusable tag the state stays empty: its plain conditions fail and its "Not"
        // conditions hold.
        webdav_if_state st;
        if (known) st = state_of(path);
        bool list_holds = true;
        for (const webdav_if_condition &c : l.conditions) {
            bool match = false;
            if (c.is_etag) {
                // A resource without an entity tag matches none, so "Not" with any entity tag
                // holds for it.
                match = !st.etag.empty() && opaque_tag(c.value) == opaque_tag(st.etag);
            } else {
                for (const std::string &t : st.tokens)
                    if (t == c.value) match = true;
            }
            // A condition fails when match equals negated: a plain one without a match, or a "Not"
            // one with a match.
            if (match == c.negated) {
                list_holds = false;
                break;
            }
        }
        if (!list_holds) continue;
        // The loop goes on after the first list that holds, because the tokens of every such list
        // are to be collected.
        holds = true;
        if (submitted) {
            for (const webdav_if_condition &c : l.conditions)
                if (!c.negated && !c.is_etag) submitted->push_back(c.value);
        }
    }
    return holds;
}
