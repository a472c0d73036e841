/*
 * CProgramLog appends timestamped lines to one file per Open and flushes each line. CEngineLogList
 * keeps the latest lines in a fixed ring and can mirror each one to a file. Both guard all their
 * state with one mutex per object. The accessors below return function-local statics shared by the
 * whole process.
 */
#include "zv_logs.h"

#include <QDateTime>
#include <QDir>

#include <cstdarg>

bool CProgramLog::Open(const QString &base_dir) {
    std::lock_guard<std::mutex> lk(m_mu);
    // A second Open while a file is open changes nothing and keeps the first name.
    if (m_file) return true;
    QDir base(base_dir.isEmpty() ? QDir::currentPath() : base_dir);
    if (!base.mkpath(QStringLiteral("log/sdwan-client"))) return false;
    // The name is stamped to the second; a file that already exists is appended to, because of
    // mode "a".
    QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss"));
    m_name = base.filePath(QStringLiteral("log/sdwan-client/zv-sdwan-%1.log").arg(stamp));
    m_file = fopen(QFile::encodeName(m_name).constData(), "a");
    m_bytes = 0;
    return m_file != nullptr;
}

void CProgramLog::Write(const QString &text) {
    std::lock_guard<std::mutex> lk(m_mu);
    if (!m_file) return;
    QByteArray line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
    line += '\t';
    line += text.toUtf8();
    line += '\n';
    size_t n = fwrite(line.constData(), 1, static_cast<size_t>(line.size()), m_file);
    fflush(m_file);
    m_bytes += n;
}

void CProgramLog::WriteF(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf truncates at 1023 bytes plus the terminator, so a longer message is cut short.
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    Write(QString::fromUtf8(buf));
}

void CProgramLog::Close() {
    std::lock_guard<std::mutex> lk(m_mu);
    if (m_file) fclose(m_file);
    m_file = nullptr;
}

void CEngineLogList::Add(const char *level, const QString &text) {
    QString line =
        QStringLiteral("%1 %2 %3")
            .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), QString::fromUtf8(level), text);
    Store(line);
}

void CEngineLogList::AddPrepared(const QString &line) {
    Store(line);
}

// One slot always stays empty to tell full from empty. With m_oldest 0, 1023 stores leave m_next
// at 1023. The 1024th store writes slot 1023 and wraps m_next to 0, which equals m_oldest, so slot
// 0 is cleared and m_oldest becomes 1. Count stays 1023.
void CEngineLogList::Store(const QString &line) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_slots[m_next] = line;
    m_next = (m_next + 1) % kSlots;
    if (m_next == m_oldest) {
        // Full: the slot about to be reused is the oldest line; drop it.
        m_slots[m_oldest].reset();
        m_oldest = (m_oldest + 1) % kSlots;
    }
    ++m_total;
    if (m_file) {
        QByteArray b = line.toUtf8();
        b += '\n';
        fwrite(b.constData(), 1, static_cast<size_t>(b.size()), m_file);
        fflush(m_file);
    }
}

void CEngineLogList::Clear() {
    std::lock_guard<std::mutex> lk(m_mu);
    // Only the live range is cleared; resetting both indices to 0 makes Count 0.
    for (int i = m_oldest; i != m_next; i = (i + 1) % kSlots) m_slots[i].reset();
    m_oldest = m_next = 0;
    // m_total keeps counting so that readers holding a sequence number see no stale lines.
}

int CEngineLogList::Count() const {
    std::lock_guard<std::mutex> lk(m_mu);
    // Adding kSlots keeps the result non-negative after m_next wraps below m_oldest: oldest 5 and
    // next 3 give 1022.
    return (m_next - m_oldest + kSlots) % kSlots;
}

QStringList CEngineLogList::ReadSince(uint64_t *seq) const {
    std::lock_guard<std::mutex> lk(m_mu);
    int count = (m_next - m_oldest + kSlots) % kSlots;
    // first is the sequence number of the oldest kept line. With m_total 1500 and 1023 lines kept,
    // first is 477, so *seq 100 resumes at 477.
    uint64_t first = m_total - static_cast<uint64_t>(count);
    uint64_t from = *seq < first ? first : *seq;
    QStringList out;
    for (uint64_t s = from; s < m_total; ++s) {
        int idx = (m_oldest + static_cast<int>(s - first)) % kSlots;
        // Slots emptied by Clear hold no value and are skipped.
        if (m_slots[idx]) out << *m_slots[idx];
    }
    *seq = m_total;
    return out;
}

bool CEngineLogList::OpenFile(const QString &path, bool keep) {
    std::lock_guard<std::mutex> lk(m_mu);
    if (m_file) fclose(m_file);
    // "w+" truncates an existing file; "a+" appends to it.
    m_file = fopen(QFile::encodeName(path).constData(), keep ? "a+" : "w+");
    return m_file != nullptr;
}

void CEngineLogList::CloseFile() {
    std::lock_guard<std::mutex> lk(m_mu);
    if (m_file) fclose(m_file);
    m_file = nullptr;
}

CProgramLog &ZvProgramLog() {
    // Function-local statics are created on first call, and that creation is thread-safe.
    static CProgramLog log;
    return log;
}
CEngineLogList &ZvTunnelLog() {
    static CEngineLogList list;
    return list;
}
CEngineLogList &ZvAccelLog() {
    static CEngineLogList list;
    return list;
}

void ZvOpenEngineLogs(const QString &dir, bool logkeep) {
    QDir d(dir.isEmpty() ? QDir::currentPath() : dir);
    ZvTunnelLog().OpenFile(d.filePath(QString::fromUtf8(kTunnelLogFile)), logkeep);
    ZvAccelLog().OpenFile(d.filePath(QString::fromUtf8(kAccelLogFile)), logkeep);
}

void ZvCloseEngineLogs() {
    ZvTunnelLog().CloseFile();
    ZvAccelLog().CloseFile();
    // The files are closed before the lists are emptied, so nothing is mirrored after the close.
    ZvTunnelLog().Clear();
    ZvAccelLog().Clear();
}
