/*
 * Turns a search reply into plain records and derives song names, download addresses and save
 * names from them. performXPathQuery copies what it needs out of the libxml2 tree, so the records
 * stay valid after the document is freed. The song functions rely on child order: child 0 of a
 * record holds an address and child 1 a name that may be percent-escaped. That name is decoded for
 * display but goes into the download address as it stands, and downloadSaveName decodes the
 * address's last segment to get a file name.
 */
#include "Classes/Media/MusicSearchReply.h"

#include "platform/core/Utf8.h"
#include "platform/net/PercentEscapes.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <memory>

namespace tarn {

namespace {

// A document type is where entities and external subsets come from; the
// service never sends one, so the parse stops as soon as one begins.
void refuseDocumentType(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *) {
    // libxml2 passes the parser context itself as the SAX user data by default; its _private field
    // carries the pointer to performXPathQuery's flag.
    auto *parser = static_cast<xmlParserCtxtPtr>(ctx);
    *static_cast<bool *>(parser->_private) = true;
    xmlStopParser(parser);
}

// Errors of a refused reply are expected; they are not printed.
void quietError(void *, const char *, ...) {}
void quietStructuredError(void *, xmlErrorPtr) {}

// These deleters let unique_ptr release the libxml2 objects on each early return of
// performXPathQuery.
struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
    void operator()(xmlParserCtxt *c) const { xmlFreeParserCtxt(c); }
};
struct XPathCtxtFree {
    void operator()(xmlXPathContext *c) const { xmlXPathFreeContext(c); }
};
struct XPathObjectFree {
    void operator()(xmlXPathObject *o) const { xmlXPathFreeObject(o); }
};

std::string text(const xmlChar *s) { return s ? std::string(reinterpret_cast<const char *>(s)) : std::string(); }

// xmlNodeGetContent returns an allocated copy, with the text of nested elements included, which
// has to be released with xmlFree. A null result becomes an empty string.
std::string contentOf(xmlNode *node) {
    xmlChar *c = xmlNodeGetContent(node);
    std::string out = text(c);
    xmlFree(c);
    return out;
}

XmlNodeRecord recordOf(xmlNode *node, int depth) {
    XmlNodeRecord r;
    r.nodeName = text(node->name);
    r.nodeContent = contentOf(node);
    // Only element nodes have a properties list. A query can also select text or attribute nodes,
    // so the function must return before reading it for those.
    if (node->type != XML_ELEMENT_NODE) return r;
    for (xmlAttr *a = node->properties; a; a = a->next) {
        // An attribute's value is a list of child nodes; this call joins them into one allocated
        // string. An attribute without a value gives null, which text turns into an empty string.
        xmlChar *v = xmlNodeListGetString(node->doc, a->children, 1);
        r.nodeAttributeArray.emplace_back(text(a->name), text(v));
        xmlFree(v);
    }
    // The parser's own depth limit bounds this; the extra bound keeps the
    // stack small whatever that limit is.
    if (depth >= 64) return r;
    // Whitespace between tags is a text node as well; skipping it keeps the child positions 0 and
    // 1 that the song functions index.
    for (xmlNode *c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) r.nodeChildArray.push_back(recordOf(c, depth + 1));
    return r;
}

// The text after the scheme and authority: the path, query and fragment.
size_t pathStart(std::string_view address) {
    const size_t scheme = address.find("://");
    if (scheme == std::string_view::npos) return 0;
    const size_t slash = address.find('/', scheme + 3);
    return slash == std::string_view::npos ? address.size() : slash;
}

} // namespace

// nullopt means the reply was refused or could not be parsed or queried; a good reply without a
// match gives an empty vector.
std::optional<std::vector<XmlNodeRecord>> performXPathQuery(std::string_view xml, const std::string &query) {
    if (xml.empty() || xml.size() > kMaxSearchReplyBytes) return std::nullopt;
    // These handlers are libxml2 globals, not part of this parser, and stay set after the call.
    xmlSetGenericErrorFunc(nullptr, quietError);
    xmlSetStructuredErrorFunc(nullptr, quietStructuredError);
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt || !ctxt->sax) return std::nullopt;
    bool sawDocumentType = false;
    ctxt->_private = &sawDocumentType;
    ctxt->sax->internalSubset = refuseDocumentType;
    ctxt->sax->externalSubset = refuseDocumentType;
    // No network, no entity substitution, no DTD loading or validation.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlCtxtReadMemory(ctxt.get(), xml.data(), int(xml.size()), "reply.xml", nullptr, options));
    if (!doc || sawDocumentType || !ctxt->wellFormed || doc->intSubset || doc->extSubset) return std::nullopt;

    // Declared after doc, as is result, so both are destroyed before the document whose nodes they
    // point into.
    std::unique_ptr<xmlXPathContext, XPathCtxtFree> xpath(xmlXPathNewContext(doc.get()));
    if (!xpath) return std::nullopt;
    std::unique_ptr<xmlXPathObject, XPathObjectFree> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(query.c_str()), xpath.get()));
    if (!result) return std::nullopt;
    std::vector<XmlNodeRecord> nodes;
    // A query that yields a number, string or boolean has no node set and leaves the vector empty.
    if (result->type == XPATH_NODESET && result->nodesetval)
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) nodes.push_back(recordOf(result->nodesetval->nodeTab[i], 0));
    return nodes;
}

std::optional<std::vector<XmlNodeRecord>> parseSearchReply(std::string_view xml) {
    return performXPathQuery(xml, "/result/url");
}

// Refuses a decoded NUL, which would cut the text short wherever it is used as a C string, and
// bytes that are not valid UTF-8.
std::optional<std::string> decodePercentEscapes(std::string_view text) {
    const std::string out = platform::net::percentDecodeLenient(text);
    if (out.find('\0') != std::string::npos || !platform::isValidUtf8(out)) return std::nullopt;
    return out;
}

std::string percentEncodeQueryValue(std::string_view text) {
    return platform::net::percentEncode(text, platform::net::kUnreserved);
}

std::string searchRequestURL(std::string_view base, std::string_view title) {
    std::string b(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    // Decoding first keeps an escaped title from being escaped twice: "a%20b" becomes "a b" and
    // then "a%20b" again, not "a%2520b". A title that does not decode is encoded as it stands.
    const std::optional<std::string> decoded = decodePercentEscapes(title);
    return b + "/x?op=12&count=1&title=" + percentEncodeQueryValue(decoded ? *decoded : std::string(title));
}

// Falls back to the raw text when the name does not decode, and to an empty string when the record
// has fewer than two children.
std::string songDisplayName(const XmlNodeRecord &node) {
    if (node.nodeChildArray.size() < 2) return {};
    const std::string &encoded = node.nodeChildArray[1].nodeContent;
    const std::optional<std::string> decoded = decodePercentEscapes(encoded);
    return decoded ? *decoded : encoded;
}

std::optional<std::string> songDownloadAddress(const XmlNodeRecord &node) {
    if (node.nodeChildArray.size() < 2) return std::nullopt;
    const std::string &address = node.nodeChildArray[0].nodeContent;
    const std::string &name = node.nodeChildArray[1].nodeContent;
    const size_t path = pathStart(address);
    size_t end = address.find_first_of("?#", path);
    if (end == std::string::npos) end = address.size();
    // The search starts before the query, so a slash inside it is not found; the test for 0 keeps
    // end - 1 from wrapping on an empty address.
    const size_t slash = address.rfind('/', end == 0 ? 0 : end - 1);
    if (slash == std::string::npos || slash < path) return address.substr(0, end) + "/" + name;
    return address.substr(0, slash + 1) + name;
}

std::string lastPathSegment(std::string_view address) {
    const size_t path = pathStart(address);
    size_t end = address.find_first_of("?#", path);
    if (end == std::string_view::npos) end = address.size();
    const std::string_view p = address.substr(path, end - path);
    const size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::optional<std::string> downloadSaveName(std::string_view address) {
    const std::optional<std::string> decoded = decodePercentEscapes(lastPathSegment(address));
    if (!decoded) return std::nullopt;
    // Decoding can bring out new slashes, so the name is cut again: "a%2Fb.mp3" decodes to
    // "a/b.mp3" and leaves "b.mp3".
    const size_t slash = decoded->rfind('/');
    std::string name = slash == std::string::npos ? *decoded : decoded->substr(slash + 1);
    // "." and ".." name directories and an empty name names nothing, so none of them can be a file
    // to save to.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

} // namespace tarn
