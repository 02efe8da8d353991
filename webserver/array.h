#pragma once
// Keyed arrays of typed values. Elements stay in insertion order in `data`
// (iteration order); `sorted` is a permutation of their indices in key order
// (case-insensitive), searched by bisection.

#include <cstddef>

#include "webserver/buffer.h"

// The compiled-pattern types of PCRE2 (8-bit code units), kept opaque here.
struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

enum data_type {
    TYPE_UNSET = 0,
    TYPE_STRING = 1, // data_string and data_response
    TYPE_ARRAY = 3,
    TYPE_INTEGER = 4,
    TYPE_CONFIG = 6,
};

// Common head of every value kind. The operations carry the kind's rules,
// so one array can hold mixed kinds.
struct data_value {
    data_type type;
    buffer *key;
    int is_index_key; // the key was generated from the array's index_counter

    data_value *(*copy)(const data_value *src);
    void (*free)(data_value *d);
    void (*reset)(data_value *d);
    // Merges `src` into `dst` (same key); always destroys `src`.
    int (*insert_dup)(data_value *dst, data_value *src);
    // Writes the value in configuration syntax to standard output.
    void (*print)(const data_value *d, int depth);
};

struct array {
    data_value **data;  // insertion order; slots used..size-1 hold parked spares or NULL
    size_t *sorted;     // data indices in key order, used entries
    size_t used;
    size_t size;        // capacity of data and sorted: 0, 16, 32, ...
    size_t index_counter; // next generated key
    size_t pow2_size;   // bisection span: a power of two not below used
    int borrowed;       // elements are owned elsewhere: free and reset leave them alone
};

struct data_string : data_value {
    buffer *value;
};

// A response header: a repeated name becomes a further header line.
// Reports TYPE_STRING like data_string.
typedef data_string data_response;

struct data_integer : data_value {
    int value;
};

struct data_array : data_value {
    array *value;
};

// The tested request field of a condition; also the index of a connection's
// conditional_is_valid flags.
enum cond_kind {
    COND_UNSET = 0,
    COND_SERVER_SOCKET = 1,
    COND_HTTP_URL = 2,
    COND_HTTP_HOST = 3,
    COND_HTTP_REFERER = 4,
    COND_HTTP_USERAGENT = 5,
    COND_HTTP_COOKIE = 6,
    COND_HTTP_REMOTEIP = 7,
    COND_HTTP_QUERYSTRING = 8,
    COND_HTTP_SCHEME = 9,
    COND_HTTP_REQUEST_METHOD = 10,
    COND_LAST_ELEMENT = 11, // also "every kind" in a condition-cache reset
};

enum cond_op {
    COND_OP_UNSET = 0,
    COND_OP_EQ = 1,      // ==
    COND_OP_MATCH = 2,   // =~
    COND_OP_NE = 3,      // !=
    COND_OP_NOMATCH = 4, // !~
};

// One condition context of the configuration; the global block is one too.
struct data_config : data_value {
    array *value;      // settings assigned in the block
    buffer *cond_key;  // the tested field as written, e.g. HTTP["url"]
    cond_kind kind;
    cond_op op;
    buffer *op_text;
    int context_ndx;   // position in the server's config_context (0 = global)
    array *children;   // borrowed: contexts nested directly in this one
    data_config *parent;
    data_config *prev, *next; // else-chain neighbours
    buffer *pattern;   // compared text or pattern source; the error text after a failed compile
    pcre2_real_code_8 *regex;
    pcre2_real_match_data_8 *regex_extra; // may be NULL
};

data_string *data_string_init(void);
data_response *data_response_init(void);
data_integer *data_integer_init(void);
data_array *data_array_init(void);
data_config *data_config_init(void);

array *array_init(void);
array *array_init_array(const array *src);
void array_free(array *a);
void array_reset(array *a);
data_value *array_pop(array *a);
data_value *array_get_element(const array *a, const char *key);
// The parked spare in slot `used`, taken out of the array; its kind is not
// checked, so use it only on arrays of one kind (header arrays).
data_value *array_get_unused_element(array *a);
// Returns the replaced element for the caller to free, or NULL.
data_value *array_replace(array *a, data_value *d);
// 0, or -1 when the element count would pass INT_MAX (the element is then
// freed). Ownership of d always passes to the array.
int array_insert_unique(array *a, data_value *d);
// Writes the array in configuration syntax to standard output.
void array_print(const array *a, int depth);
