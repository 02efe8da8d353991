#pragma once
// A stand-in request handler for tests, the host program and benchmarks
// until the real modules are built in:
//   GET /hello         "hello\n"
//   GET /1k            1,024 bytes of "x"
//   POST or PUT /echo  "length=<n> files=<k> sum=<s>\n": the body's length,
//                      how many temporary files hold it, and a checksum
//   GET of a regular file below the document root: the file
// The module's name is "testhandler".

#include "webserver/plugin.h"

int mod_testhandler_plugin_init(plugin *p);

// FNV-1a over bytes, as the /echo answer reports it.
unsigned long long testhandler_checksum(const char *bytes, size_t len, unsigned long long sum);
enum : unsigned long long { TESTHANDLER_CHECKSUM_START = 1469598103934665603ULL };
