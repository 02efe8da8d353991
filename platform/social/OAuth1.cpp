/*
 * Signs HTTP requests the OAuth 1.0a way. oauthAuthorizationHeader gathers the oauth_ parameters,
 * joins them with the form fields, has oauthSignatureBaseString bring method, URL and parameters
 * into one canonical text, and has oauthSignature key a hash over it. The server rebuilds the same
 * text from the request it receives, so the URL and fields passed here must be the ones really
 * sent. Nothing is kept between calls.
 */
#include "platform/social/OAuth1.h"

#include "platform/core/Base64.h"
#include "platform/net/PercentEscapes.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace platform::social {

namespace {

std::string randomNonce() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::to_string(std::time(nullptr));
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high half first, so 16 bytes make 32 characters, all of which
    // percent-encoding leaves alone.
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

} // namespace

std::string oauthPercentEncode(std::string_view value) { return platform::net::percentEncode(value, "-._~"); }

platform::net::HeaderList parseFormPairs(std::string_view text) {
    platform::net::HeaderList out;
    // Keeps the order of the pairs and any duplicates, and skips empty pieces: "a=1&&b" gives
    // ("a", "1") and ("b", "").
    while (!text.empty()) {
        const size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        if (!pair.empty()) {
            // Only the first "=" separates, so "x=1=2" is the key "x" with the value "1=2".
            // Splitting comes before decoding, so an escaped "&" or "=" stays part of its text.
            const size_t eq = pair.find('=');
            // Form decoding: "+" is a blank; a broken escape stays as written.
            out.emplace_back(net::percentDecodeLenient(pair.substr(0, eq), true),
                             eq == std::string_view::npos ? std::string()
                                                          : net::percentDecodeLenient(pair.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

std::string oauthSignatureBaseString(std::string_view method, std::string_view url,
                                     const platform::net::HeaderList &params) {
    // The base URL: scheme and host in lower case, no default port, no query
    // or fragment.
    std::string_view rest = url;
    // The fragment goes first; otherwise a "?" after the "#" would be taken for the start of a
    // query.
    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    const size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string base(rest);
    const size_t schemeEnd = base.find("://");
    if (schemeEnd != std::string::npos) {
        const size_t pathStart = base.find('/', schemeEnd + 3);
        std::string authority = base.substr(schemeEnd + 3, pathStart == std::string::npos ? std::string::npos
                                                                                           : pathStart - schemeEnd - 3);
        std::string scheme = base.substr(0, schemeEnd);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        std::transform(authority.begin(), authority.end(), authority.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // A port is dropped only with its own scheme: https with ":80" keeps it. Searching for the
        // last colon leaves those inside an IPv6 address alone.
        if ((scheme == "http" && authority.size() > 3 && authority.ends_with(":80")) ||
            (scheme == "https" && authority.size() > 4 && authority.ends_with(":443"))) {
            authority.erase(authority.rfind(':'));
        }
        // A URL without a path is signed as if it had "/".
        const std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
        base = scheme + "://" + authority + path;
    }

    // Query parameters of the URL are added here, so they must not be in params too, or they would
    // be signed twice.
    std::vector<std::pair<std::string, std::string>> encoded;
    for (const auto &[k, v] : parseFormPairs(query)) encoded.emplace_back(oauthPercentEncode(k), oauthPercentEncode(v));
    for (const auto &[k, v] : params) encoded.emplace_back(oauthPercentEncode(k), oauthPercentEncode(v));
    // Sorts after encoding, by name and then by value, as the standard orders the encoded forms.
    // The pairs b=2, a=3, a=1 become "a=1&a=3&b=2", whatever order the caller used.
    std::sort(encoded.begin(), encoded.end());
    std::string normalised;
    for (const auto &[k, v] : encoded) {
        if (!normalised.empty()) normalised += '&';
        normalised += k + "=" + v;
    }
    std::string upper(method);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // The parameters are encoded a second time as one block: a value "a b" is "a%20b" in the list
    // and "a%2520b" here. Their own "=" and "&" turn into %3D and %26, which leaves plain "&" to
    // separate the three parts.
    return upper + "&" + oauthPercentEncode(base) + "&" + oauthPercentEncode(normalised);
}

std::string oauthSignature(std::string_view base, std::string_view consumerSecret, std::string_view tokenSecret) {
    // The "&" stays even without a token secret, so before sign-in the key ends in "&". Encoding
    // both secrets keeps an "&" inside one from looking like the separator.
    const std::string key = oauthPercentEncode(consumerSecret) + "&" + oauthPercentEncode(tokenSecret);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(base.data()),
         base.size(), mac, &macLen);
    // The 20 raw bytes of the SHA-1 result are encoded, not their hex form, giving 28 characters.
    return base64Encode(std::string_view(reinterpret_cast<const char *>(mac), macLen));
}

std::string oauthAuthorizationHeader(std::string_view method, std::string_view url,
                                     const platform::net::HeaderList &formFields, const OAuthCredentials &credentials,
                                     const platform::net::HeaderList &extraOAuth, std::string nonce,
                                     int64_t timestamp) {
    // Passing both a nonce and a timestamp makes the result repeatable for the same input.
    if (nonce.empty()) nonce = randomNonce();
    if (timestamp == 0) timestamp = static_cast<int64_t>(std::time(nullptr));
    platform::net::HeaderList oauth = {{"oauth_consumer_key", credentials.consumerKey},
                                       {"oauth_nonce", nonce},
                                       {"oauth_signature_method", "HMAC-SHA1"},
                                       {"oauth_timestamp", std::to_string(timestamp)},
                                       {"oauth_version", "1.0"}};
    // Before sign-in there is no token, and the parameter is left out entirely, not sent empty.
    if (!credentials.token.empty()) oauth.emplace_back("oauth_token", credentials.token);
    for (const auto &p : extraOAuth) oauth.push_back(p);

    // A copy, because form fields are signed but must not show up in the header.
    platform::net::HeaderList signedParams = oauth;
    signedParams.insert(signedParams.end(), formFields.begin(), formFields.end());
    const std::string signature =
        oauthSignature(oauthSignatureBaseString(method, url, signedParams), credentials.consumerSecret,
                       credentials.tokenSecret);
    // Added only after signing, since the signature cannot cover itself.
    oauth.emplace_back("oauth_signature", signature);
    std::sort(oauth.begin(), oauth.end());
    std::string header = "OAuth ";
    for (size_t i = 0; i < oauth.size(); ++i) {
        if (i) header += ", ";
        // The encoding matters for the signature as well: its base64 text can hold "+", "/" and
        // "=", which become %2B, %2F and %3D.
        header += oauthPercentEncode(oauth[i].first) + "=\"" + oauthPercentEncode(oauth[i].second) + "\"";
    }
    return header;
}

} // namespace platform::social
