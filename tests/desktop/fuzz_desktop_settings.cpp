// Fuzzes what the desktop client reads from outside at start: the settings file (any bytes, loaded
// through CAppSetting::Load) and the Date header of the clock probe. First byte 0: the rest is a Date
// header value; otherwise the whole input is the settings file.
#include "zv_app_setting.h"
#include "zv_startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char home[] = "XDG_CONFIG_HOME=/tmp/zv-fuzz-desktop-settings";
    putenv(home);
    QDir().mkpath(QStringLiteral("/tmp/zv-fuzz-desktop-settings/zarvo6"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] == 0) {
        ZvParseHttpDate(
            QString::fromLatin1(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1)));
        return 0;
    }
    CRegFile reg;
    QFile f(reg.FileName());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    f.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    f.close();
    CAppSetting s;
    s.Load(1700000000);
    return 0;
}
