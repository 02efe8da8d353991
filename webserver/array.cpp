/*
 * Keeps data_value elements in insertion order in `data`, while `sorted` holds their data indices
 * in key order, so a lookup bisects and an insert never moves an element. An insert goes through
 * array_give_key, which numbers keyless elements, then array_find, whose insertion point
 * array_store uses to update both tables. Slots from `used` up to `size` are null or hold spares
 * left by a reset, which array_get_unused_element hands out for reuse. An array marked `borrowed`
 * neither resets nor frees the elements it holds.
 */
#include "webserver/array.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum { ARRAY_GROW_STEP = 16 };

[[noreturn]] void array_out_of_memory() {
    fputs("out of memory\n", stderr);
    abort();
}

// With a null old pointer realloc allocates afresh, so this serves the first allocation and later
// growth alike. Added space is uninitialised: callers must null new data slots.
template <typename T> T *array_xalloc(T *old, size_t n) {
    void *p = realloc(old, n * sizeof(T));
    if (!p && n) array_out_of_memory();
    return static_cast<T *>(p);
}

int key_compare(const char *key, size_t key_len, const buffer *k) {
    // Lengths include the NUL, so a key that is a prefix of another sorts first.
    if (k->used == 0) return key_len == 0 ? 0 : 1;
    return buffer_caseless_compare(key, key_len, k->ptr, k->used);
}

// Bisection over the key order. Returns the data index of the element with
// that key or -1; *pos receives the first sorted position whose key is not
// below the given one (where a new key goes).
long array_find(const array *a, const char *key, size_t key_len, size_t *pos) {
    // The answer stays within [lo, hi]. With keys a, c, e and d sought: mid 1 (c) gives lo = 2,
    // mid 2 (e) gives hi = 2, so *pos is 2 and the result -1.
    size_t lo = 0, hi = a->used;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int cmp = key_compare(key, key_len, a->data[a->sorted[mid]]->key);
        if (cmp == 0) {
            if (pos) *pos = mid;
            return static_cast<long>(a->sorted[mid]);
        }
        if (cmp < 0) hi = mid;
        else lo = mid + 1;
    }
    if (pos) *pos = lo;
    return -1;
}

} // namespace

array *array_init(void) {
    array *a = static_cast<array *>(calloc(1, sizeof(array)));
    if (!a) array_out_of_memory();
    a->pow2_size = 1;
    return a;
}

array *array_init_array(const array *src) {
    array *a = array_init();
    if (!src) return a;
    a->used = src->used;
    a->size = src->size;
    a->index_counter = src->index_counter;
    a->pow2_size = src->pow2_size;
    a->borrowed = 0;
    if (a->size == 0) return a;
    a->data = array_xalloc<data_value *>(nullptr, a->size);
    a->sorted = array_xalloc<size_t>(nullptr, a->size);
    // Runs to size, not used, so that parked spares are duplicated too and the copy shares no
    // element with src.
    for (size_t i = 0; i < a->size; i++) {
        const data_value *d = src->data[i];
        a->data[i] = d ? d->copy(d) : nullptr;
    }
    memcpy(a->sorted, src->sorted, a->size * sizeof(size_t));
    return a;
}

void array_free(array *a) {
    if (!a) return;
    if (!a->borrowed) {
        // Goes up to size because a reset leaves elements beyond used that still have to be freed.
        for (size_t i = 0; i < a->size; i++)
            if (a->data[i]) a->data[i]->free(a->data[i]);
    }
    free(a->data);
    free(a->sorted);
    free(a);
}

void array_reset(array *a) {
    if (!a) return;
    if (!a->borrowed) {
        for (size_t i = 0; i < a->used; i++) a->data[i]->reset(a->data[i]);
    }
    // The elements stay in their slots as spares; index_counter is not rewound, so later automatic
    // keys go on from the old count.
    a->used = 0;
}

// Takes out the element with the highest data index, not the last key, and passes it to the
// caller. Popping index 2 from sorted 2, 0, 1 leaves 0, 1.
data_value *array_pop(array *a) {
    if (!a || a->used == 0) {
        fprintf(stderr, "%s.%d: assertion failed: a->used != 0\n", __FILE__, __LINE__);
        abort();
    }
    size_t n = --a->used;
    data_value *d = a->data[n];
    a->data[n] = nullptr;
    // Keep `sorted` a permutation of the live indices.
    for (size_t i = 0; i <= n; i++) {
        if (a->sorted[i] == n) {
            memmove(a->sorted + i, a->sorted + i + 1, (n - i) * sizeof(size_t));
            break;
        }
    }
    return d;
}

data_value *array_get_element(const array *a, const char *key) {
    if (!a || !key) return nullptr;
    long ndx = array_find(a, key, strlen(key) + 1, nullptr);
    return ndx < 0 ? nullptr : a->data[ndx];
}

data_value *array_get_unused_element(array *a) {
    if (!a || !a->data || a->used == a->size) return nullptr;
    data_value *d = a->data[a->used];
    // Cleared because the caller now owns the spare; array_store would otherwise free it when
    // storing it back into this same slot.
    a->data[a->used] = nullptr;
    return d;
}

namespace {

void array_give_key(array *a, data_value *d) {
    // An element that already carries an automatic key is renumbered too, since its number may
    // come from another array.
    if (d->key->used == 0 || d->is_index_key) {
        buffer_copy_off_t(d->key, static_cast<int64_t>(a->index_counter));
        a->index_counter++;
        d->is_index_key = 1;
    }
}

// Stores d as a new element whose key sorts at position pos.
int array_store(array *a, data_value *d, size_t pos) {
    if (a->used >= static_cast<size_t>(INT_MAX)) {
        // Ownership of d has passed in already, so a failed store frees it.
        d->free(d);
        return -1;
    }
    if (a->size == 0) {
        a->size = ARRAY_GROW_STEP;
        a->data = array_xalloc<data_value *>(nullptr, a->size);
        a->sorted = array_xalloc<size_t>(nullptr, a->size);
        // array_free and array_get_unused_element read slots beyond used, so these must not hold
        // garbage.
        for (size_t i = 0; i < a->size; i++) a->data[i] = nullptr;
    } else if (a->used == a->size) {
        a->size += ARRAY_GROW_STEP;
        a->data = array_xalloc<data_value *>(a->data, a->size);
        a->sorted = array_xalloc<size_t>(a->sorted, a->size);
        for (size_t i = a->used; i < a->size; i++) a->data[i] = nullptr;
    }
    size_t n = a->used;
    // A parked spare nobody took would be lost by the overwrite.
    if (a->data[n] && !a->borrowed) a->data[n]->free(a->data[n]);
    a->data[n] = d;
    a->used++;
    // Opens a gap at pos: storing data index 2 at position 1 turns sorted 1, 0 into 1, 2, 0.
    memmove(a->sorted + pos + 1, a->sorted + pos, (n - pos) * sizeof(size_t));
    a->sorted[pos] = n;
    // Keeps pow2_size a power of two not below used: the fifth element has n = 4, which raises it
    // from 4 to 8.
    if (n == a->pow2_size) a->pow2_size *= 2;
    return 0;
}

} // namespace

data_value *array_replace(array *a, data_value *d) {
    if (!a || !d) return nullptr;
    array_give_key(a, d);
    size_t pos;
    long ndx = array_find(a, d->key->ptr, d->key->used, &pos);
    if (ndx >= 0) {
        data_value *old = a->data[ndx];
        // `sorted` needs no change, as the new key compares equal to the old one. The caller takes
        // over the returned element.
        a->data[ndx] = d;
        return old;
    }
    array_store(a, d, pos);
    return nullptr;
}

int array_insert_unique(array *a, data_value *d) {
    if (!d) return -1;
    if (!a) {
        d->free(d);
        return -1;
    }
    array_give_key(a, d);
    size_t pos;
    long ndx = array_find(a, d->key->ptr, d->key->used, &pos);
    if (ndx >= 0) {
        data_value *old = a->data[ndx];
        // On a duplicate key, equal types are merged by the type's own insert_dup; otherwise the
        // old element stays and d is freed. Both return 0, so success does not mean that d itself
        // was stored.
        if (old->type == d->type) d->insert_dup(old, d);
        else d->free(d);
        return 0;
    }
    return array_store(a, d, pos);
}

namespace {

void print_indent(int depth) {
    for (int i = 0; i < depth; i++) fputs("    ", stdout);
}

bool array_is_simple_list(const array *a) {
    // Up to five unnamed strings or integers fit on one line; an empty array qualifies as well and
    // prints as ().
    if (a->used >= 6) return false;
    for (size_t i = 0; i < a->used; i++) {
        const data_value *d = a->data[i];
        if (!d->is_index_key) return false;
        if (d->type != TYPE_STRING && d->type != TYPE_INTEGER) return false;
    }
    return true;
}

} // namespace

void array_print(const array *a, int depth) {
    if (!a) return;
    if (array_is_simple_list(a)) {
        fputs("(", stdout);
        for (size_t i = 0; i < a->used; i++) {
            if (i) fputs(", ", stdout);
            a->data[i]->print(a->data[i], depth);
        }
        fputs(")", stdout);
        return;
    }

    size_t maxlen = 0;
    for (size_t i = 0; i < a->used; i++) {
        const data_value *d = a->data[i];
        // Widest named key without its NUL, used to align the arrows: beside "abc", the key "a"
        // gets two spaces of padding.
        if (!d->is_index_key && d->key->used > 1 && d->key->used - 1 > maxlen) maxlen = d->key->used - 1;
    }

    fputs("(\n", stdout);
    for (size_t i = 0; i < a->used; i++) {
        const data_value *d = a->data[i];
        if (d->is_index_key) {
            if (i % 5 == 0) {
                print_indent(depth + 1);
                printf("# %zu\n", i);
            }
            print_indent(depth + 1);
        } else {
            size_t len = d->key->used ? d->key->used - 1 : 0;
            print_indent(depth + 1);
            printf("\"%s\"", d->key->used ? d->key->ptr : "");
            for (size_t j = len; j < maxlen; j++) fputc(' ', stdout);
            fputs(" => ", stdout);
        }
        d->print(d, depth + 1);
        fputs(",\n", stdout);
    }
    if (a->used != 1) {
        print_indent(depth + 1);
        printf("# %zu elements\n", a->used);
    }
    print_indent(depth);
    fputs(")", stdout);
}
