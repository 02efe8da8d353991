// The stack's side of the relay session tests that look at output the tunnel
// refused, behind an interface that names no stack type (the stack's and the
// host's network headers never meet in one translation unit).
#pragma once

#include <cstdint>

namespace held_back {

// A TCP socket of the stack bound to `port`, standing for a connection whose
// output the tunnel refused: it is marked so, as a refusal marks it, and the
// stack's retry of refused output clears the mark. The descriptor, or -1.
int open_refused(std::uint16_t port);

// Whether the socket on `port` still waits for the retry: 1 yes, 0 no, -1 no
// such socket.
int waiting(std::uint16_t port);

void close(int fd);

// A packet the stack keeps when the tunnel refuses it, as the stack's output
// hook gets it; and its release.
void* kept_packet();
void free_packet(void* packet);

}  // namespace held_back
