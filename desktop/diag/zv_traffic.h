// Traffic samples: bytes received and sent per second over the tunnel and by the acceleration engine,
// taken once a second by the traffic sampler thread (DataHolder) and drawn by the traffic window.
#pragma once

#include "zv_base_thread.h"
#include "zv_diag_services.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

// A ring of the last 1023 one-second samples. One writer (the sampler) and one reader (the traffic
// window on the window thread): the slots are written before the next index is published, so a
// reader sees only complete samples.
class CTrafficList {
public:
    static constexpr int kSlots = 1024;

    void Append(uint32_t received, uint32_t sent);
    void Clear();
    int Count() const { return m_count.load(); }
    int Oldest() const { return m_oldest.load(); }
    int Next() const { return m_next.load(); }
    // The sample in slot i (0..1023).
    uint32_t Received(int slot) const { return m_recv[static_cast<size_t>(slot) % kSlots].load(); }
    uint32_t Sent(int slot) const { return m_sent[static_cast<size_t>(slot) % kSlots].load(); }

private:
    std::array<std::atomic<uint32_t>, kSlots> m_recv{};
    std::array<std::atomic<uint32_t>, kSlots> m_sent{};
    std::atomic<int> m_oldest{0};
    std::atomic<int> m_next{0};
    std::atomic<int> m_count{0};
};

// The two process-wide lists: tunnel and acceleration.
CTrafficList &ZvTunnelTraffic();
CTrafficList &ZvAccelTraffic();

// Bytes moved between two readings of an octet counter. The counter may be 64 bits wide or a 32-bit
// value that wrapped once; a counter that went backwards otherwise (the interface was reset or
// recreated) gives 0. The result is clamped to 32 bits, the width of a sample.
uint32_t ZvCounterDelta(uint64_t previous, uint64_t current);

// Turns successive counter readings into samples of one list: the first reading gives 0/0, every
// later one the differences since the previous one.
class CTrafficCounter {
public:
    explicit CTrafficCounter(CTrafficList &list) : m_list(list) {}
    void Add(uint64_t rx, uint64_t tx);
    bool HasPrevious() const { return m_have; }

private:
    CTrafficList &m_list;
    bool m_have = false;
    uint64_t m_rx = 0, m_tx = 0;
};

// The traffic sampler: every 1000 ms (waiting on the stop event) it reads the virtual adapter's
// counters when its index is above 0 (a failed read ends the sampler) and the acceleration engine's
// counters when the diversion adapter's index is above 0, and appends one sample to each list.
class DataHolder : public CBaseThread {
public:
    static constexpr int kIntervalMs = 1000;
    // Clears both lists (and, for the program's lists, both engine log lists).
    DataHolder(const ZvDiagServices &s, CTrafficList &tunnel, CTrafficList &accel, bool clear_engine_logs);
    ~DataHolder() override;
    // One sampling step (what the thread does after each wait); false when the sampler has to end.
    bool SampleOnce();

protected:
    void Run() override;

private:
    ZvDiagServices m_s;
    CTrafficCounter m_tunnel;
    CTrafficCounter m_accel;
};

// The sampler the main window starts (with a stop event) for the program's lists.
std::unique_ptr<CBaseThread> ZvCreateDataHolder(const ZvDiagServices &services);
