#pragma once
// Read-only mapping of a whole file (configuration, password and template
// files).

#include <sys/types.h>

struct buffer;

struct stream {
    char *start; // NULL when nothing is mapped
    off_t size;
};

// 0, or -1 when the file cannot be examined, opened or mapped; an empty file
// cannot be mapped (-1 with size 0).
int stream_open(stream *f, const buffer *fn);
int stream_close(stream *f);
