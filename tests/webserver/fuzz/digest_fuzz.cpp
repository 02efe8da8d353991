// The Digest Authorization header reader on arbitrary texts: it must never
// read outside the text, and every field it returns is a piece of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webserver/modules/mod_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    digest_fields f;
    http_auth_digest_parse(text, &f);
    for (const std::string *v : {&f.username, &f.realm, &f.nonce, &f.uri, &f.algorithm, &f.qop, &f.cnonce, &f.nc,
                                 &f.response})
        if (!v->empty() && text.find(*v) == std::string_view::npos) abort();
    return 0;
}
