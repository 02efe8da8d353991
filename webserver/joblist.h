#pragma once
// The server's two connection lists: the joblist and the queue of requests
// waiting for a free descriptor. Callers hold sel_mutex.

#include <cstddef>

struct server;
struct connection;

// A growable list of connection references: first allocation 16, grows by 16.
struct connections {
    connection **ptr;
    size_t size;
    size_t used;
};

// Once per connection record: skipped while con->in_joblist is set. 0.
int joblist_append(server *srv, connection *con);
void joblist_free(server *srv, connections *joblist);

int fdwaitqueue_append(server *srv, connection *con); // no duplicate check; 0
void fdwaitqueue_free(server *srv, connections *fdwaitqueue);
