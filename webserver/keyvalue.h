#pragma once
// Number-to-text tables: HTTP methods, status reason phrases, error-page
// file names.

struct keyvalue {
    int key;
    const char *value; // NULL ends a table
};

enum http_method {
    HTTP_METHOD_UNSET = -1,
    HTTP_METHOD_GET = 0,
    HTTP_METHOD_POST = 1,
    HTTP_METHOD_HEAD = 2,
    HTTP_METHOD_OPTIONS = 3,
    HTTP_METHOD_PROPFIND = 4,
    HTTP_METHOD_MKCOL = 5,
    HTTP_METHOD_PUT = 6,
    HTTP_METHOD_DELETE = 7,
    HTTP_METHOD_COPY = 8,
    HTTP_METHOD_MOVE = 9,
    HTTP_METHOD_PROPPATCH = 10,
    HTTP_METHOD_REPORT = 11,
    HTTP_METHOD_CHECKOUT = 12,
    HTTP_METHOD_CHECKIN = 13,
    HTTP_METHOD_VERSION_CONTROL = 14,
    HTTP_METHOD_UNCHECKOUT = 15,
    HTTP_METHOD_MKACTIVITY = 16,
    HTTP_METHOD_MERGE = 17,
    HTTP_METHOD_LOCK = 18,
    HTTP_METHOD_UNLOCK = 19,
    HTTP_METHOD_LABEL = 20,
    HTTP_METHOD_CONNECT = 21,
};

enum http_version {
    HTTP_VERSION_UNSET = -1,
    HTTP_VERSION_1_0 = 0,
    HTTP_VERSION_1_1 = 1,
};

extern const keyvalue http_methods[];
extern const keyvalue http_status[];
extern const keyvalue http_status_body[];

// The text of the first row with that key, or NULL.
const char *keyvalue_get_value(const keyvalue *kv, int k);
// The key of the first row whose text equals s exactly, or -1.
int keyvalue_get_key(const keyvalue *kv, const char *s);

const char *get_http_status_name(int i);
const char *get_http_status_body_name(int i);
const char *get_http_method_name(int i);
int get_http_method_key(const char *s); // case-sensitive; -1 when unknown
