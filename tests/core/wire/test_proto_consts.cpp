// Protocol constants: the compiled-in values, and the override document named by
// ZV_PROTOCOL_KEYS: a complete document replaces everything; a malformed or incomplete one
// is refused with a message naming the problem and leaves the constants in force unchanged.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "client/zv_sdwan_core.h"
#include "share/zv_msg.h"
#include "share/zv_proto_consts.h"
#include "wire_ref.h"

namespace {

// The JSON document of a constants record, in the shared file's shape.
cJSON *to_json(const zv_proto_consts_t &c) {
    // Each byte array is written as lower-case hex text with two digits per byte, so a 16-byte key
    // becomes 32 digits and the 256-byte S table becomes 512 digits.
    auto hex = [](const uint8_t *p, size_t n) { return wire_ref::to_hex(p, n); };
    cJSON *root = cJSON_CreateObject();
    cJSON *h = cJSON_AddObjectToObject(root, "hash32");
    // The 32-bit values are stored as cJSON numbers (doubles), which hold every unsigned 32-bit
    // integer exactly, so writing them out and reading them back keeps them unchanged.
    cJSON_AddNumberToObject(h, "C_add_and_multiply", c.hash_c);
    cJSON_AddNumberToObject(h, "D_divisor", c.hash_d);
    cJSON_AddNumberToObject(h, "N_multiplier", c.hash_n);
    cJSON *t = cJSON_AddObjectToObject(root, "table_cipher");
    cJSON_AddNumberToObject(t, "M_multiplier", c.tc_m);
    cJSON_AddNumberToObject(t, "D_divisor", c.tc_d);
    cJSON_AddStringToObject(t, "S_table_hex", hex(c.tc_sbox, 256).c_str());
    cJSON *k = cJSON_AddObjectToObject(root, "table_cipher_keys_hex");
    // Key i is written under names[i], so this list must follow the index order of tc_keys, and
    // ZV_TC_COUNT must not exceed its seven entries.
    const char *names[] = {"saas_control", "saas_data", "data", "control", "peer", "center", "report"};
    for (int i = 0; i < ZV_TC_COUNT; i++) cJSON_AddStringToObject(k, names[i], hex(c.tc_keys[i], 16).c_str());
    cJSON *ch = cJSON_AddObjectToObject(root, "chacha20");
    cJSON_AddStringToObject(ch, "key_hex", hex(c.chacha_key, 32).c_str());
    cJSON_AddStringToObject(ch, "nonce_hex", hex(c.chacha_nonce, 8).c_str());
    cJSON_AddStringToObject(cJSON_AddObjectToObject(root, "rc4"), "key_hex", hex(c.rc4_key, 256).c_str());
    cJSON *s = cJSON_AddObjectToObject(root, "sm4_cbc");
    cJSON_AddStringToObject(s, "key_hex", hex(c.sm4_key, 16).c_str());
    cJSON_AddStringToObject(s, "iv_hex", hex(c.sm4_iv, 16).c_str());
    cJSON *w = cJSON_AddObjectToObject(root, "web_api_signing");
    cJSON_AddStringToObject(w, "signing_text", c.sign_text);
    // The permutation is copied into a plain int array because that is the element type
    // cJSON_CreateIntArray takes.
    int perm[12];
    for (int i = 0; i < 12; i++) perm[i] = c.nonce_perm[i];
    cJSON_AddItemToObject(w, "nonce_permutation", cJSON_CreateIntArray(perm, 12));
    cJSON_AddStringToObject(w, "permutation_meaning", "rearranged[i] = nonce[nonce_permutation[i]]");
    // The caller owns the returned tree and must free it with cJSON_Delete, as doc_with does.
    return root;
}

std::string print(cJSON *doc) {
    // cJSON_Print returns heap text, which is copied into the string and then freed here.
    char *p = cJSON_Print(doc);
    std::string s(p);
    free(p);
    return s;
}

class ProtoConstsTest : public ::testing::Test {
public:
    void SetUp() override {
        // Resetting first means every test starts from the compiled-in values, whatever an earlier
        // test loaded.
        zv_proto_reset();
        char tmpl[] = "/tmp/zv_keys_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Only the unique name is kept; the descriptor is closed because write reopens the file by
        // path each time.
        close(fd);
        path = tmpl;
    }
    void TearDown() override {
        // Clearing the variable matters because setup code reads it; leaving it set would let
        // later tests pick up this file.
        unlink(path.c_str());
        unsetenv("ZV_PROTOCOL_KEYS");
        zv_proto_reset();
    }
    void write(const std::string &text) {
        // Opening with "wb" truncates the file, so each bad case fully replaces the previous
        // document. A failed ASSERT here returns only from this helper.
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // The defaults as a document, changed by edit.
    std::string doc_with(const std::function<void(cJSON *)> &edit) {
        // The document is built from the constants currently in force. Because SetUp resets them,
        // it starts from the defaults unless a test has loaded something first.
        cJSON *d = to_json(*zv_proto());
        edit(d);
        std::string s = print(d);
        cJSON_Delete(d);
        return s;
    }
    std::string path;
};

TEST_F(ProtoConstsTest, DefaultsAreTheSharedValues) {
    const zv_proto_consts_t *c = zv_proto();
    EXPECT_EQ(c->hash_c, 4085331629u);
    EXPECT_EQ(c->hash_d, 33u);
    EXPECT_EQ(c->hash_n, 2795344413u);
    EXPECT_EQ(c->tc_m, 1970664697u);
    EXPECT_EQ(c->tc_d, 47u);
    // Only the first and last bytes of each large table are checked, which is enough to catch a
    // table that is swapped or shifted.
    EXPECT_EQ(wire_ref::to_hex(c->tc_sbox, 8), "9aba0320e0e9e245");
    EXPECT_EQ(wire_ref::to_hex(c->tc_sbox + 253, 3), "e1d1ee");
    // The two saas keys are expected to hold identical bytes.
    EXPECT_EQ(memcmp(c->tc_keys[ZV_TC_SAAS_CONTROL], c->tc_keys[ZV_TC_SAAS_DATA], 16), 0);
    EXPECT_EQ(wire_ref::to_hex(c->tc_keys[ZV_TC_REPORT], 16), "c0d4971b70ebd58e25e083fcd8639d49");
    EXPECT_EQ(wire_ref::to_hex(c->chacha_nonce, 8), "f808dab620ac6b2c");
    EXPECT_EQ(wire_ref::to_hex(c->rc4_key + 252, 4), "598283b6");
    EXPECT_EQ(wire_ref::to_hex(c->sm4_iv, 16), "2bb62ffaaffd2ac0773ddde9344e8f4a");
    EXPECT_STREQ(c->sign_text, "MVCSCJxl28RBTz1EJKldD");
    EXPECT_EQ(c->nonce_perm[0], 4);
    EXPECT_EQ(c->nonce_perm[11], 11);
    // Every byte of the S table is used once (it is a permutation).
    bool seen[256] = {};
    for (int i = 0; i < 256; i++) seen[c->tc_sbox[i]] = true;
    for (int i = 0; i < 256; i++) EXPECT_TRUE(seen[i]) << i;
}

TEST_F(ProtoConstsTest, CompleteDocumentReplacesEverything) {
    write(doc_with([](cJSON *d) {
        cJSON_SetNumberValue(cJSON_GetObjectItem(cJSON_GetObjectItem(d, "hash32"), "D_divisor"), 35);
        cJSON_SetValuestring(cJSON_GetObjectItem(cJSON_GetObjectItem(d, "table_cipher_keys_hex"), "peer"),
                             "00112233445566778899AABBCCDDEEFF");
        cJSON_SetValuestring(cJSON_GetObjectItem(cJSON_GetObjectItem(d, "web_api_signing"), "signing_text"),
                             "abcdefghijklmnopqrstu");
    }));
    char err[256] = "";
    ASSERT_EQ(zv_proto_load_file(path.c_str(), err, sizeof err), 0) << err;
    EXPECT_EQ(zv_proto()->hash_d, 35u);
    EXPECT_EQ(wire_ref::to_hex(zv_proto()->tc_keys[ZV_TC_PEER], 16), "00112233445566778899aabbccddeeff");
    EXPECT_STREQ(zv_proto()->sign_text, "abcdefghijklmnopqrstu");
    // The document also carried the default for this field, so the value matches even though a
    // complete document replaced every field.
    EXPECT_EQ(zv_proto()->hash_c, 4085331629u);  // unchanged fields keep their values

    // The environment variable names the same kind of document.
    zv_proto_reset();
    setenv("ZV_PROTOCOL_KEYS", path.c_str(), 1);
    ASSERT_EQ(zv_proto_load_env(err, sizeof err), 0) << err;
    EXPECT_EQ(zv_proto()->hash_d, 35u);
    unsetenv("ZV_PROTOCOL_KEYS");
    zv_proto_reset();
    // With the variable unset, loading succeeds and changes nothing. hash_d reads 33 here only
    // because of the reset just before.
    EXPECT_EQ(zv_proto_load_env(err, sizeof err), 0);  // nothing named: defaults stay
    EXPECT_EQ(zv_proto()->hash_d, 33u);
}

// doc takes the fixture because doc_with is a member function. message only needs to appear
// somewhere in the error text.
struct BadCase {
    const char *name;
    std::function<std::string(ProtoConstsTest *)> doc;
    const char *message;  // expected part of the error text
};

TEST_F(ProtoConstsTest, BadDocumentsAreRefusedAndChangeNothing) {
    // The case lambdas capture this helper by reference; that is valid because the cases are used
    // only inside this test.
    auto section = [](cJSON *d, const char *s) { return cJSON_GetObjectItem(d, s); };
    const BadCase cases[] = {
        {"malformed JSON",
         [](ProtoConstsTest *) { return std::string("{\"hash32\": {\"C_add_and_multiply\": 1,"); },
         "malformed JSON"},
        {"not an object", [](ProtoConstsTest *) { return std::string("[1, 2]"); }, "not a JSON object"},
        {"empty file", [](ProtoConstsTest *) { return std::string(); }, "malformed JSON"},
        {"missing section",
         [](ProtoConstsTest *t) {
             return t->doc_with([](cJSON *d) { cJSON_DeleteItemFromObject(d, "rc4"); });
         },
         "missing object `rc4`"},
        {"missing key",
         [&](ProtoConstsTest *t) {
             return t->doc_with([&](cJSON *d) {
                 cJSON_DeleteItemFromObject(section(d, "table_cipher_keys_hex"), "report");
             });
         },
         "missing text `table_cipher_keys_hex.report`"},
        {"missing number",
         [&](ProtoConstsTest *t) {
             return t->doc_with(
                 [&](cJSON *d) { cJSON_DeleteItemFromObject(section(d, "hash32"), "N_multiplier"); });
         },
         "missing number `hash32.N_multiplier`"},
        {"short hex",
         [&](ProtoConstsTest *t) {
             return t->doc_with([&](cJSON *d) {
                 cJSON_SetValuestring(cJSON_GetObjectItem(section(d, "sm4_cbc"), "iv_hex"), "00ff");
             });
         },
         "`sm4_cbc.iv_hex` has 4 hex digits, expected 32"},
        {"long hex",
         [&](ProtoConstsTest *t) {
             return t->doc_with([&](cJSON *d) {
                 cJSON_SetValuestring(cJSON_GetObjectItem(section(d, "chacha20"), "nonce_hex"),
                                      "f808dab620ac6b2c00");
             });
         },
         "`chacha20.nonce_hex` has 18 hex digits, expected 16"},
        {"non-hex digit",
         [&](ProtoConstsTest *t) {
             return t->doc_with([&](cJSON *d) {
                 cJSON_SetValuestring(cJSON_GetObjectItem(section(d, "table_cipher_keys_hex"), "data"),
                                      "9deb9ae598de0b3421fc7115b5e4be0g");
             });
         },
         "non-hex digit at position 31"},
        {"zero divisor",
         [&](ProtoConstsTest *t) {
             return t->doc_with([&](cJSON *d) {
                 cJSON_SetNumberValue(cJSON_GetObjectItem(section(d, "table_cipher"), "D_divisor"), 0);
             });
         },
         "`table_cipher.D_divisor` must not be 0"},
        {"number out of range",
         [&](ProtoConstsTest *t) {
             return t->doc_with([&](cJSON *d) {
                 // 4294967296 is 2^32, one more than the largest unsigned 32-bit value.
                 cJSON_SetNumberValue(cJSON_GetObjectItem(section(d, "hash32"), "C_add_and_multiply"),
                                      4294967296.0);
             });
         },
         "not an unsigned 32-bit integer"},
        {"number as text",
         [&](ProtoConstsTest *t) {
             return t->doc_with([&](cJSON *d) {
                 // A quoted "33" is not accepted as a number; it is reported as a missing number,
                 // not as a separate type error.
                 cJSON_ReplaceItemInObject(section(d, "hash32"), "D_divisor", cJSON_CreateString("33"));
             });
         },
         "missing number `hash32.D_divisor`"},
        {"signing text length",
         [&](ProtoConstsTest *t) {
             return t->doc_with([&](cJSON *d) {
                 // The signing text must have exactly 21 characters; "short" has 5.
                 cJSON_SetValuestring(cJSON_GetObjectItem(section(d, "web_api_signing"), "signing_text"),
                                      "short");
             });
         },
         "has 5 characters, expected 21"},
        {"permutation repeats a position",
         [&](ProtoConstsTest *t) {
             return t->doc_with([&](cJSON *d) {
                 // 10 appears twice and 11 never appears. The error names entry 11, the position
                 // of the second 10.
                 int p[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10};
                 cJSON_ReplaceItemInObject(section(d, "web_api_signing"), "nonce_permutation",
                                           cJSON_CreateIntArray(p, 12));
             });
         },
         "not a permutation of 0..11 (entry 11)"},
        {"permutation too short",
         [&](ProtoConstsTest *t) {
             return t->doc_with([&](cJSON *d) {
                 int p[3] = {0, 1, 2};
                 cJSON_ReplaceItemInObject(section(d, "web_api_signing"), "nonce_permutation",
                                           cJSON_CreateIntArray(p, 3));
             });
         },
         "must be an array of 12 numbers"},
    };
    // The whole record is snapshotted as raw bytes, so a byte comparison after each refused load
    // shows that no field was partly applied.
    zv_proto_consts_t before;
    memcpy(&before, zv_proto(), sizeof before);
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes to the same path, which lets the error be checked for the file name.
        write(c.doc(this));
        char err[256] = "";
        EXPECT_EQ(zv_proto_load_file(path.c_str(), err, sizeof err), -1);
        EXPECT_NE(strstr(err, c.message), nullptr) << "error text: " << err;
        // Each refusal must name the file as well as the problem.
        EXPECT_NE(strstr(err, path.c_str()), nullptr) << "the file is named: " << err;
        EXPECT_EQ(memcmp(&before, zv_proto(), sizeof before), 0) << "constants changed";
    }
    char err[256] = "";
    // A path that cannot be opened is also refused with -1, and the message names that path.
    EXPECT_EQ(zv_proto_load_file("/nonexistent/keys.json", err, sizeof err), -1);
    EXPECT_NE(strstr(err, "cannot open `/nonexistent/keys.json`"), nullptr) << err;
}

// Setup loads the override before keying, so the cipher contexts use the replaced keys.
TEST_F(ProtoConstsTest, SetupKeysContextsFromTheOverride) {
    write(doc_with([](cJSON *d) {
        // Setting the control key to the bytes 1 through 16 makes its table easy to compute
        // independently with the same key.
        cJSON_SetValuestring(cJSON_GetObjectItem(cJSON_GetObjectItem(d, "table_cipher_keys_hex"), "control"),
                             "0102030405060708090a0b0c0d0e0f10");
    }));
    setenv("ZV_PROTOCOL_KEYS", path.c_str(), 1);
    // The expected behaviour is that setup reads ZV_PROTOCOL_KEYS before building the cipher
    // contexts.
    zvsd_msg_setup();
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The reference table is computed by wire_ref from the same 16 bytes and compared with the
    // live control context's table.
    const wire_ref::table want = wire_ref::key_table(key, 16);
    EXPECT_TRUE(std::equal(want.t.begin(), want.t.end(), zvsd_core.wire.tc[ZV_TC_CONTROL].table));
    unsetenv("ZV_PROTOCOL_KEYS");
    zv_proto_reset();
    // After the override is cleared and the constants reset, the contexts are keyed again so the
    // shared zvsd_core does not keep the test key for later tests.
    zvsd_msg_keys_setup();
}

// A malformed override stops the program at start rather than running with keys no peer shares.
TEST_F(ProtoConstsTest, SetupEndsTheProcessOnABadOverride) {
    write("{ not json");
    setenv("ZV_PROTOCOL_KEYS", path.c_str(), 1);
    // EXPECT_EXIT runs setup in a child process, so the exit ends only the child. It must exit
    // with code 1, and any output is accepted.
    EXPECT_EXIT(zvsd_msg_setup(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
