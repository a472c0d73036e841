// Logs of the desktop client.
//
// CProgramLog: one text file per program start under log/sdwan-client (relative to the program folder,
// which start-up makes the current directory), one line per entry: local time, tab, text.
// CEngineLogList: a ring of the last 1023 lines of one engine (tunnel or acceleration) with an optional
// file. Writers are the engine threads and the timer thread; the log window reads by sequence number,
// so a reader that fell behind a wrap simply resumes at the oldest line still kept.
#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>

class CProgramLog {
public:
    ~CProgramLog() { Close(); }
    // Opens log/sdwan-client/zv-sdwan-<start time>.log below base_dir (default: current directory).
    bool Open(const QString &base_dir = QString());
    void Write(const QString &text);
    void WriteF(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void Close();
    bool IsOpen() const { return m_file != nullptr; }
    QString FileName() const { return m_name; }
    uint64_t BytesWritten() const { return m_bytes; }

private:
    std::mutex m_mu;
    FILE *m_file = nullptr;
    QString m_name;
    uint64_t m_bytes = 0;
};

class CEngineLogList {
public:
    static constexpr int kSlots = 1024;

    // Entry "%02d:%02d:%02d %s %s": local time, level name, text.
    void Add(const char *level, const QString &text);
    // Stores a line the caller already prepared.
    void AddPrepared(const QString &line);
    void Clear();

    // Opens the list's file; keep = append (logkeep set), otherwise the file starts empty.
    bool OpenFile(const QString &path, bool keep);
    void CloseFile();

    // Lines with a sequence number >= *seq (or the oldest kept one) up to the newest; *seq becomes the
    // number of the next line to come.
    QStringList ReadSince(uint64_t *seq) const;
    int Count() const;

private:
    void Store(const QString &line);

    mutable std::mutex m_mu;
    std::array<std::optional<QString>, kSlots> m_slots;
    int m_oldest = 0;
    int m_next = 0;
    uint64_t m_total = 0;  // lines ever stored; the sequence number of the next one
    FILE *m_file = nullptr;
};

// Process-wide log objects.
CProgramLog &ZvProgramLog();
CEngineLogList &ZvTunnelLog();
CEngineLogList &ZvAccelLog();

// Engine log file names, in the current directory.
inline constexpr const char *kTunnelLogFile = "zarvocore.log";
inline constexpr const char *kAccelLogFile = "zarvoacc.log";

// Opens both engine log files in dir according to logkeep; closing also clears both lists.
void ZvOpenEngineLogs(const QString &dir, bool logkeep);
void ZvCloseEngineLogs();

// Convenience for the program log.
#define ZV_LOG(...) ZvProgramLog().WriteF(__VA_ARGS__)
