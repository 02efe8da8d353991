/*
 * Appends connections to two growable pointer arrays held by the server, and releases those arrays
 * without freeing the connections they refer to.
 */
#include "webserver/joblist.h"

#include <cstdio>
#include <cstdlib>

#include "webserver/base.h"

namespace {

enum { CONNECTIONS_GROW_STEP = 16 };

void connections_append(connections *l, connection *con) {
    if (l->size == 0 || l->used == l->size) {
        size_t size = l->size + CONNECTIONS_GROW_STEP;
        void *p = realloc(l->ptr, size * sizeof(connection *));
        if (!p) {
            // There is no failure return: running out of memory ends the whole process.
            fputs("out of memory\n", stderr);
            abort();
        }
        l->ptr = static_cast<connection **>(p);
        l->size = size;
    }
    l->ptr[l->used++] = con;
}

void connections_free_list(connections *l) {
    if (!l) return;
    // Only the array is freed, not the struct; the zeroed fields make a later append allocate
    // afresh.
    free(l->ptr);
    l->ptr = nullptr;
    l->size = 0;
    l->used = 0;
}

} // namespace

int joblist_append(server *srv, connection *con) {
    // Code that takes con off the list must clear this flag, or con cannot be queued again.
    if (con->in_joblist) return 0;
    connections_append(srv->joblist, con);
    con->in_joblist = 1;
    return 0;
}

void joblist_free(server *srv, connections *joblist) {
    (void)srv;
    connections_free_list(joblist);
}

int fdwaitqueue_append(server *srv, connection *con) {
    connections_append(srv->fdwaitqueue, con);
    return 0;
}

void fdwaitqueue_free(server *srv, connections *fdwaitqueue) {
    (void)srv;
    connections_free_list(fdwaitqueue);
}
