// Deliberately naive reference of the table cipher, written straight from its definition
// with wide arithmetic, for differential checks of the optimised code.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "share/zv_proto_consts.h"

namespace wire_ref {

// Key table of the reference: one byte per entry.
struct table {
    std::vector<uint8_t> t;
};

// Entry i is (key[i % keylen] + ((i + 1) * t mod 2^32) / tc_d) mod 256, where t = factor * tc_m *
// keylen mod 2^32. The 64-bit products are only reduced by the explicit mod, never truncated on
// the way.
inline table key_table(const uint8_t *key, uint32_t keylen, uint32_t size = 1024, uint32_t factor = 16) {
    const zv_proto_consts_t *pc = zv_proto();
    uint64_t t = (uint64_t{factor} * pc->tc_m * keylen) % 4294967296ull;
    table out;
    for (uint64_t i = 0; i < size; i++) {
        uint64_t step = ((i + 1) * t) % 4294967296ull;
        out.t.push_back(static_cast<uint8_t>((key[i % keylen] + step / pc->tc_d) % 256));
    }
    return out;
}

// Byte i's value is x = (seed + n * table[i mod size]) mod 256, so only seed mod 256 and n mod 256
// matter. For example, n = 100 and n = 356 give the same x.
inline unsigned x_of(const table &k, unsigned seed, size_t n, size_t i) {
    return (seed + n * k.t[i % k.t.size()]) % 256;
}

// Each byte is rotated right by r = (x + S[x]) mod 8 and then x is added mod 256. With r = 0, in
// << 8 is masked away and the byte passes through the rotation unchanged. v is taken by value, so
// the caller's vector is not touched.
inline std::vector<uint8_t> encrypt(const table &k, unsigned seed, std::vector<uint8_t> v) {
    const uint8_t *S = zv_proto()->tc_sbox;
    for (size_t i = 0; i < v.size(); i++) {
        unsigned x = x_of(k, seed, v.size(), i);
        unsigned r = (x + S[x]) % 8;
        unsigned in = v[i];
        unsigned rot = ((in >> r) | (in << (8 - r))) & 0xff;
        v[i] = static_cast<uint8_t>((x + rot) % 256);
    }
    return v;
}

// Undoes encrypt byte by byte: it subtracts the same x, then rotates left by the same r.
inline std::vector<uint8_t> decrypt(const table &k, unsigned seed, std::vector<uint8_t> v) {
    const uint8_t *S = zv_proto()->tc_sbox;
    for (size_t i = 0; i < v.size(); i++) {
        unsigned x = x_of(k, seed, v.size(), i);
        unsigned r = (x + S[x]) % 8;
        // Adding 256 keeps the unsigned subtraction from wrapping below zero.
        unsigned d = (v[i] + 256 - x) % 256;
        v[i] = static_cast<uint8_t>(((d << r) | (d >> (8 - r))) & 0xff);
    }
    return v;
}

// Drops spaces, colons and newlines, then reads digit pairs. An odd final digit is ignored,
// because a pair needs i + 1 < size.
inline std::vector<uint8_t> from_hex(const std::string &h) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : h)
        if (c != ' ' && c != ':' && c != '\n') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Two lowercase digits per byte, high nibble first, so 0x3a becomes "3a".
inline std::string to_hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

}  // namespace wire_ref
