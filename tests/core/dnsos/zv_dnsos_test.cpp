// The resolver-file parser: a table of texts and the IPv4 servers they yield.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/linux/zv_dns_upstream_linux.h"

namespace {

struct Case {
    const char *what;
    std::string text;
    std::vector<const char *> want;
};

std::string lines(std::initializer_list<const char *> l) {
    std::string s;
    for (const char *x : l) s += std::string(x) + "\n";
    return s;
}

// Runs zv_resolv_parse_servers over the text and turns each returned address back into dotted text
// with inet_ntop. max defaults to 8, which is above the three-server limit the table checks, so
// any cap seen in the table comes from the parser and not from max.
std::vector<std::string> parse(const std::string &text, int max = 8) {
    // An exact-size copy: nothing after the text that a parser could lean on.
    std::vector<char> buf(text.begin(), text.end());
    // The vector has max + 1 slots, all set to a sentinel. The slot at index max must still hold
    // the sentinel after the call, so any write past max shows up. With max 8, out[0..7] are
    // usable and out[8] is the guard.
    std::vector<uint32_t> out(static_cast<size_t>(max) + 1, 0xdeadbeef);
    int n = zv_resolv_parse_servers(buf.data(), buf.size(), out.data(), max);
    // The count must lie in 0..max before the loop below uses it to index out; a negative or
    // larger count fails here.
    EXPECT_GE(n, 0);
    EXPECT_LE(n, max);
    EXPECT_EQ(out[static_cast<size_t>(max)], 0xdeadbeefu) << "wrote past max";
    std::vector<std::string> r;
    for (int i = 0; i < n; i++) {
        char a[INET_ADDRSTRLEN];
        // The parser's values go straight to inet_ntop as an AF_INET address, so they must be in
        // network byte order. LengthAndMaxAreHonoured checks the same thing against inet_addr.
        inet_ntop(AF_INET, &out[static_cast<size_t>(i)], a, sizeof a);
        r.push_back(a);
    }
    return r;
}

TEST(ResolvParse, Table) {
    // A 100000-character line with no keyword. The over-long lines case uses it to show that a
    // line far longer than any address is skipped whole and the next line is still read.
    const std::string long_line(100000, 'a');
    const Case cases[] = {
        {"plain", lines({"nameserver 10.0.0.1", "nameserver 10.0.0.2"}), {"10.0.0.1", "10.0.0.2"}},
        {"tab after keyword, blanks after address", "nameserver\t\t10.0.0.1  \t\n", {"10.0.0.1"}},
        {"comment lines and trailing comments",
         lines({"# nameserver 1.1.1.1", "; nameserver 2.2.2.2", "nameserver 10.0.0.3 # primary",
                "nameserver 10.0.0.4;secondary", "nameserver 10.0.0.5#x"}),
         {"10.0.0.3", "10.0.0.4", "10.0.0.5"}},
        {"IPv6 entries skipped",
         lines({"nameserver 2001:db8::1", "nameserver 10.0.0.1", "nameserver fe80::1%eth0"}),
         {"10.0.0.1"}},
        {"IPv6 entries use up the three the resolver takes",
         lines(
             {"nameserver 2001:db8::1", "nameserver fe80::1%eth0", "nameserver ::1", "nameserver 10.0.0.1"}),
         {}},
        {"loopback skipped (any 127/8), counted",
         lines({"nameserver 127.0.0.53", "nameserver 127.255.0.1", "nameserver 10.0.0.1",
                "nameserver 10.0.0.2"}),
         {"10.0.0.1"}},
        {"128.0.0.1 is not loopback", lines({"nameserver 128.0.0.1"}), {"128.0.0.1"}},
        {"other keywords ignored",
         lines({"search example.com corp.example", "domain example.com", "options edns0 trust-ad ndots:2",
                "sortlist 10.0.0.0/255.0.0.0", "nameserver 10.0.0.1"}),
         {"10.0.0.1"}},
        {"no trailing newline",
         "search x\nnameserver 10.0.0.1\nnameserver 10.0.0.2",
         {"10.0.0.1", "10.0.0.2"}},
        {"CRLF line ends", "nameserver 10.0.0.1\r\nnameserver 10.0.0.2\r\n", {"10.0.0.1", "10.0.0.2"}},
        {"more than three nameservers: the first three",
         lines({"nameserver 10.0.0.1", "nameserver 10.0.0.2", "nameserver 10.0.0.3", "nameserver 10.0.0.4",
                "nameserver 10.0.0.5"}),
         {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {"malformed entries do not count toward three",
         lines({"nameserver", "nameserver ", "nameserver 10.0.0", "nameserver 10.0.0.256",
                "nameserver 10.0.0.1x", "nameserver 10.0.0.7", "nameserver 10.0.0.8", "nameserver 10.0.0.9"}),
         {"10.0.0.7", "10.0.0.8", "10.0.0.9"}},
        {"keyword must start the line and stand alone",
         lines({" nameserver 1.1.1.1", "\tnameserver 2.2.2.2", "nameservers 3.3.3.3", "NAMESERVER 4.4.4.4",
                "nameserver:5.5.5.5", "xnameserver 6.6.6.6", "nameserver 10.0.0.1"}),
         {"10.0.0.1"}},
        {"garbage bytes",
         std::string("\x01\xff\xfe garbage\n\n\n;;;\n##\nnameserver \xc3\xa9.1.1.1\n") +
             "nameserver 10.0.0.1\n",
         {"10.0.0.1"}},
        {"over-long lines",
         "nameserver " + std::string(5000, 'x') + "\nnameserver " + std::string(5000, ' ') + "10.0.0.1\n" +
             long_line + "\nnameserver 10.0.0.2" + std::string(200, '0') + "\nnameserver 10.0.0.3",
         {"10.0.0.1", "10.0.0.3"}},
        {"line with a NUL byte ignored",
         std::string("nameserver 10.0.0.1\0junk\n", 25) + "nameserver 10.0.0.2\n",
         {"10.0.0.2"}},
        {"empty", "", {}},
        {"only newlines and CRs", "\n\r\n\r\r\n", {}},
    };
    for (const Case &c : cases) {
        // Converts the expected addresses from const char * to std::string, so the vector
        // comparison checks text rather than pointer values.
        std::vector<std::string> want(c.want.begin(), c.want.end());
        // Each row runs on its own copy through parse. c.what is printed with any failure so the
        // row can be found.
        EXPECT_EQ(parse(c.text), want) << c.what;
    }
}

TEST(ResolvParse, LengthAndMaxAreHonoured) {
    // The length ends the text even where the buffer goes on.
    const char text[] = "nameserver 10.0.0.12\nnameserver 10.0.0.2\n";
    uint32_t out[4];
    ASSERT_EQ(zv_resolv_parse_servers(text, 19, out, 4), 1);
    // inet_addr gives network byte order, the same layout the parser writes into out.
    EXPECT_EQ(out[0], inet_addr("10.0.0.1"));
    // A zero length yields no servers, even though the buffer holds valid lines.
    EXPECT_EQ(zv_resolv_parse_servers(text, 0, out, 4), 0);
    // max limits what is written.
    EXPECT_EQ(parse(lines({"nameserver 10.0.0.1", "nameserver 10.0.0.2"}), 1),
              std::vector<std::string>{"10.0.0.1"});
    // With max 0 nothing may be stored, so the count is 0 even for a text with two valid servers.
    EXPECT_EQ(zv_resolv_parse_servers(text, sizeof text - 1, out, 0), 0);
    // A null text with a non-zero length gives 0 instead of being read.
    EXPECT_EQ(zv_resolv_parse_servers(nullptr, 10, out, 4), 0);
}

}  // namespace
