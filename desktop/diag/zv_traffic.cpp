/*
 * Fills the per-second traffic rings. CTrafficCounter turns raw octet readings into deltas through
 * ZvCounterDelta and appends them to a CTrafficList. DataHolder's thread calls SampleOnce after
 * each wait to feed the tunnel and acceleration counters. The two program lists are function-local
 * statics shared by every caller, and each new DataHolder clears them.
 */
#include "zv_traffic.h"

#include "zv_logs.h"

void CTrafficList::Append(uint32_t received, uint32_t sent) {
    // With kSlots 1024, after 1023 appends m_next is 1023 and m_oldest is 0. The next append
    // writes slot 1023, and next wraps to 0, which equals m_oldest. m_oldest therefore moves to 1
    // while m_count stays 1023.
    const int at = m_next.load();
    m_recv[static_cast<size_t>(at)].store(received);
    m_sent[static_cast<size_t>(at)].store(sent);
    const int next = (at + 1) % kSlots;
    // Full: the oldest sample gives way, so the list keeps the last kSlots - 1 samples.
    if (next == m_oldest.load())
        m_oldest.store((next + 1) % kSlots);
    else
        m_count.fetch_add(1);
    m_next.store(next);
}

void CTrafficList::Clear() {
    m_count.store(0);
    m_oldest.store(0);
    m_next.store(0);
    for (int i = 0; i < kSlots; ++i) {
        m_recv[static_cast<size_t>(i)].store(0);
        m_sent[static_cast<size_t>(i)].store(0);
    }
}

CTrafficList &ZvTunnelTraffic() {
    static CTrafficList list;
    return list;
}

CTrafficList &ZvAccelTraffic() {
    static CTrafficList list;
    return list;
}

// Example: previous 0xFFFFFF00 and current 0x100 fit in 32 bits and differ by more than
// 0x80000000, so this gives 0x100 + 0x100 = 512. Previous 5000 and current 1000 differ by only
// 4000, so this gives 0.
uint32_t ZvCounterDelta(uint64_t previous, uint64_t current) {
    uint64_t d;
    if (current >= previous) {
        d = current - previous;
    } else if (previous <= 0xFFFFFFFFull && current <= 0xFFFFFFFFull && previous - current > 0x80000000ull) {
        // A 32-bit counter that wrapped: it went "back" by more than half its range.
        d = (0x100000000ull - previous) + current;
    } else {
        // Reset or recreated interface: no sensible difference.
        d = 0;
    }
    return d > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
}

void CTrafficCounter::Add(uint64_t rx, uint64_t tx) {
    if (!m_have) {
        m_list.Append(0, 0);
    } else {
        m_list.Append(ZvCounterDelta(m_rx, rx), ZvCounterDelta(m_tx, tx));
    }
    m_have = true;
    m_rx = rx;
    m_tx = tx;
}

DataHolder::DataHolder(const ZvDiagServices &s, CTrafficList &tunnel, CTrafficList &accel,
                       bool clear_engine_logs)
    : m_s(s), m_tunnel(tunnel), m_accel(accel) {
    if (clear_engine_logs) {
        ZvTunnelLog().Clear();
        ZvAccelLog().Clear();
    }
    tunnel.Clear();
    accel.Clear();
}

DataHolder::~DataHolder() {
    Stop(true);
}

// Only a failed tunnel read ends the sampler. A skipped accel reading keeps the last stored value,
// so the next accel sample covers every interval since then.
bool DataHolder::SampleOnce() {
    const int vif = m_s.vifIndex ? m_s.vifIndex() : 0;
    if (vif > 0) {
        uint64_t rx = 0, tx = 0;
        if (!m_s.ifCounters || !m_s.ifCounters(vif, &rx, &tx)) return false;
        m_tunnel.Add(rx, tx);
    }
    const int accel = m_s.accelIfIndex ? m_s.accelIfIndex() : 0;
    if (accel > 0) {
        uint64_t rx = 0, tx = 0;
        // The acceleration engine's counters are missing while it does not run: no sample then.
        if (m_s.accelCounters && m_s.accelCounters(&rx, &tx)) m_accel.Add(rx, tx);
    }
    return true;
}

void DataHolder::Run() {
    while (IsRunning()) {
        if (Wait(kIntervalMs) == 0) break;
        if (!SampleOnce()) {
            if (m_s.log)
                m_s.log(QStringLiteral("traffic sampler: the virtual adapter's counters cannot be read"));
            break;
        }
    }
}

std::unique_ptr<CBaseThread> ZvCreateDataHolder(const ZvDiagServices &services) {
    return std::make_unique<DataHolder>(services, ZvTunnelTraffic(), ZvAccelTraffic(), true);
}
