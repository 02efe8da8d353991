/*
 * Gives integer values their operations: data_integer_init makes a value of 0 and sets the slots
 * through which code that holds a plain data_value copies, resets, frees or prints it.
 */
#include <cstdio>

#include "webserver/array.h"

namespace {

data_value *data_integer_copy(const data_value *s) {
    const data_integer *src = static_cast<const data_integer *>(s);
    data_integer *di = data_integer_init();
    buffer_copy_string_buffer(di->key, src->key);
    di->value = src->value;
    di->is_index_key = src->is_index_key;
    return di;
}

void data_integer_free(data_value *d) {
    data_integer *di = static_cast<data_integer *>(d);
    buffer_free(di->key);
    delete di;
}

void data_integer_reset(data_value *d) {
    data_integer *di = static_cast<data_integer *>(d);
    buffer_reset(di->key);
    di->value = 0;
}

// The first value of a key stays.
int data_integer_insert_dup(data_value *dst, data_value *src) {
    (void)dst;
    // Ownership of src passes in with the call, so the rejected value is freed here and dst keeps
    // its number: 80 followed by a repeat of 90 stays 80.
    src->free(src);
    return 0;
}

void data_integer_print(const data_value *d, int depth) {
    (void)depth;
    printf("%d", static_cast<const data_integer *>(d)->value);
}

} // namespace

data_integer *data_integer_init(void) {
    data_integer *di = new data_integer();
    di->type = TYPE_INTEGER;
    di->key = buffer_init();
    di->value = 0;
    di->copy = data_integer_copy;
    di->free = data_integer_free;
    di->reset = data_integer_reset;
    di->insert_dup = data_integer_insert_dup;
    di->print = data_integer_print;
    return di;
}
