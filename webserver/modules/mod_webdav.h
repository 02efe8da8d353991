#pragma once
// WebDAV: the tenth module. Class 1 and 2 methods over the served folders,
// dead properties and locks in an SQLite database.

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "webserver/plugin.h"

typedef struct _xmlDoc xmlDoc;

int mod_webdav_plugin_init(plugin *p);

// The module's clock (seconds), read for lock time-outs. Tests replace it to
// let time pass; nullptr gives back the system clock.
void webdav_set_clock(time_t (*now)(void));

// Whether a change that shows no lock token (the browser's upload and delete
// forms cannot present one) may be made to the resource at rel_path, a
// decoded URI path, in the lock database of the WebDAV settings that match
// the connection's uri.path now: 1 when no lock covers the resource (one on
// it, or a Depth-infinity lock on a folder above it) and, for a change of
// membership (the resource is created or removed), no lock lies on its
// folder; 0 otherwise. 1 when the module is not loaded or the settings name
// no database.
int webdav_lock_allows_change(server *srv, connection *con, const std::string &rel_path, bool membership);

// Request bodies are refused above this many bytes (413).
enum { WEBDAV_BODY_MAX = 1024 * 1024 };

// Outcome of reading an XML request body.
enum webdav_parse_result {
    WEBDAV_XML_OK = 1,
    WEBDAV_XML_BAD = 0,       // not well-formed: 400
    WEBDAV_XML_UNREADABLE = -1, // a spooled part could not be read
    WEBDAV_XML_DOCTYPE = -2,  // a document type declaration: 400, nothing of it is read
    WEBDAV_XML_TOO_LARGE = -3, // over WEBDAV_BODY_MAX: 413
};

// A push parse of body bytes with network access, entities and DTDs off.
// Feed pieces, then finish; the document is the caller's on WEBDAV_XML_OK.
struct webdav_xml_parser;
webdav_xml_parser *webdav_xml_begin(void);
webdav_parse_result webdav_xml_feed(webdav_xml_parser *p, const char *bytes, size_t len);
webdav_parse_result webdav_xml_finish(webdav_xml_parser *p, xmlDoc **doc);
// The parser's last error code (0 for none), for the log.
int webdav_xml_error_code(webdav_xml_parser *p);
// Frees the parser (and a document it still holds).
void webdav_xml_free(webdav_xml_parser *p);

// One property name: namespace URI (empty when none) and local name.
struct webdav_prop_name {
    std::string ns;
    std::string name;
};

// What a PROPFIND body asks for.
enum webdav_propfind_kind {
    PROPFIND_LIVE = 0,  // no body, or a root that is not propfind: the live properties
    PROPFIND_PROP = 1,  // the listed names
    PROPFIND_ALLPROP = 2,
    PROPFIND_PROPNAME = 3,
};
// 0 with *kind and *names; -1 for a name with a prefix but no namespace (400),
// that name then being the only one left in *names.
int webdav_propfind_read(xmlDoc *doc, webdav_propfind_kind *kind, std::vector<webdav_prop_name> *names);

// One step of a PROPPATCH: set (with a value) or remove.
struct webdav_prop_update {
    bool set;
    webdav_prop_name prop;
    std::string value;
};
// 0 with the steps in document order; 1 when the root is not propertyupdate
// (501); -1 for a name with a prefix but no namespace (400), that step then
// being the only one left in *updates.
int webdav_proppatch_read(xmlDoc *doc, std::vector<webdav_prop_update> *updates);

// 0 with scope ("exclusive"/"shared") and type ("write"), either possibly
// empty when missing; 1 when the root is not lockinfo; -1 for an unknown
// scope or type element (400).
int webdav_lockinfo_read(xmlDoc *doc, std::string *scope, std::string *type);

// Text escaped for XML content and attribute values (& < > " ' and control
// bytes as character references).
void webdav_xml_escape(std::string *out, const char *s, size_t len);
