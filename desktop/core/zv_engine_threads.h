// The two engine threads of the main window: CWanThread (tunnel core) and CSpeedThread (acceleration
// engine). Each runs its engine's init, loop and destroy through the engine service client
// (zv_engine_client.h) and turns the engine's events into window message 3024 (status, value) for
// its owner or into lines of the engine log lists. When the body ends it posts status 101 (tunnel)
// or 102 (acceleration).
//
// The engine callbacks are plain functions: they find their thread through a process-wide pointer to
// the running thread of each kind, set when the thread starts.
#pragma once

#include "zv_base_thread.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// What an engine is started with: the device key of the selected network or line (a secret: it is
// never logged, only its masked form), the center text and port.
struct ZvEngineJob {
    std::string key;
    std::string center;
    uint16_t port = 0;
};
// Read when the body starts; nullopt when nothing is selected.
using ZvEngineJobSource = std::function<std::optional<ZvEngineJob>()>;

inline constexpr int kZvStatusTunnelEnded = 101;
inline constexpr int kZvStatusAccelEnded = 102;
inline constexpr int kZvStatusAdapterAborted = 107;
inline constexpr int kZvAccelStatusBase = 1000;

class CWanThread : public CBaseThread {
public:
    CWanThread() = default;
    ~CWanThread() override;

    void SetOwner(QObject *owner) { m_owner = owner; }
    // Interface index of the virtual adapter; 0: the engine opens its own.
    void SetAdapterIndex(unsigned ifindex) { m_ifindex = ifindex; }
    void SetJobSource(ZvEngineJobSource source) { m_source = std::move(source); }

    // One tunnel engine event (engine thread): a message to the owner or a log line.
    void HandleEvent(unsigned code, const char *text);
    // The tunnel core's request to point the system HTTP proxy somewhere.
    static int HandleHttpProxy(const char *host, unsigned port, int disable);
    static CWanThread *Running();

protected:
    void Run() override;
    void OnStarted() override;
    void OnStop() override;

private:
    static void OnEngineEvent(unsigned code, const char *text);
    void InstallCallbacks();

    QObject *m_owner = nullptr;
    unsigned m_ifindex = 0;
    ZvEngineJobSource m_source;
};

class CSpeedThread : public CBaseThread {
public:
    CSpeedThread() = default;
    ~CSpeedThread() override;

    void SetOwner(QObject *owner) { m_owner = owner; }
    void SetJobSource(ZvEngineJobSource source) { m_source = std::move(source); }

    // One acceleration engine event (engine thread): a message to the owner or a log line.
    void HandleEvent(unsigned code, const char *text);
    static CSpeedThread *Running();

protected:
    void Run() override;
    void OnStarted() override;
    void OnStop() override;

private:
    static void OnEngineEvent(unsigned code, const char *text);
    void InstallCallbacks();

    QObject *m_owner = nullptr;
    ZvEngineJobSource m_source;
};
