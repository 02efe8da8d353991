// WebDAV request bodies: the push parser fed in pieces (the first byte gives
// the piece size), then the PROPFIND, PROPPATCH and LOCK readers on whatever
// document comes out, and the escaping of every name and value they return.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <libxml/tree.h>

#include "webserver/modules/mod_webdav.h"

namespace {

void check_escaped(const std::string &text) {
    std::string out;
    webdav_xml_escape(&out, text.data(), text.size());
    for (char c : out)
        if (c == '<' || c == '>' || c == '"' || c == '\'' || ((unsigned char)c < 0x20)) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t piece = data[0] ? data[0] : 256;
    const char *body = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    webdav_xml_parser *p = webdav_xml_begin();
    if (p == nullptr) return 0;
    webdav_parse_result r = WEBDAV_XML_OK;
    for (size_t at = 0; at < len && r == WEBDAV_XML_OK; at += piece)
        r = webdav_xml_feed(p, body + at, len - at < piece ? len - at : piece);
    xmlDoc *doc = nullptr;
    if (r == WEBDAV_XML_OK) r = webdav_xml_finish(p, &doc);
    webdav_xml_free(p);
    if (r != WEBDAV_XML_OK) {
        if (doc != nullptr) abort();
        return 0;
    }
    if (doc == nullptr) abort();
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) abort(); // a document type got through

    webdav_propfind_kind kind;
    std::vector<webdav_prop_name> names;
    int rc = webdav_propfind_read(doc, &kind, &names);
    if (rc == 0) {
        for (const auto &n : names) {
            check_escaped(n.name);
            check_escaped(n.ns);
        }
    } else if (rc != -1 || names.size() != 1) {
        abort();
    }
    std::vector<webdav_prop_update> updates;
    rc = webdav_proppatch_read(doc, &updates);
    if (rc == 0) {
        for (const auto &u : updates) check_escaped(u.value);
    } else if ((rc == -1 && updates.size() != 1) || (rc == 1 && !updates.empty())) {
        abort();
    }
    std::string scope, type;
    if (webdav_lockinfo_read(doc, &scope, &type) == 0) {
        if (!scope.empty() && scope != "exclusive" && scope != "shared") abort();
        if (!type.empty() && type != "write") abort();
    }
    xmlFreeDoc(doc);
    return 0;
}
