// WebDAV XML request bodies: a push parse with network access, entities and
// document types refused, and the readers of PROPFIND, PROPPATCH and LOCK
// bodies. Only outside input passes here, so nothing in this file touches
// the file system or the database.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

#include "webserver/modules/mod_webdav.h"

namespace {

const char *node_name(const xmlNode *n) { return reinterpret_cast<const char *>(n->name); }
// Compares the local name only, so the prefix a client chose does not matter. An element whose
// prefix was never declared keeps it in its name: an unbound D:prop does not match "prop".
bool named(const xmlNode *n, const char *name) { return n->name && strcmp(node_name(n), name) == 0; }

// The namespace of an element; false for a prefix bound to an empty URI
// (which the parser leaves unbound, keeping the prefix in the name).
bool node_ns(const xmlNode *n, std::string *ns) {
    ns->clear();
    // No namespace is fine for a plain name, which leaves ns empty. A colon left in the name means
    // the prefix was never bound.
    if (n->ns == nullptr) return strchr(node_name(n), ':') == nullptr;
    const char *href = reinterpret_cast<const char *>(n->ns->href);
    if (href == nullptr || href[0] == '\0') return n->ns->prefix == nullptr || n->ns->prefix[0] == '\0';
    *ns = href;
    return true;
}

// ---- the XML parser ----

void on_doctype(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *) {
    // The context was created without user data, so libxml2 passes the context itself as ctx. Its
    // _private points at the doctype flag of the webdav_xml_parser.
    xmlParserCtxtPtr c = static_cast<xmlParserCtxtPtr>(ctx);
    *static_cast<bool *>(c->_private) = true;
    xmlStopParser(c);
}

void on_entity_decl(void *ctx, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *) {
    on_doctype(ctx, nullptr, nullptr, nullptr);
}

} // namespace

// Appends to out without clearing it. Bytes from 0x80 up pass unchanged, so UTF-8 survives: a, <,
// 0x01 becomes a&lt;&#xFFFD;.
void webdav_xml_escape(std::string *out, const char *s, size_t len) {
    for (size_t i = 0; i < len; i++) {
        // Unsigned matters: as a negative char, every byte of a UTF-8 sequence would fall below
        // 0x20 and be replaced.
        unsigned char c = (unsigned char)s[i];
        switch (c) {
        case '&': *out += "&amp;"; break;
        case '<': *out += "&lt;"; break;
        case '>': *out += "&gt;"; break;
        case '"': *out += "&quot;"; break;
        case '\'': *out += "&#39;"; break;
        // Tab and line ends go out as references because an XML reader would turn them into spaces
        // inside an attribute, and a raw carriage return into a newline anywhere.
        case '\t': *out += "&#9;"; break;
        case '\n': *out += "&#10;"; break;
        case '\r': *out += "&#13;"; break;
        default:
            // XML 1.0 has no way to carry other control bytes.
            if (c < 0x20 || c == 0x7f) *out += "&#xFFFD;";
            else *out += (char)c;
        }
    }
}

// ---- XML bodies ----

struct webdav_xml_parser {
    xmlParserCtxtPtr ctxt = nullptr;
    size_t total = 0;
    // Set from the SAX callbacks through the context's _private, so the struct must stay at one
    // address while the context lives.
    bool doctype = false;
    bool failed = false;
};

// Call order is begin, any number of feeds, finish, then free, which is also due after a failure.
// Null when libxml2 cannot make a context.
webdav_xml_parser *webdav_xml_begin(void) {
    webdav_xml_parser *p = new webdav_xml_parser;
    p->ctxt = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
    if (p->ctxt == nullptr) {
        delete p;
        return nullptr;
    }
    xmlCtxtUseOptions(p->ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // A document type could declare entities or name outside files: the first
    // sign of one stops the parse, and the body is refused.
    p->ctxt->sax->internalSubset = on_doctype;
    p->ctxt->sax->externalSubset = on_doctype;
    p->ctxt->sax->entityDecl = on_entity_decl;
    p->ctxt->replaceEntities = 0;
    p->ctxt->_private = &p->doctype;
    return p;
}

webdav_parse_result webdav_xml_feed(webdav_xml_parser *p, const char *bytes, size_t len) {
    if (p->failed) return WEBDAV_XML_BAD;
    // Counted across all pieces and before parsing: a body of exactly WEBDAV_BODY_MAX bytes
    // passes, and the piece that goes beyond it never reaches the parser.
    p->total += len;
    if (p->total > WEBDAV_BODY_MAX) return WEBDAV_XML_TOO_LARGE;
    int rc = xmlParseChunk(p->ctxt, bytes, (int)len, 0);
    // Must come before the check of rc: a stopped parser reports an error too, and the body would
    // be called malformed instead.
    if (p->doctype) return WEBDAV_XML_DOCTYPE;
    if (rc != 0) {
        p->failed = true;
        return WEBDAV_XML_BAD;
    }
    return WEBDAV_XML_OK;
}

webdav_parse_result webdav_xml_finish(webdav_xml_parser *p, xmlDoc **doc) {
    *doc = nullptr;
    if (p->failed) return WEBDAV_XML_BAD;
    // Tells the parser that the input has ended. A body cut off after <a> feeds without an error
    // and is found incomplete only here, through wellFormed.
    xmlParseChunk(p->ctxt, nullptr, 0, 1);
    if (p->doctype) return WEBDAV_XML_DOCTYPE;
    if (!p->ctxt->wellFormed || p->ctxt->myDoc == nullptr) return WEBDAV_XML_BAD;
    *doc = p->ctxt->myDoc;
    // The caller now owns the document and frees it; without this, webdav_xml_free would free it
    // as well.
    p->ctxt->myDoc = nullptr;
    return WEBDAV_XML_OK;
}

int webdav_xml_error_code(webdav_xml_parser *p) {
    const xmlError *err = xmlCtxtGetLastError(p->ctxt);
    return err ? err->code : 0;
}

void webdav_xml_free(webdav_xml_parser *p) {
    if (p == nullptr) return;
    // xmlFreeParserCtxt leaves the document alone, so a tree that finish did not hand over is
    // freed here first.
    if (p->ctxt->myDoc) xmlFreeDoc(p->ctxt->myDoc);
    p->ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(p->ctxt);
    delete p;
}

// Element children of a node, skipping text, comments and the like.
template <class Fn>
void each_element(const xmlNode *parent, Fn fn) {
    for (const xmlNode *c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) fn(c);
}

// Returns 0 with PROPFIND_LIVE for another root, and -1 when a property has an unusable namespace;
// names then holds just that property. A prop element wins over allprop and propname in either
// order.
int webdav_propfind_read(xmlDoc *doc, webdav_propfind_kind *kind, std::vector<webdav_prop_name> *names) {
    *kind = PROPFIND_LIVE;
    names->clear();
    const xmlNode *root = xmlDocGetRootElement(doc);
    if (root == nullptr || !named(root, "propfind")) return 0;
    int rc = 0;
    each_element(root, [&](const xmlNode *c) {
        if (named(c, "allprop")) {
            if (*kind != PROPFIND_PROP) *kind = PROPFIND_ALLPROP;
        } else if (named(c, "propname")) {
            if (*kind != PROPFIND_PROP) *kind = PROPFIND_PROPNAME;
        } else if (named(c, "prop")) {
            *kind = PROPFIND_PROP;
            each_element(c, [&](const xmlNode *n) {
                // Leaves only this callback, as the walk itself goes on. Adding nothing more keeps
                // the offending name last.
                if (rc != 0) return;
                webdav_prop_name pn;
                if (!node_ns(n, &pn.ns)) rc = -1;
                pn.name = node_name(n);
                names->push_back(std::move(pn));
            });
        }
    });
    // The offending name was still pushed, so there is a last element to keep: a, b, bad shrinks
    // to bad.
    if (rc != 0) names->erase(names->begin(), names->end() - 1);
    return rc;
}

// Returns 1 for another root, -1 for an unusable namespace (updates then holds only the offender),
// else 0. Updates keep document order across set and remove.
int webdav_proppatch_read(xmlDoc *doc, std::vector<webdav_prop_update> *updates) {
    updates->clear();
    const xmlNode *root = xmlDocGetRootElement(doc);
    if (root == nullptr || !named(root, "propertyupdate")) return 1;
    int rc = 0;
    each_element(root, [&](const xmlNode *c) {
        bool set = named(c, "set");
        if (!set && !named(c, "remove")) return;
        each_element(c, [&](const xmlNode *prop) {
            if (!named(prop, "prop")) return;
            each_element(prop, [&](const xmlNode *n) {
                if (rc != 0) return;
                webdav_prop_update u;
                u.set = set;
                if (!node_ns(n, &u.prop.ns)) rc = -1;
                u.prop.name = node_name(n);
                if (set) {
                    // Joins the text of all descendants and drops their markup: a<b>c</b> gives
                    // ac. The string is a copy that has to be freed here.
                    xmlChar *v = xmlNodeGetContent(n);
                    if (v) u.value = reinterpret_cast<const char *>(v);
                    xmlFree(v);
                }
                updates->push_back(std::move(u));
            });
        });
    });
    if (rc != 0) updates->erase(updates->begin(), updates->end() - 1);
    return rc;
}

// Returns 1 for another root, -1 for content it does not know, else 0. An absent or empty
// lockscope or locktype still gives 0 and leaves its string empty, so the caller has to look.
int webdav_lockinfo_read(xmlDoc *doc, std::string *scope, std::string *type) {
    scope->clear();
    type->clear();
    const xmlNode *root = xmlDocGetRootElement(doc);
    if (root == nullptr || !named(root, "lockinfo")) return 1;
    for (const xmlNode *c = root->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        bool is_scope = named(c, "lockscope"), is_type = named(c, "locktype");
        if (!is_scope && !is_type) continue;
        for (const xmlNode *v = c->children; v; v = v->next) {
            // Layout between the elements is not content.
            if (v->type == XML_COMMENT_NODE || (v->type == XML_TEXT_NODE && xmlIsBlankNode(const_cast<xmlNode *>(v))))
                continue;
            // Text that is not blank, such as a bare word inside lockscope, is refused rather than
            // skipped.
            if (v->type != XML_ELEMENT_NODE) return -1;
            if (is_scope && (named(v, "exclusive") || named(v, "shared"))) *scope = node_name(v);
            else if (is_type && named(v, "write")) *type = node_name(v);
            else return -1;
        }
    }
    return 0;
}

