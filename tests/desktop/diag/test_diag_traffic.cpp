// Traffic samples: counter differences (64-bit, 32-bit wrap, reset), the ring of the last 1023
// samples and the sampler thread with counters from a table.
#include "zv_traffic.h"

#include <QElapsedTimer>
#include <QTest>

#include <mutex>
#include <vector>

namespace {
// Counters of the virtual adapter and the acceleration engine read from a script, one reading per
// call; a missing reading is a failed read.
struct FakeCounters {
    std::mutex mu;
    int vif = 7, accel = 0;
    std::vector<std::pair<uint64_t, uint64_t>> tunnel, saas;
    size_t tunnel_at = 0, saas_at = 0;
    int tunnel_calls = 0;
    int last_ifindex = 0;

    ZvDiagServices Services() {
        ZvDiagServices s;
        s.vifIndex = [this] { return vif; };
        s.accelIfIndex = [this] { return accel; };
        s.ifCounters = [this](int ifindex, uint64_t *rx, uint64_t *tx) {
            std::lock_guard<std::mutex> lk(mu);
            ++tunnel_calls;
            last_ifindex = ifindex;
            if (tunnel_at >= tunnel.size()) return false;
            *rx = tunnel[tunnel_at].first;
            *tx = tunnel[tunnel_at].second;
            ++tunnel_at;
            return true;
        };
        s.accelCounters = [this](uint64_t *rx, uint64_t *tx) {
            std::lock_guard<std::mutex> lk(mu);
            if (saas_at >= saas.size()) return false;
            *rx = saas[saas_at].first;
            *tx = saas[saas_at].second;
            ++saas_at;
            return true;
        };
        return s;
    }
};

// The samples of a list from the oldest to the newest.
std::vector<std::pair<uint32_t, uint32_t>> Samples(const CTrafficList &l) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (int i = 0, at = l.Oldest(); i < l.Count(); ++i, at = (at + 1) % CTrafficList::kSlots)
        out.emplace_back(l.Received(at), l.Sent(at));
    return out;
}
}  // namespace

class TestDiagTraffic : public QObject {
    Q_OBJECT
private slots:
    void counterDelta_data() {
        QTest::addColumn<quint64>("previous");
        QTest::addColumn<quint64>("current");
        QTest::addColumn<quint32>("delta");
        QTest::newRow("plain") << quint64(100) << quint64(150) << quint32(50);
        QTest::newRow("unchanged") << quint64(9) << quint64(9) << quint32(0);
        QTest::newRow("64-bit above 4 GiB")
            << quint64(0x100000000ull) << quint64(0x100001000ull) << quint32(0x1000);
        QTest::newRow("32-bit wrap") << quint64(0xFFFFFF00u) << quint64(0x100) << quint32(0x200);
        QTest::newRow("32-bit wrap at the edge") << quint64(0xFFFFFFFFu) << quint64(0) << quint32(1);
        QTest::newRow("reset to a small value") << quint64(5000000) << quint64(100) << quint32(0);
        QTest::newRow("64-bit counter went back") << quint64(0x200000000ull) << quint64(5) << quint32(0);
        QTest::newRow("more than 32 bits in a second")
            << quint64(0) << quint64(0x100000005ull) << quint32(0xFFFFFFFFu);
    }
    void counterDelta() {
        QFETCH(quint64, previous);
        QFETCH(quint64, current);
        QFETCH(quint32, delta);
        QCOMPARE(ZvCounterDelta(previous, current), delta);
    }

    void listKeepsTheLast1023() {
        CTrafficList l;
        QCOMPARE(l.Count(), 0);
        for (uint32_t i = 1; i <= 1023; ++i) l.Append(i, i * 2);
        QCOMPARE(l.Count(), 1023);
        QCOMPARE(l.Oldest(), 0);
        QCOMPARE(l.Next(), 1023);
        // The 1024th sample pushes the oldest out: the count stays.
        l.Append(1024, 2048);
        QCOMPARE(l.Count(), 1023);
        QCOMPARE(l.Oldest(), 1);
        QCOMPARE(l.Next(), 0);
        for (uint32_t i = 1025; i <= 3000; ++i) l.Append(i, i * 2);
        auto s = Samples(l);
        QCOMPARE(s.size(), size_t(1023));
        for (size_t k = 0; k < s.size(); ++k) {
            QCOMPARE(s[k].first, uint32_t(3000 - 1022 + k));
            QCOMPARE(s[k].second, uint32_t(2 * (3000 - 1022 + k)));
        }
        l.Clear();
        QCOMPARE(l.Count(), 0);
        QCOMPARE(l.Next(), 0);
    }

    void samplerTurnsCountersIntoSamples() {
        FakeCounters f;
        f.vif = 7;
        f.accel = 3;
        f.tunnel = {{1000, 500}, {3048, 1524}, {0xFFFFFF00u, 1524}, {0x100, 1600}, {50, 10}};
        f.saas = {{10, 20}, {110, 220}};
        CTrafficList tunnel, accel;
        tunnel.Append(1, 1);  // the sampler starts from empty lists
        DataHolder d(f.Services(), tunnel, accel, false);
        QCOMPARE(tunnel.Count(), 0);
        for (int i = 0; i < 5; ++i) QVERIFY(d.SampleOnce());
        QCOMPARE(f.last_ifindex, 7);
        using V = std::vector<std::pair<uint32_t, uint32_t>>;
        // first 0/0; then differences; a 32-bit wrap counts the bytes across it; a reset gives 0.
        QCOMPARE(Samples(tunnel), (V{{0, 0}, {2048, 1024}, {0xFFFFFF00u - 3048, 0}, {0x200, 76}, {0, 0}}));
        // The acceleration engine's counters stop after two readings: no further samples, no end.
        QCOMPARE(Samples(accel), (V{{0, 0}, {100, 200}}));
        // A failed read of the virtual adapter ends the sampler.
        QVERIFY(!d.SampleOnce());
    }

    void samplerSkipsSourcesWithoutAdapter() {
        FakeCounters f;
        f.vif = 0;
        f.accel = 0;
        f.tunnel = {{1, 1}};
        f.saas = {{1, 1}};
        CTrafficList tunnel, accel;
        DataHolder d(f.Services(), tunnel, accel, false);
        for (int i = 0; i < 3; ++i) QVERIFY(d.SampleOnce());
        QCOMPARE(tunnel.Count(), 0);
        QCOMPARE(accel.Count(), 0);
        QCOMPARE(f.tunnel_calls, 0);
    }

    void samplerThreadSamplesEverySecondAndStops() {
        FakeCounters f;
        for (uint64_t i = 0; i < 10; ++i) f.tunnel.emplace_back(i * 1000, i * 10);
        CTrafficList tunnel, accel;
        DataHolder d(f.Services(), tunnel, accel, false);
        QElapsedTimer t;
        t.start();
        QVERIFY(d.Start(true));
        QTRY_VERIFY_WITH_TIMEOUT(tunnel.Count() >= 2, 5000);
        // One sample a second: two samples take about two seconds.
        QVERIFY(t.elapsed() >= 1900);
        QElapsedTimer s;
        s.start();
        QVERIFY(d.Stop(true));
        QVERIFY(s.elapsed() < 500);  // the wait ends with the stop event, not the second
        QCOMPARE(Samples(tunnel)[1], std::make_pair(uint32_t(1000), uint32_t(10)));
    }

    void samplerThreadEndsOnFailedRead() {
        FakeCounters f;  // no readings: the first read fails
        CTrafficList tunnel, accel;
        DataHolder d(f.Services(), tunnel, accel, false);
        QVERIFY(d.Start(true));
        QTRY_COMPARE_WITH_TIMEOUT(f.tunnel_calls, 1, 3000);
        QTest::qWait(1500);
        QCOMPARE(f.tunnel_calls, 1);  // no second attempt: the sampler ended
        QCOMPARE(tunnel.Count(), 0);
    }

    void programSamplerUsesTheSharedLists() {
        ZvTunnelTraffic().Append(5, 5);
        ZvAccelTraffic().Append(5, 5);
        FakeCounters f;
        f.tunnel = {{100, 100}};
        std::unique_ptr<CBaseThread> t = ZvCreateDataHolder(f.Services());
        QCOMPARE(ZvTunnelTraffic().Count(), 0);
        QCOMPARE(ZvAccelTraffic().Count(), 0);
        QVERIFY(static_cast<DataHolder *>(t.get())->SampleOnce());
        QCOMPARE(ZvTunnelTraffic().Count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDiagTraffic)
#include "test_diag_traffic.moc"
