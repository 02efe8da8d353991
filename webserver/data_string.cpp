/*
 * Builds text values under a key, in two kinds that differ in one slot. Both init functions go
 * through data_string_make, which takes the merge function as a parameter and sets the other slots
 * alike. The type tag is TYPE_STRING for both, so it cannot tell them apart; the insert_dup slot
 * does.
 */
#include <cstdio>

#include "webserver/array.h"

// data_string and data_response share everything but the merge of a
// repeated key: a request header joins its values with ", ", a response
// header becomes a further header line of the first spelling of the name.

namespace {

// Declared early because data_string_copy calls it, while it in turn stores data_string_copy in a
// slot.
data_string *data_string_make(int (*insert_dup)(data_value *, data_value *));

data_value *data_string_copy(const data_value *s) {
    const data_string *src = static_cast<const data_string *>(s);
    // Taking over the source's merge slot keeps a copied response header merging as a response
    // header.
    data_string *ds = data_string_make(src->insert_dup);
    buffer_copy_string_buffer(ds->key, src->key);
    buffer_copy_string_buffer(ds->value, src->value);
    ds->is_index_key = src->is_index_key;
    return ds;
}

void data_string_free(data_value *d) {
    data_string *ds = static_cast<data_string *>(d);
    buffer_free(ds->key);
    buffer_free(ds->value);
    delete ds;
}

void data_string_reset(data_value *d) {
    data_string *ds = static_cast<data_string *>(d);
    buffer_reset(ds->key);
    buffer_reset(ds->value);
}

// With "gzip" in dst and "br" in src, dst ends as "gzip, br"; src is freed on both paths.
int data_string_insert_dup(data_value *dst, data_value *src) {
    data_string *ds_dst = static_cast<data_string *>(dst);
    data_string *ds_src = static_cast<data_string *>(src);
    if (ds_dst->value->used) {
        buffer_append_string_len(ds_dst->value, ", ", 2);
        buffer_append_string_buffer(ds_dst->value, ds_src->value);
    } else {
        buffer_copy_string_buffer(ds_dst->value, ds_src->value);
    }
    src->free(src);
    return 0;
}

// The further line is built inside the value: key "Vary" with value "A", merged with "B", holds
// "A", a line break and "Vary: B", so writing key, colon and value once yields two header lines.
// src is freed on both paths.
int data_response_insert_dup(data_value *dst, data_value *src) {
    data_string *ds_dst = static_cast<data_string *>(dst);
    data_string *ds_src = static_cast<data_string *>(src);
    if (ds_dst->value->used) {
        buffer_append_string_len(ds_dst->value, "\r\n", 2);
        buffer_append_string_buffer(ds_dst->value, ds_dst->key);
        buffer_append_string_len(ds_dst->value, ": ", 2);
        buffer_append_string_buffer(ds_dst->value, ds_src->value);
    } else {
        buffer_copy_string_buffer(ds_dst->value, ds_src->value);
    }
    src->free(src);
    return 0;
}

void data_string_print(const data_value *d, int depth) {
    (void)depth;
    const data_string *ds = static_cast<const data_string *>(d);
    printf("\"%s\"", ds->value->used ? ds->value->ptr : "");
}

data_string *data_string_make(int (*insert_dup)(data_value *, data_value *)) {
    data_string *ds = new data_string();
    ds->type = TYPE_STRING;
    ds->key = buffer_init();
    ds->value = buffer_init();
    ds->is_index_key = 0;
    ds->copy = data_string_copy;
    ds->free = data_string_free;
    ds->reset = data_string_reset;
    ds->insert_dup = insert_dup;
    ds->print = data_string_print;
    return ds;
}

} // namespace

data_string *data_string_init(void) { return data_string_make(data_string_insert_dup); }

data_response *data_response_init(void) { return data_string_make(data_response_insert_dup); }
