// The WebDAV "If" header reader on arbitrary texts: a refused header leaves
// no lists, an accepted one has no empty list, and every value it returns is
// a piece of the text; evaluation never fails on what it read and submits
// only tokens it read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "webserver/modules/webdav_if.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<webdav_if_list> lists;
    int r = webdav_if_parse(text.data(), text.size(), &lists);
    if (r != 0) {
        if (r != -1 || !lists.empty()) abort();
        return 0;
    }
    if (lists.empty() || lists.size() > WEBDAV_IF_MAX_LISTS) abort();
    std::vector<std::string> tokens;
    for (const webdav_if_list &l : lists) {
        if (l.conditions.empty()) abort();
        if (!l.resource_tag.empty() && text.find(l.resource_tag) == std::string_view::npos) abort();
        for (const webdav_if_condition &c : l.conditions) {
            if (c.value.empty() || text.find(c.value) == std::string_view::npos) abort();
            if (!c.is_etag) tokens.push_back(c.value);
        }
    }
    // Evaluation against a world where every resource holds every token read.
    std::vector<std::string> submitted;
    auto state_of = [&](const std::string &) {
        webdav_if_state st;
        st.etag = "\"e\"";
        st.tokens = tokens;
        return st;
    };
    webdav_if_evaluate(lists, "/a/b", state_of, &submitted);
    if (submitted.size() > tokens.size()) abort();
    for (const std::string &t : submitted)
        if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) abort();
    return 0;
}
