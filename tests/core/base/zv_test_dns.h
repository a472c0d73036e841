// Builds DNS replies for the codec and resolver tests.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace zvtest {

// A resource record for reply(); the default type and class of 1 give an A record in class IN, and
// a_record fills data with the four address bytes.
struct Rr {
    uint16_t type = 1, klass = 1;
    std::vector<uint8_t> data;
    // When false, the full encoded question name is repeated instead.
    bool pointer_name = true;  // owner name as a compression pointer to the question
};

inline Rr a_record(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    Rr r;
    r.data = {a, b, c, d};
    return r;
}

// Writes each dot-separated piece as a length byte followed by its characters, then a zero byte:
// "a.bc" gives 1 'a' 2 'b' 'c' 0. The loop runs while start <= size, so an empty name gives two
// zero bytes and a trailing dot adds an empty label.
inline std::vector<uint8_t> encode_name(const std::string &name) {
    std::vector<uint8_t> out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back((uint8_t)(dot - start));
        out.insert(out.end(), name.begin() + (long)start, name.begin() + (long)dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// A reply with the given identifier, question name and answers.
inline std::vector<uint8_t> reply(uint16_t id, const std::string &qname, const std::vector<Rr> &answers,
                                  int ancount_override = -1) {
    // Builds a 12-byte header: the identifier big-endian, the flag bytes, a question count of 1
    // and zero for the other counts; the answer count is filled in just below.
    std::vector<uint8_t> m = {(uint8_t)(id >> 8), (uint8_t)id, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
    // When ancount_override is not negative, the caller can claim an answer count that differs
    // from the number of records appended.
    unsigned an = ancount_override >= 0 ? (unsigned)ancount_override : (unsigned)answers.size();
    m[6] = (uint8_t)(an >> 8);
    m[7] = (uint8_t)an;
    auto q = encode_name(qname);
    m.insert(m.end(), q.begin(), q.end());
    // The question type and class, both 1.
    m.insert(m.end(), {0, 1, 0, 1});
    for (auto &r : answers) {
        if (r.pointer_name) {
            // Points at offset 12, where the question name starts right after the header.
            m.insert(m.end(), {0xc0, 0x0c});
        } else {
            m.insert(m.end(), q.begin(), q.end());
        }
        // Type, class, four fixed TTL bytes and the big-endian length of the data.
        m.insert(m.end(), {(uint8_t)(r.type >> 8), (uint8_t)r.type, (uint8_t)(r.klass >> 8), (uint8_t)r.klass,
                           0, 0, 0x0e, 0x10, (uint8_t)(r.data.size() >> 8), (uint8_t)r.data.size()});
        m.insert(m.end(), r.data.begin(), r.data.end());
    }
    return m;
}

}  // namespace zvtest
