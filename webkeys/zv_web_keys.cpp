// The one place holding the web API signing values shared by the desktop client and the
// lab web service.
#include "zv_web_keys.h"

#include <openssl/evp.h>

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace zvweb {

// The compiled-in values, kept when ZV_PROTOCOL_KEYS is unset or its file cannot be opened or
// parsed.
static SigningKeys builtin_keys() {
    SigningKeys k;
    k.signing_text = "MVCSCJxl28RBTz1EJKldD";
    k.perm = {4, 2, 5, 10, 1, 9, 7, 3, 8, 6, 0, 11};
    return k;
}

// Writes *out only after every check has passed, so on any failure *out keeps its old contents.
// Other members of the document are not read.
bool parse_signing_keys(const std::string &json_text, SigningKeys *out, std::string *err) {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    Json::Value root;
    std::string perr;
    std::istringstream in(json_text);
    if (!Json::parseFromStream(b, in, &root, &perr)) {
        *err = "not JSON: " + perr;
        return false;
    }
    if (!root.isObject() || !root["web_api_signing"].isObject()) {
        *err = "no object `web_api_signing`";
        return false;
    }
    const Json::Value &w = root["web_api_signing"];
    SigningKeys k;
    if (!w["signing_text"].isString() || w["signing_text"].asString().size() != kSigningTextLen) {
        *err = "`signing_text` must be a text of 21 characters";
        return false;
    }
    k.signing_text = w["signing_text"].asString();
    const Json::Value &p = w["nonce_permutation"];
    if (!p.isArray() || p.size() != kNonceLen) {
        *err = "`nonce_permutation` must be an array of 12 positions";
        return false;
    }
    // seen[] rejects repeats. With 12 in-range entries and no repeat, each position 0..11 appears
    // exactly once. For example, [0,0,...] fails at position 1.
    bool seen[kNonceLen] = {};
    for (int i = 0; i < kNonceLen; ++i) {
        const Json::Value &v = p[i];
        if (!v.isInt() || v.asInt() < 0 || v.asInt() >= kNonceLen || seen[v.asInt()]) {
            *err = "`nonce_permutation` is not a permutation of 0..11 (position " + std::to_string(i) + ")";
            return false;
        }
        seen[v.asInt()] = true;
        k.perm[i] = v.asInt();
    }
    *out = k;
    return true;
}

// call_once loads the keys a single time, even across threads. Later calls return the same object
// and the same error, even if the environment variable changes afterwards.
const SigningKeys &signing_keys(std::string *load_error) {
    static SigningKeys keys;
    static std::string error;
    static std::once_flag once;
    std::call_once(once, [] {
        // The built-in values are set first so that every early return below leaves them in use.
        keys = builtin_keys();
        const char *path = getenv("ZV_PROTOCOL_KEYS");
        // An unset or empty variable is not an error; the built-in values stay and error stays
        // empty.
        if (!path || !*path) return;
        std::ifstream f(path, std::ios::binary);
        if (!f) {
            error = std::string("cannot open protocol keys file ") + path;
            return;
        }
        std::stringstream ss;
        ss << f.rdbuf();
        SigningKeys k;
        std::string e;
        if (parse_signing_keys(ss.str(), &k, &e))
            keys = k;
        else
            error = std::string("protocol keys file ") + path + ": " + e;
    });
    // On a successful load this writes an empty string into *load_error.
    if (load_error) *load_error = error;
    return keys;
}

bool is_valid_nonce(const std::string &nonce) {
    if (nonce.size() != kNonceLen) return false;
    for (char c : nonce)
        if (!((c >= 'a' && c <= 'x') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::string sign_nonce(const SigningKeys &keys, const std::string &nonce) {
    // Checking the nonce first also guarantees it has 12 characters, so every perm index below is
    // in range.
    if (!is_valid_nonce(nonce)) return "";
    std::string msg = keys.signing_text;
    // The message is 21 + 12 = 33 characters. For example, perm[0] = 4 makes nonce[4] the first
    // appended character.
    for (int i = 0; i < kNonceLen; ++i) msg.push_back(nonce[keys.perm[i]]);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An MD5 digest is 16 bytes, giving 32 hex digits below. A failed digest returns "".
    if (!EVP_Digest(msg.data(), msg.size(), md, &len, EVP_md5(), nullptr)) return "";
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        // The 3-byte buffer holds two hex digits plus the terminating NUL.
        snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

}  // namespace zvweb
