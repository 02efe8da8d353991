/*
 * Translates between numbers and text by linear search over three constant tables, each ended by a
 * row with a null value. Two generic searches, one by key and one by text, do the work, and the
 * small wrappers at the end bind them to a particular table. The tables are never written, so
 * lookups need no lock, and the returned strings are literals that the caller must not free.
 */
#include "webserver/keyvalue.h"

#include <cstring>

// Row order differs from the enum's numbering, so the table must be searched, not indexed:
// HTTP_METHOD_OPTIONS is 3 but sits at index 6.
const keyvalue http_methods[] = {
    {HTTP_METHOD_GET, "GET"},
    {HTTP_METHOD_POST, "POST"},
    {HTTP_METHOD_HEAD, "HEAD"},
    {HTTP_METHOD_PROPFIND, "PROPFIND"},
    {HTTP_METHOD_PROPPATCH, "PROPPATCH"},
    {HTTP_METHOD_REPORT, "REPORT"},
    {HTTP_METHOD_OPTIONS, "OPTIONS"},
    {HTTP_METHOD_MKCOL, "MKCOL"},
    {HTTP_METHOD_PUT, "PUT"},
    {HTTP_METHOD_DELETE, "DELETE"},
    {HTTP_METHOD_COPY, "COPY"},
    {HTTP_METHOD_MOVE, "MOVE"},
    {HTTP_METHOD_LABEL, "LABEL"},
    {HTTP_METHOD_CHECKOUT, "CHECKOUT"},
    {HTTP_METHOD_CHECKIN, "CHECKIN"},
    {HTTP_METHOD_MERGE, "MERGE"},
    {HTTP_METHOD_LOCK, "LOCK"},
    {HTTP_METHOD_UNLOCK, "UNLOCK"},
    {HTTP_METHOD_MKACTIVITY, "MKACTIVITY"},
    {HTTP_METHOD_UNCHECKOUT, "UNCHECKOUT"},
    {HTTP_METHOD_VERSION_CONTROL, "VERSION-CONTROL"},
    {HTTP_METHOD_CONNECT, "CONNECT"},
    {HTTP_METHOD_UNSET, nullptr},
};

// Codes without a row, such as 418, give a null reason phrase, so callers need a fallback before
// printing it.
const keyvalue http_status[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "(Unused)"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Not Available"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
    {-1, nullptr},
};

// Covers fewer codes than http_status: 405 has a reason phrase but no page name here.
const keyvalue http_status_body[] = {
    {400, "400.html"},
    {401, "401.html"},
    {403, "403.html"},
    {404, "404.html"},
    {411, "411.html"},
    {416, "416.html"},
    {500, "500.html"},
    {501, "501.html"},
    {503, "503.html"},
    {505, "505.html"},
    {-1, nullptr},
};

const char *keyvalue_get_value(const keyvalue *kv, int k) {
    // The loop stops on the null value before comparing keys, so the end row's -1 never matches
    // and looking up HTTP_METHOD_UNSET returns null. A null table ends the loop at once.
    for (; kv && kv->value; kv++)
        if (kv->key == k) return kv->value;
    return nullptr;
}

// The -1 for no match equals HTTP_METHOD_UNSET, so for the method table the result is a valid
// http_method value either way.
int keyvalue_get_key(const keyvalue *kv, const char *s) {
    // strcmp must not be given a null pointer, so a missing text is reported as unknown here.
    if (!s) return -1;
    for (; kv && kv->value; kv++)
        if (strcmp(kv->value, s) == 0) return kv->key;
    return -1;
}

const char *get_http_status_name(int i) { return keyvalue_get_value(http_status, i); }

const char *get_http_status_body_name(int i) { return keyvalue_get_value(http_status_body, i); }

const char *get_http_method_name(int i) { return keyvalue_get_value(http_methods, i); }

int get_http_method_key(const char *s) { return keyvalue_get_key(http_methods, s); }
