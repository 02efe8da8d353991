// Holds one configuration block: its own settings, its condition and its links to nested and
// chained blocks. data_config_init makes an empty block and sets the slots through which holders
// of a data_value copy, reset, free or print it. Printing walks the tree by calling the print slot
// again for the settings, the children and the next block of an else chain. The width macro has to
// precede pcre2.h, since it maps the unsuffixed pcre2 names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>

#include "webserver/array.h"

namespace {

data_value *data_config_copy(const data_value *s) {
    const data_config *src = static_cast<const data_config *>(s);
    data_config *dc = data_config_init();
    buffer_copy_string_buffer(dc->key, src->key);
    buffer_copy_string_buffer(dc->cond_key, src->cond_key);
    array_free(dc->value);
    dc->value = array_init_array(src->value);
    return dc;
}

void data_config_free(data_value *d) {
    data_config *dc = static_cast<data_config *>(d);
    buffer_free(dc->key);
    buffer_free(dc->op_text);
    buffer_free(dc->cond_key);
    array_free(dc->value);
    array_free(dc->children); // borrowed: the children themselves stay
    buffer_free(dc->pattern);
    if (dc->regex) pcre2_code_free(dc->regex);
    if (dc->regex_extra) pcre2_match_data_free(dc->regex_extra);
    delete dc;
}

void data_config_reset(data_value *d) {
    data_config *dc = static_cast<data_config *>(d);
    buffer_reset(dc->key);
    buffer_reset(dc->cond_key);
    array_reset(dc->value);
}

// The first context of a key stays.
int data_config_insert_dup(data_value *dst, data_value *src) {
    (void)dst;
    src->free(src);
    return 0;
}

void print_indent(int depth) {
    for (int i = 0; i < depth; i++) fputs("    ", stdout);
}

// A null buffer, or one with used 0, prints as empty text, and its ptr is not read.
const char *text_of(const buffer *b) { return b && b->used ? b->ptr : ""; }

// Indenting the opening line is left to the caller; only the later lines and the closing brace are
// indented here.
void data_config_print(const data_value *d, int depth) {
    const data_config *dc = static_cast<const data_config *>(d);
    // Index 0 marks the block that is printed without a condition.
    const bool is_cond = dc->context_ndx != 0;

    if (is_cond) {
        printf("$%s %s \"%s\" {\n", text_of(dc->cond_key), text_of(dc->op_text), text_of(dc->pattern));
    } else {
        fputs("config {\n", stdout);
    }
    print_indent(depth + 1);
    printf("# block %d\n", dc->context_ndx);

    const array *a = dc->value;
    // Finds the longest key so that the equals signs line up. used counts the terminating NUL:
    // "port" has used 5 and length 4, so next to a longest key of 6 it gets 2 spaces.
    size_t maxlen = 0;
    for (size_t i = 0; i < a->used; i++) {
        size_t len = a->data[i]->key->used ? a->data[i]->key->used - 1 : 0;
        if (len > maxlen) maxlen = len;
    }
    for (size_t i = 0; i < a->used; i++) {
        const data_value *v = a->data[i];
        size_t len = v->key->used ? v->key->used - 1 : 0;
        print_indent(depth + 1);
        fputs(text_of(v->key), stdout);
        for (size_t j = len; j < maxlen; j++) fputc(' ', stdout);
        fputs(" = ", stdout);
        v->print(v, depth + 1);
        fputc('\n', stdout);
    }

    const array *children = dc->children;
    for (size_t i = 0; children && i < children->used; i++) {
        const data_config *child = static_cast<const data_config *>(children->data[i]);
        if (child->prev) continue; // printed by its chain's head
        fputc('\n', stdout);
        print_indent(depth + 1);
        child->print(child, depth + 1);
        fputc('\n', stdout);
    }

    print_indent(depth);
    fputc('}', stdout);
    if (is_cond) {
        printf(" # end of $%s %s \"%s\"", text_of(dc->cond_key), text_of(dc->op_text), text_of(dc->pattern));
    }
    // The next block prints at the same depth and then prints its own next, so a whole chain comes
    // out of its head.
    if (dc->next) {
        fputc('\n', stdout);
        print_indent(depth);
        fputs("else ", stdout);
        dc->next->print(dc->next, depth);
    }
}

} // namespace

data_config *data_config_init(void) {
    data_config *dc = new data_config();
    dc->type = TYPE_CONFIG;
    dc->key = buffer_init();
    dc->op_text = buffer_init();
    dc->cond_key = buffer_init();
    dc->value = array_init();
    dc->children = array_init();
    dc->children->borrowed = 1;
    dc->pattern = buffer_init();
    dc->copy = data_config_copy;
    dc->free = data_config_free;
    dc->reset = data_config_reset;
    dc->insert_dup = data_config_insert_dup;
    dc->print = data_config_print;
    return dc;
}
