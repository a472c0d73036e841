// Web API request signing: the shared signing text and nonce permutation, and the
// signature computation used by both the desktop client and the lab web service.
#pragma once

#include <array>
#include <string>

namespace zvweb {

constexpr int kNonceLen = 12;
constexpr int kSigningTextLen = 21;

struct SigningKeys {
    std::string signing_text;         // 21 ASCII characters
    std::array<int, kNonceLen> perm;  // rearranged[i] = nonce[perm[i]]
};

// The keys in use: the built-in values, or those of the JSON document named by the
// environment variable ZV_PROTOCOL_KEYS (same shape as the project's protocol constants
// file; only its "web_api_signing" object is read). Loaded once; a document that cannot
// be read leaves the built-in values and the reason in *load_error (when given).
const SigningKeys &signing_keys(std::string *load_error = nullptr);

// Reads the "web_api_signing" object of a protocol constants document.
bool parse_signing_keys(const std::string &json_text, SigningKeys *out, std::string *err);

// True when the text is a nonce the client can draw: 12 characters from a-x and 0-9.
bool is_valid_nonce(const std::string &nonce);

// The "signature" header value for a nonce: MD5(signing text + rearranged nonce) as
// 32 lowercase hex digits. Empty when the nonce is not valid.
std::string sign_nonce(const SigningKeys &keys, const std::string &nonce);

}  // namespace zvweb
