// Adapter lookups of the desktop client (main adapter, interface state and address, the choice of the
// virtual adapter) and the adapter window, driven by object names with a scripted device source.
#include "CAdapterDialog.h"
#include "ui_MessageBoxDialog.h"
#include "ui_adapter_dlg.h"
#include "zv_adapters.h"
#include "zv_dialogs.h"
#include "zv_engine_client.h"
#include "zv_logs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <vector>

namespace {

// inet_addr gives the address in network byte order, so results compare directly with the raw
// four-byte words the parser reads from RTA_DST and with interface addresses.
uint32_t Ip(const char *text) {
    return inet_addr(text);
}

// ---- netlink messages built by hand --------------------------------------------------------------
struct Attr {
    // The type is the rtattr type; RouteBody copies the payload bytes unchanged after a four-byte
    // attribute header.
    uint16_t type;
    std::vector<uint8_t> payload;
};
// Copies the value in host byte order into a four-byte payload, as RTA_OIF, RTA_PRIORITY and
// RTA_TABLE carry it; for RTA_DST the caller passes an Ip() value that is already in network
// order.
Attr U32Attr(uint16_t type, uint32_t v) {
    Attr a{type, std::vector<uint8_t>(4)};
    memcpy(a.payload.data(), &v, 4);
    return a;
}

// Copies the in-memory bytes, so struct headers land in the buffer with their native layout, as
// the kernel would send them.
void Append(std::vector<uint8_t> *buf, const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    buf->insert(buf->end(), b, b + n);
}
// Zero-fills up to the next multiple of four, the netlink alignment; a 22-byte buffer gets two
// zeros and becomes 24.
void Pad(std::vector<uint8_t> *buf) {
    while (buf->size() % 4) buf->push_back(0);
}

// One netlink message with a body; the length field is patched in at the end.
void Message(std::vector<uint8_t> *buf, uint16_t type, uint32_t seq, uint32_t pid,
             const std::vector<uint8_t> &body) {
    // nlmsg_len counts the 16-byte header plus the unpadded body, and the padding follows it; a
    // 4-byte body gives length 20, a 6-byte body gives 22 but grows the buffer by 24. Flags stay
    // zero.
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    h.nlmsg_pid = pid;
    Append(buf, &h, sizeof h);
    Append(buf, body.data(), body.size());
    Pad(buf);
}

// Lays out an rtmsg, then each attribute with rta_len = RTA_LENGTH(payload), the header plus the
// unpadded payload; a four-byte attribute gets length 8, a two-byte one gets 6 and is padded to 8
// in the buffer.
std::vector<uint8_t> RouteBody(uint8_t family, uint8_t table, uint8_t type, uint8_t dst_len,
                               const std::vector<Attr> &attrs) {
    std::vector<uint8_t> b;
    rtmsg rt{};
    rt.rtm_family = family;
    rt.rtm_table = table;
    rt.rtm_type = type;
    rt.rtm_dst_len = dst_len;
    Append(&b, &rt, sizeof rt);
    Pad(&b);
    for (const Attr &a : attrs) {
        rtattr h{};
        h.rta_len = static_cast<uint16_t>(RTA_LENGTH(a.payload.size()));
        h.rta_type = a.type;
        Append(&b, &h, sizeof h);
        Append(&b, a.payload.data(), a.payload.size());
        Pad(&b);
    }
    return b;
}

// An IPv4 main-table unicast route with prefix length 0 and no RTA_DST, so the parser is expected
// to report destination 0, length 0, with the given interface and metric.
std::vector<uint8_t> DefaultRoute(int oif, uint32_t metric) {
    return RouteBody(AF_INET, RT_TABLE_MAIN, RTN_UNICAST, 0,
                     {U32Attr(RTA_OIF, static_cast<uint32_t>(oif)), U32Attr(RTA_PRIORITY, metric)});
}

// ---- fake sysfs ------------------------------------------------------------------------------------
void WriteFile(const QString &path, const QByteArray &data) {
    // Truncate makes a second write replace the file; on failure the path is printed.
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    f.write(data);
}

// ---- scripted device source for the window and the choice -------------------------------------------
ZvecTunAdapter Tun(const char *name, int ifindex, bool up, bool persistent, bool in_use, int state) {
    // Only the fields the tests vary are set; the window turns oper_state into status text, and
    // the choice looks at up and in_use.
    ZvecTunAdapter t;
    t.name = name;
    t.ifindex = ifindex;
    t.up = up;
    t.persistent = persistent;
    t.in_use = in_use;
    t.oper_state = state;
    return t;
}

// The lambdas returned below capture this object, so it must outlive the dialog or call that holds
// them; every test declares it first. Tests change its fields between clicks and the next call
// sees the change.
struct FakeService {
    bool reachable = true;
    ZvecAdapters adapters;
    std::string refuse;  // non-empty: deleting fails with this text
    std::vector<std::string> deleted;
    // Counts every List call, including those that fail, so a test can check that one click lists
    // exactly once.
    int lists = 0;

    // When unreachable it sets err and returns false without touching out; otherwise it copies the
    // current adapters at call time.
    CAdapterDialog::ListFn List() {
        return [this](ZvecAdapters *out, std::string *err) {
            ++lists;
            if (!reachable) {
                *err = "service unreachable";
                return false;
            }
            *out = adapters;
            return true;
        };
    }
    // The name is recorded before refuse is checked, so refused attempts also appear in deleted.
    CAdapterDialog::DeleteFn Delete() {
        return [this](const std::string &name, std::string *err) {
            deleted.push_back(name);
            if (!refuse.empty()) {
                *err = refuse;
                return false;
            }
            // Removes every device with that name; an unknown name leaves the list as it is and
            // still reports success.
            std::erase_if(adapters.tun, [&](const ZvecTunAdapter &t) { return t.name == name; });
            return true;
        };
    }
};

// Reads text and caption of the next message box, then closes it with okbtn.
struct MessageCatcher {
    // Filled by the queued lambda; seen tells whether a box was caught at all.
    QString text, caption;
    bool seen = false;
    // Must be called before the click that opens the box: the click blocks in the modal box's
    // event loop, the zero-delay timer fires inside it, reads both labels and clicks okbtn so the
    // click returns.
    void Arm() {
        QTimer::singleShot(0, [this] {
            QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
            auto *box = qobject_cast<CMessageDialog *>(QApplication::activeModalWidget());
            QVERIFY(box);
            seen = true;
            text = box->Form()->text->text();
            caption = box->Form()->caption->text();
            box->Form()->okbtn->click();
        });
    }
};

// Texts of one column over the top-level rows in order; an empty tree gives an empty list.
QStringList Column(QTreeWidget *list, int col) {
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(col);
    return out;
}

}  // namespace

// QtTest runs each private slot as a test case in declaration order.
class TestAdapters : public QObject {
    Q_OBJECT

private slots:
    // ---- main adapter ----------------------------------------------------------------------------
    void mainAdapterChoice() {
        const uint32_t any = 0, net10 = Ip("10.0.0.0");
        const struct {
            const char *name;
            std::vector<ZvRouteRow> rows;
            int exclude;
            int want;
        } cases[] = {
            {"no routes", {}, 0, 0},
            {"one default route", {{any, 0, 3, 100}}, 0, 3},
            {"lowest metric wins", {{any, 0, 2, 100}, {any, 0, 3, 50}, {any, 0, 4, 70}}, 0, 3},
            {"lowest metric first in table", {{any, 0, 3, 50}, {any, 0, 2, 100}}, 0, 3},
            {"tie: the later route wins", {{any, 0, 2, 100}, {any, 0, 3, 100}}, 0, 3},
            {"tie without metrics: the later route wins", {{any, 0, 2, 0}, {any, 0, 5, 0}}, 0, 5},
            {"metric 1000 still chosen", {{any, 0, 2, 1000}}, 0, 2},
            {"metric above 1000 never chosen", {{any, 0, 2, 1001}}, 0, 0},
            {"metric above 1000 does not displace", {{any, 0, 2, 600}, {any, 0, 3, 4000}}, 0, 2},
            {"huge metric", {{any, 0, 2, 0xFFFFFFFFu}}, 0, 0},
            {"excluded interface skipped", {{any, 0, 2, 10}, {any, 0, 3, 20}}, 2, 3},
            {"only the excluded interface", {{any, 0, 2, 10}}, 2, 0},
            {"not a default route", {{net10, 8, 2, 0}, {any, 0, 3, 500}}, 0, 3},
            {"0.0.0.0/1 is no default route", {{any, 1, 2, 0}}, 0, 0},
            {"route without interface", {{any, 0, 0, 0}, {any, 0, 4, 9}}, 0, 4},
        };
        // Example: "lowest metric wins" has metrics 100, 50, 70 on interfaces 2, 3, 4, so 3 is
        // expected; the case name is printed on a mismatch.
        for (const auto &c : cases) QVERIFY2(ZvPickMainAdapter(c.rows, c.exclude) == c.want, c.name);
    }

    void routeDumpParsing() {
        const uint32_t seq = 77, pid = 4242;
        using Buf = std::vector<uint8_t>;
        // NLMSG_DONE carries a four-byte body; it has the dump's seq and pid, so it ends this
        // dump.
        auto done_msg = [&](Buf *b) { Message(b, NLMSG_DONE, seq, pid, Buf(4, 0)); };

        // A whole dump: routes of other tables, families and types are left out, a foreign request's
        // message is skipped, the table attribute outranks the header's table.
        Buf good;
        // Of the messages below, the test expects only four to become rows, in order: this one,
        // the /24 route, the one whose RTA_TABLE names main, and the multipath route.
        Message(&good, RTM_NEWROUTE, seq, pid, DefaultRoute(2, 100));
        Message(&good, RTM_NEWROUTE, seq, pid,
                RouteBody(AF_INET, RT_TABLE_MAIN, RTN_UNICAST, 24,
                          {U32Attr(RTA_DST, Ip("192.0.2.0")), U32Attr(RTA_OIF, 3)}));
        // Local-table, local-type route: expected to be left out.
        Message(&good, RTM_NEWROUTE, seq, pid,
                RouteBody(AF_INET, RT_TABLE_LOCAL, RTN_LOCAL, 32,
                          {U32Attr(RTA_DST, Ip("127.0.0.1")), U32Attr(RTA_OIF, 1)}));
        // The header table is unspecified but RTA_TABLE says 1000, so the attribute places it
        // outside main.
        Message(&good, RTM_NEWROUTE, seq, pid,
                RouteBody(AF_INET, RT_TABLE_UNSPEC, RTN_UNICAST, 0,
                          {U32Attr(RTA_TABLE, 1000), U32Attr(RTA_OIF, 6)}));
        // The header says compat while RTA_TABLE says main; the attribute decides, so this becomes
        // rows[2] with interface 8.
        Message(&good, RTM_NEWROUTE, seq, pid,
                RouteBody(AF_INET, RT_TABLE_COMPAT, RTN_UNICAST, 0,
                          {U32Attr(RTA_TABLE, RT_TABLE_MAIN), U32Attr(RTA_OIF, 8)}));
        // An unreachable route with no attributes at all: left out by type.
        Message(&good, RTM_NEWROUTE, seq, pid, RouteBody(AF_INET, RT_TABLE_MAIN, RTN_UNREACHABLE, 0, {}));
        // A different sequence number belongs to another request; it is skipped without making the
        // parse fail.
        Message(&good, RTM_NEWROUTE, seq + 1, pid, DefaultRoute(9, 1));
        // Same for a different port id.
        Message(&good, RTM_NEWROUTE, seq, pid + 1, DefaultRoute(9, 1));
        {
            // No RTA_OIF here; the interface comes from the single next hop, whose length exactly
            // fills the attribute, giving interface 5 with metric 20.
            rtnexthop nh{};
            nh.rtnh_len = sizeof nh;
            nh.rtnh_ifindex = 5;
            Attr mp{RTA_MULTIPATH, Buf(sizeof nh)};
            memcpy(mp.payload.data(), &nh, sizeof nh);
            Message(&good, RTM_NEWROUTE, seq, pid,
                    RouteBody(AF_INET, RT_TABLE_MAIN, RTN_UNICAST, 0, {U32Attr(RTA_PRIORITY, 20), mp}));
        }
        // A copy without the end marker, for the open-dump check below.
        Buf before_done = good;
        done_msg(&good);
        Message(&good, RTM_NEWROUTE, seq, pid, DefaultRoute(11, 1));  // after the end: not read

        std::vector<ZvRouteRow> rows;
        bool done = false;
        std::string err;
        // err is printed only when parsing fails.
        QVERIFY2(ZvParseRouteDump(good.data(), good.size(), seq, pid, &rows, &done, &err), err.c_str());
        QVERIFY(done);
        QCOMPARE(rows.size(), size_t(4));
        QCOMPARE(rows[0].ifindex, 2);
        QCOMPARE(rows[0].metric, 100u);
        QCOMPARE(rows[0].dstLen, 0);
        QCOMPARE(rows[1].dst, Ip("192.0.2.0"));
        QCOMPARE(rows[1].dstLen, 24);
        QCOMPARE(rows[1].metric, 0u);  // no priority attribute
        QCOMPARE(rows[2].ifindex, 8);
        QCOMPARE(rows[3].ifindex, 5);
        QCOMPARE(rows[3].metric, 20u);

        // A piece without the end marker leaves the dump open.
        rows.clear();
        done = false;
        // The piece ends right after the multipath route: still a success with the same four rows,
        // but done stays false, so a caller has to read further.
        QVERIFY(ZvParseRouteDump(before_done.data(), before_done.size(), seq, pid, &rows, &done, &err));
        QVERIFY(!done);
        QCOMPARE(rows.size(), size_t(4));

        // Malformed pieces are refused with a reason and never read past their end.
        Buf one;
        // One valid default-route message of 44 bytes; the bad cases below are corrupted copies of
        // it.
        Message(&one, RTM_NEWROUTE, seq, pid, DefaultRoute(2, 100));
        // nlmsg_len is the first field of the header, so overwriting the first four bytes changes
        // only the claimed length.
        auto with_len = [&](uint32_t len) {
            Buf b = one;
            memcpy(b.data(), &len, 4);
            return b;
        };
        Buf attr_too_long = one;
        {
            // The first attribute claims more bytes than the message has.
            size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
            // The first attribute header starts at 16 + 12 = 28, after the header and the rtmsg;
            // 200 reaches far past the 44-byte message.
            uint16_t l = 200;
            memcpy(attr_too_long.data() + at, &l, 2);
        }
        Buf attr_too_short = one;
        {
            size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
            // Two is less than the four-byte rtattr header the length must include.
            uint16_t l = 2;
            memcpy(attr_too_short.data() + at, &l, 2);
        }
        // An interface attribute with two bytes where four are read.
        Buf short_oif;
        Message(&short_oif, RTM_NEWROUTE, seq, pid,
                RouteBody(AF_INET, RT_TABLE_MAIN, RTN_UNICAST, 0, {Attr{RTA_OIF, Buf(2, 1)}}));
        Buf short_body;
        // A four-byte body is shorter than the twelve-byte rtmsg.
        Message(&short_body, RTM_NEWROUTE, seq, pid, Buf(4, 0));
        Buf bad_nexthop;
        {
            rtnexthop nh{};
            // The hop claims 100 bytes inside an attribute whose payload is only eight.
            nh.rtnh_len = 100;
            Attr mp{RTA_MULTIPATH, Buf(sizeof nh)};
            memcpy(mp.payload.data(), &nh, sizeof nh);
            Message(&bad_nexthop, RTM_NEWROUTE, seq, pid,
                    RouteBody(AF_INET, RT_TABLE_MAIN, RTN_UNICAST, 0, {mp}));
        }
        Buf refused;
        {
            // An error message carrying a negative errno for this dump's seq and pid.
            nlmsgerr e{};
            e.error = -EPERM;
            Buf body(sizeof e);
            memcpy(body.data(), &e, sizeof e);
            Message(&refused, NLMSG_ERROR, seq, pid, body);
        }
        Buf short_error;
        // Two bytes cannot hold the error code.
        Message(&short_error, NLMSG_ERROR, seq, pid, Buf(2, 0));
        const struct {
            const char *name;
            Buf data;
        } bad[] = {
            {"header cut off", Buf(one.begin(), one.begin() + 10)},
            {"message length beyond the piece", with_len(static_cast<uint32_t>(one.size() + 4))},
            {"message length below a header", with_len(8)},
            {"message cut off", Buf(one.begin(), one.end() - 4)},
            {"attribute beyond the message", attr_too_long},
            {"attribute length below its header", attr_too_short},
            {"interface attribute too short", short_oif},
            {"route body too short", short_body},
            {"multipath hop beyond its attribute", bad_nexthop},
            {"kernel refused the dump", refused},
            {"error message too short", short_error},
        };
        // Each bad piece must fail, give a reason and leave done false; rows and err are reset so
        // nothing carries over between cases.
        for (const auto &c : bad) {
            rows.clear();
            done = false;
            err.clear();
            QVERIFY2(!ZvParseRouteDump(c.data.data(), c.data.size(), seq, pid, &rows, &done, &err), c.name);
            QVERIFY2(!err.empty(), c.name);
            QVERIFY2(!done, c.name);
        }
        // An empty piece holds no message and is accepted.
        QVERIFY(ZvParseRouteDump(nullptr, 0, seq, pid, &rows, &done, &err));
    }

    // The real route table: the netlink reader agrees with the kernel's text view of the main table.
    void realRouteTable() {
        std::vector<ZvRouteRow> rows;
        std::string err;
        // The netlink reader runs first; the test fails here if it cannot read.
        QVERIFY2(ZvReadIpv4Routes(&rows, &err), err.c_str());
        QFile proc(QStringLiteral("/proc/net/route"));
        if (!proc.open(QIODevice::ReadOnly)) QSKIP("no /proc/net/route");
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses in hex, host order of
        // the raw value (which equals the network-order word on this machine).
        QList<QPair<int, uint32_t>> proc_defaults, nl_defaults;
        int proc_routes = 0;
        // The first line holds column names.
        proc.readLine();
        while (!proc.atEnd()) {
            // simplified collapses tabs and runs of spaces, so split(' ') yields one entry per
            // column.
            QList<QByteArray> f = proc.readLine().simplified().split(' ');
            // Short lines are neither counted nor compared.
            if (f.size() < 8) continue;
            ++proc_routes;
            bool ok1 = false, ok2 = false;
            uint32_t dst = f[1].toUInt(&ok1, 16), mask = f[7].toUInt(&ok2, 16);
            QVERIFY(ok1 && ok2);
            // Destination and mask both zero mark a default route; its metric column is decimal
            // and the name is turned into an index, 0 if the interface is gone.
            if (dst == 0 && mask == 0)
                proc_defaults.append({int(if_nametoindex(f[0].constData())), f[6].toUInt()});
        }
        for (const ZvRouteRow &r : rows)
            if (r.dst == 0 && r.dstLen == 0) nl_defaults.append({r.ifindex, r.metric});
        // QList comparison is ordered, so the reader must report default routes in the kernel's
        // order with the same metrics.
        QCOMPARE(nl_defaults, proc_defaults);
        // /proc lists every route of the main table; the reader keeps its unicast ones.
        QVERIFY(int(rows.size()) <= proc_routes);
        // Every IPv4 prefix length has to lie within 0..32.
        for (const ZvRouteRow &r : rows) QVERIFY(r.dstLen >= 0 && r.dstLen <= 32);

        // The live choice must equal the pick over the rows just read; when there is one,
        // excluding it must give a different answer and its state must be known.
        int main = ZvMainAdapter(0);
        QCOMPARE(main, ZvPickMainAdapter(rows, 0));
        if (main > 0) {
            QVERIFY(ZvMainAdapter(main) != main);
            QVERIFY(ZvInterfaceState(main) >= 0);
        }
    }

    void loopbackLookups() {
        // if_nametoindex returns 0 for an unknown name.
        int lo = int(if_nametoindex("lo"));
        if (lo <= 0) QSKIP("no loopback interface");
        QCOMPARE(ZvInterfaceIpv4(lo), Ip("127.0.0.1"));
        QCOMPARE(ZvInterfaceState(lo), 5);  // "unknown", up and carrying
        // Index 0 and an index no interface has give address 0; the unknown index gives state -1.
        QCOMPARE(ZvInterfaceIpv4(0), 0u);
        QCOMPARE(ZvInterfaceIpv4(999999), 0u);
        QCOMPARE(ZvInterfaceState(999999), -1);
    }

    // ---- interface state --------------------------------------------------------------------------
    void interfaceStateMapping() {
        // Each case gets its own folder with an ifindex file and only the files it names, so
        // missing files are tested by leaving them out. Expected mapping: up 5, dormant 3, down
        // and lowerlayerdown 2, notpresent 0. An unknown state counts as 5 only with the IFF_UP
        // bit plus carrier "1" or the IFF_RUNNING bit (0x41), otherwise 2; testing, empty or
        // missing operstate give -1.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // name, ifindex, operstate (null: no file), flags (null: no file), carrier (null: no file), want
        const struct {
            const char *name;
            const char *operstate, *flags, *carrier;
            int want;
        } cases[] = {
            {"up", "up\n", "0x1003\n", "1\n", 5},
            {"dormant", "dormant\n", "0x1003\n", "1\n", 3},
            {"down", "down\n", "0x1002\n", nullptr, 2},
            {"lowerlayerdown", "lowerlayerdown\n", "0x1003\n", nullptr, 2},
            {"notpresent", "notpresent\n", "0x1002\n", nullptr, 0},
            {"unknown up with carrier", "unknown\n", "0x9\n", "1\n", 5},
            {"unknown up, running flag", "unknown\n", "0x41\n", nullptr, 5},
            {"unknown up without carrier", "unknown\n", "0x1003\n", "0\n", 2},
            {"unknown up, carrier unreadable", "unknown\n", "0x1003\n", nullptr, 2},
            {"unknown down with carrier", "unknown\n", "0x1002\n", "1\n", 2},
            {"unknown, flags unreadable", "unknown\n", nullptr, "1\n", 2},
            {"unknown, flags garbage", "unknown\n", "zz\n", "1\n", 2},
            {"testing: unknown", "testing\n", "0x1003\n", "1\n", -1},
            {"empty operstate", "", "0x1003\n", "1\n", -1},
            {"no operstate", nullptr, "0x1003\n", "1\n", -1},
        };
        // Indexes start at 11; the second loop restarts from 10 so each case is checked against
        // the index it was written with.
        int index = 10;
        for (const auto &c : cases) {
            ++index;
            QString d = dir.filePath(QStringLiteral("if%1").arg(index));
            QVERIFY(QDir().mkpath(d));
            // Every case gets an ifindex file, even those lacking operstate, flags or carrier.
            WriteFile(d + "/ifindex", QByteArray::number(index) + "\n");
            if (c.operstate) WriteFile(d + "/operstate", c.operstate);
            if (c.flags) WriteFile(d + "/flags", c.flags);
            if (c.carrier) WriteFile(d + "/carrier", c.carrier);
        }
        index = 10;
        for (const auto &c : cases) {
            ++index;
            QVERIFY2(ZvInterfaceStateIn(dir.path(), index) == c.want, c.name);
        }
        // A folder without ifindex, an index nobody has, no index at all, a missing folder.
        QVERIFY(QDir().mkpath(dir.filePath("noindex")));
        WriteFile(dir.filePath("noindex/operstate"), "up\n");
        // No folder has index 999, index 0 matches nothing, and a missing base folder yields -1 as
        // well.
        QCOMPARE(ZvInterfaceStateIn(dir.path(), 999), -1);
        QCOMPARE(ZvInterfaceStateIn(dir.path(), 0), -1);
        QCOMPARE(ZvInterfaceStateIn(dir.filePath("missing"), 11), -1);
    }

    // ---- adapter choice ---------------------------------------------------------------------------
    void chooseAdapters() {
        // Expected: an unreachable service or a missing tun driver fails; otherwise the first
        // device that is neither up nor in use is taken, and having none still succeeds with index
        // 0 and an empty name.
        const struct {
            const char *name;
            bool reachable, driver;
            std::vector<ZvecTunAdapter> tun;
            bool ok;
            int vif;
            const char *vif_name;
        } cases[] = {
            {"service unreachable", false, true, {Tun("zv0", 7, false, true, false, 2)}, false, 0, ""},
            {"no tun driver", true, false, {Tun("zv0", 7, false, true, false, 2)}, false, 0, ""},
            {"no devices: the engine creates one", true, true, {}, true, 0, ""},
            {"first free device",
             true,
             true,
             {Tun("busy", 5, true, false, true, 5), Tun("upfree", 6, true, true, false, 5),
              Tun("held", 9, false, true, true, 2), Tun("zv0", 7, false, true, false, 2),
              Tun("zv1", 8, false, true, false, 2)},
             true,
             7,
             "zv0"},
            {"all in use or up",
             true,
             true,
             {Tun("busy", 5, true, false, true, 5), Tun("upfree", 6, true, true, false, 5)},
             true,
             0,
             ""},
        };
        // The program log is opened in a temporary folder so that what the choices write can be
        // read back at the end.
        QTemporaryDir logs;
        QVERIFY(logs.isValid());
        QVERIFY(ZvProgramLog().Open(logs.path()));
        for (const auto &c : cases) {
            // A fresh service per case, so no change carries over; the list callback is used only
            // during the call.
            FakeService svc;
            svc.reachable = c.reachable;
            svc.adapters.tun_driver = c.driver;
            svc.adapters.tun = c.tun;
            ZvAdapterChoice got = ZvChooseAdapters(svc.List());
            QVERIFY2(got.ok == c.ok, c.name);
            QVERIFY2(got.vifIndex == c.vif, c.name);
            QVERIFY2(got.vifName == QString::fromUtf8(c.vif_name), c.name);
            // Failed choices are only checked for their empty result.
            if (!got.ok) continue;
            // The main adapter is picked while excluding the chosen virtual adapter; its address
            // is 0 when there is none.
            QVERIFY2(got.mainIndex == ZvMainAdapter(got.vifIndex), c.name);
            QVERIFY2(got.mainAddr == (got.mainIndex > 0 ? ZvInterfaceIpv4(got.mainIndex) : 0u), c.name);
        }
        // By default the engine service is asked: none listening means no choice.
        zvec_set_socket(QFile::encodeName(logs.filePath("no-service.sock")).constData());
        QVERIFY(!ZvChooseAdapters().ok);
        zvec_set_socket(nullptr);

        // The file name is taken before Close, and the text is read after it.
        QString name = ZvProgramLog().FileName();
        ZvProgramLog().Close();
        QFile f(name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray text = f.readAll();
        // The three successful cases all have virtual index 0, so each logs the main adapter found
        // with nothing excluded.
        QByteArray line = "the main adapter is " + QByteArray::number(ZvMainAdapter(0));
        QVERIFY2(text.contains(line), text.constData());
        QCOMPARE(text.count("the main adapter is"), 3);  // one per successful choice
    }

    // ---- adapter window ---------------------------------------------------------------------------
    void adapterWindowRows() {
        FakeService svc;
        svc.adapters.tun_driver = true;
        // Expected status texts for the states below in the same order; -1 and 6 both get the
        // last, shared text.
        const char *want_text[] = {"网线未接", "未连接", "断开", "识别中",
                                   "已连接",   "连接中", "未知", "未知"};
        // Example: row zv4 has state 4 and must show the fifth text.
        const int states[] = {0, 1, 2, 3, 4, 5, -1, 6};
        // Eight devices zv0..zv7 with indexes 10..17, all down, persistent and free, differing
        // only in state.
        for (int i = 0; i < 8; ++i)
            svc.adapters.tun.push_back(
                Tun(("zv" + std::to_string(i)).c_str(), 10 + i, false, true, false, states[i]));
        // The dialog keeps svc's callbacks; svc is declared first, so it outlives the dialog.
        CAdapterDialog d(svc.List(), svc.Delete());
        // Showing lists the devices at once: the rows are checked without any click.
        d.ShowModeless(nullptr);
        auto *list = d.findChild<QTreeWidget *>("adpt_list");
        QVERIFY(list);
        QCOMPARE(d.windowTitle(), QStringLiteral("网卡管理"));
        QCOMPARE(d.LayoutName(), QStringLiteral("adapter_dlg.xml"));
        QCOMPARE(list->columnCount(), 3);
        QCOMPARE(list->headerItem()->text(0), QStringLiteral("网卡名称"));
        QCOMPARE(list->headerItem()->text(1), QStringLiteral("驱动名称"));
        QCOMPARE(list->headerItem()->text(2), QStringLiteral("状态"));
        QCOMPARE(d.findChild<QPushButton *>("delbtn")->text(), QStringLiteral("删   除"));
        QCOMPARE(d.findChild<QPushButton *>("addbtn")->text(), QStringLiteral("增   加"));
        QVERIFY(d.findChild<QPushButton *>("closebtn"));

        QCOMPARE(list->topLevelItemCount(), 8);
        for (int i = 0; i < 8; ++i) {
            QTreeWidgetItem *row = list->topLevelItem(i);
            QCOMPARE(row->text(0), QStringLiteral("zv%1").arg(i));
            // The driver column reads tun for every device.
            QCOMPARE(row->text(1), QStringLiteral("tun"));
            QCOMPARE(row->text(2), QString::fromUtf8(want_text[i]));
        }

        // closebtn empties the list and closes with code 1.
        d.findChild<QPushButton *>("closebtn")->click();
        QCOMPARE(list->topLevelItemCount(), 0);
        // Close leaves the result code 1.
        QCOMPARE(d.result(), 1);
    }

    void adapterWindowDelete() {
        FakeService svc;
        svc.adapters.tun_driver = true;
        svc.adapters.tun = {Tun("zv0", 7, false, true, false, 2), Tun("zv1", 8, false, true, false, 0)};
        CAdapterDialog d(svc.List(), svc.Delete());
        d.ShowModeless(nullptr);
        auto *list = d.findChild<QTreeWidget *>("adpt_list");
        auto *del = d.findChild<QPushButton *>("delbtn");

        // Nothing selected: a hint, nothing deleted.
        MessageCatcher hint;
        hint.Arm();
        del->click();
        QVERIFY(hint.seen);
        QCOMPARE(hint.text, QStringLiteral("请选择一张网卡"));
        QCOMPARE(hint.caption, QStringLiteral("提示"));
        QVERIFY(svc.deleted.empty());

        // The selected device goes, the list is filled again.
        list->setCurrentItem(list->topLevelItem(1));
        del->click();
        QCOMPARE(svc.deleted, std::vector<std::string>{"zv1"});
        QCOMPARE(Column(list, 0), QStringList{"zv0"});

        // A refusal of the service is shown; the device stays listed.
        svc.refuse = "zv0 is in use by an engine";
        list->setCurrentItem(list->topLevelItem(0));
        MessageCatcher refusal;
        refusal.Arm();
        del->click();
        QVERIFY(refusal.seen);
        QCOMPARE(refusal.text, QStringLiteral("zv0 is in use by an engine"));
        QCOMPARE(refusal.caption, QStringLiteral("提示"));
        // The refusal left the service's list untouched, so the refill still shows zv0.
        QCOMPARE(Column(list, 0), QStringList{"zv0"});

        // After the refill nothing is selected any more: the hint again, not a second delete.
        MessageCatcher again;
        again.Arm();
        del->click();
        QVERIFY(again.seen);
        QCOMPARE(again.text, QStringLiteral("请选择一张网卡"));
        // Only zv1 and the refused zv0 were sent; the third click sent nothing.
        QCOMPARE(svc.deleted.size(), size_t(2));
    }

    void adapterWindowRefresh() {
        FakeService svc;
        svc.adapters.tun_driver = true;
        svc.adapters.tun = {Tun("zv0", 7, false, true, false, 2)};
        CAdapterDialog d(svc.List(), svc.Delete());
        d.ShowModeless(nullptr);
        auto *list = d.findChild<QTreeWidget *>("adpt_list");
        auto *add = d.findChild<QPushButton *>("addbtn");
        QCOMPARE(Column(list, 0), QStringList{"zv0"});

        // The service changes after the dialog was built; the rows stay old until addbtn asks
        // again.
        svc.adapters.tun = {Tun("zv0", 7, true, true, true, 5), Tun("zv2", 9, false, true, false, 2)};
        int lists = svc.lists;
        add->click();
        QCOMPARE(svc.lists, lists + 1);
        QCOMPARE(Column(list, 0), (QStringList{"zv0", "zv2"}));
        // States 5 and 2 give the same texts as in the rows test.
        QCOMPARE(Column(list, 2), (QStringList{"连接中", "断开"}));
        QVERIFY(add->isEnabled());

        // Service gone: an empty list, the window stays usable.
        svc.reachable = false;
        // A failed listing empties the rows but keeps the button usable.
        add->click();
        QCOMPARE(list->topLevelItemCount(), 0);
        QVERIFY(add->isEnabled());
        svc.reachable = true;
        // Once reachable again, one click brings both devices back.
        add->click();
        QCOMPARE(list->topLevelItemCount(), 2);
    }

    void adapterWindowPreview() {
        // The preview builds a dialog with its own sample devices; the caller owns the widget and
        // deletes it.
        QWidget *w = ZvAdapterDialogPreview();
        auto *d = qobject_cast<CAdapterDialog *>(w);
        QVERIFY(d);
        d->ShowModeless(nullptr);
        QVERIFY(d->findChild<QTreeWidget *>("adpt_list")->topLevelItemCount() > 0);
        delete w;
    }
};

// QTEST_MAIN creates the QApplication the widgets need; the moc include is required because the
// Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestAdapters)
#include "test_adapters.moc"
