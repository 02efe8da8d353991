/*
 * Gives array values their operations: data_array_init builds an empty value and fills its slots
 * with the functions here, so code that holds a plain data_value pointer reaches them through the
 * slots.
 */
#include "webserver/array.h"

namespace {

data_value *data_array_copy(const data_value *s) {
    const data_array *src = static_cast<const data_array *>(s);
    data_array *da = data_array_init();
    buffer_copy_string_buffer(da->key, src->key);
    // data_array_init has already made an empty array, which has to go before the pointer is
    // overwritten or it would leak.
    array_free(da->value);
    da->value = array_init_array(src->value);
    da->is_index_key = src->is_index_key;
    return da;
}

void data_array_free(data_value *d) {
    data_array *da = static_cast<data_array *>(d);
    buffer_free(da->key);
    array_free(da->value);
    delete da;
}

void data_array_reset(data_value *d) {
    data_array *da = static_cast<data_array *>(d);
    buffer_reset(da->key);
    array_reset(da->value);
}

// The first value of a key stays.
int data_array_insert_dup(data_value *dst, data_value *src) {
    (void)dst;
    // src belongs to this call, which frees it; the caller must not touch it afterwards.
    src->free(src);
    return 0;
}

void data_array_print(const data_value *d, int depth) {
    array_print(static_cast<const data_array *>(d)->value, depth);
}

} // namespace

data_array *data_array_init(void) {
    data_array *da = new data_array();
    da->type = TYPE_ARRAY;
    da->key = buffer_init();
    da->value = array_init();
    da->copy = data_array_copy;
    da->free = data_array_free;
    da->reset = data_array_reset;
    da->insert_dup = data_array_insert_dup;
    da->print = data_array_print;
    return da;
}
