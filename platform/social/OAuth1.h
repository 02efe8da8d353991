#pragma once
// OAuth 1.0a request signing with HMAC-SHA1: the signature base string, the
// signature and the Authorization header value. Secrets go into the
// signature only; nothing here logs.

#include "platform/net/HttpClient.h" // HeaderList

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::social {

struct OAuthCredentials {
    std::string consumerKey, consumerSecret;
    std::string token, tokenSecret; // empty before sign-in
};

// Every byte but letters, digits and "-._~" as %XX (upper-case hex).
std::string oauthPercentEncode(std::string_view value);

// METHOD&encoded-base-URL&encoded-normalised-parameters. url may carry a
// query; its parameters join params (which hold the oauth_ ones and any form
// fields of the body).
std::string oauthSignatureBaseString(std::string_view method, std::string_view url,
                                     const platform::net::HeaderList &params);

// Base64 of HMAC-SHA1(base, encoded consumer secret & encoded token secret).
std::string oauthSignature(std::string_view base, std::string_view consumerSecret, std::string_view tokenSecret);

// The value of the Authorization header for a request: "OAuth " and the
// oauth_ parameters with the signature. formFields are the request's
// url-encoded form fields (signed, not put in the header); extraOAuth adds
// oauth_callback or oauth_verifier. An empty nonce or a timestamp of 0 take
// a random nonce and the current time.
std::string oauthAuthorizationHeader(std::string_view method, std::string_view url,
                                     const platform::net::HeaderList &formFields, const OAuthCredentials &credentials,
                                     const platform::net::HeaderList &extraOAuth = {}, std::string nonce = {},
                                     int64_t timestamp = 0);

// "&"-separated key=value pairs (a token reply or a form body), decoded.
platform::net::HeaderList parseFormPairs(std::string_view text);

} // namespace platform::social
