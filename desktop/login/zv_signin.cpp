#include "zv_signin.h"

#include "CHttpClient.h"
#include "CLoginDialog.h"
#include "CNetDialog.h"
#include "CWebApi.h"
#include "web_parse.h"
#include "zv_app_setting.h"
#include "zv_dialogs.h"
#include "zv_logs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <json/value.h>

namespace {

std::string Setting(const char *env, const char *reg) {
    if (const char *v = getenv(env); v && *v) return v;
    return ZvSetting().Reg().ReadText(QString::fromUtf8(reg)).toStdString();
}

}  // namespace

ZvSignInHooks &ZvSignInHooksRef() {
    static ZvSignInHooks h;
    return h;
}

void ZvPrepareWebApi() {
    CAppSetting &s = ZvSetting();
    CWebApi &api = CWebApi::Instance();
    if (s.imei.isEmpty()) s.imei = QString::fromStdString(CWebApi::MakeDeviceId());
    api.SetClientInfo(s.version.toStdString(), s.imei.toStdString());
    if (std::string h = Setting("ZV_WEBAPI_HOST", "webhost"); !h.empty()) api.SetHost(h);
    if (std::string c = Setting("ZV_WEBAPI_CAFILE", "webcafile"); !c.empty()) api.SetCaFile(c);
    api.SetLogger([](const std::string &line) { ZV_LOG("%s", line.c_str()); });
    api.SetTokenSink([](const QString &token, int64_t now) {
        CAppSetting &st = ZvSetting();
        st.token = token;
        st.expired = now;
        st.SaveToken();  // the settings store keeps the token sealed
    });
}

QString ZvCheckTunAdapter(const QString &dev_path, const QString &sys_net) {
    if (!QFileInfo::exists(dev_path)) return QStringLiteral("未发现Tun 驱动，请安装Tun驱动!");
    int fd = ::open(QFile::encodeName(dev_path).constData(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    // Without access to the clone device a persistent tun device that is down can still be used.
    QDir d(sys_net);
    for (const QString &ifn : d.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!QFileInfo::exists(d.filePath(ifn + QStringLiteral("/tun_flags")))) continue;
        QFile st(d.filePath(ifn + QStringLiteral("/operstate")));
        if (st.open(QIODevice::ReadOnly) && st.readAll().trimmed() == "down") return {};
    }
    return QStringLiteral("未发现Tun网卡，请重新安装!");
}

long long ZvVersionNumber(const QString &text) {
    QStringList p = text.trimmed().split(u'.');
    if (p.size() != 3) return -1;
    long long v[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        v[i] = p[i].toLongLong(&ok);
        if (!ok || v[i] < 0 || v[i] > 65535) return -1;
    }
    return (v[0] * 1024 + v[1]) * 4096 + v[2];
}

ZvVersionInfo ZvCheckVersionFile() {
    ZvVersionInfo r;
    std::string host = Setting("ZV_DOWNLOAD_HOST", "downloadhost");
    if (host.empty()) host = CWebApi::Instance().Host();
    if (host.empty()) return r;
    ZV_LOG("begin check version...");
    CHttpClient http;
    std::string ca = Setting("ZV_WEBAPI_CAFILE", "webcafile");
    http.SetCaFile(ca);
    std::string text;
    if (http.GetText(host + "/sdwan/wininfo.json", {}, 0, &text) != 0) return r;
    QByteArray t = QByteArray::fromStdString(text).trimmed();
    if (t.size() < 2) return r;
    Json::Value root;
    std::string err;
    if (!zvweb::ParseReplyText(t.toStdString(), false, &root, &err)) {
        ZV_LOG("version file: %s", zvweb::LogSafe(err, 200).c_str());
        return r;
    }
    r.version = zvweb::JsonWide(root, "version");
    long long mine = ZvVersionNumber(ZvSetting().version);
    long long theirs = ZvVersionNumber(r.version);
    if (theirs < 0 || mine < 0 || theirs <= mine) return r;
    if (!root["urls"].isArray()) return r;
    r.force = zvweb::JsonInt(root, "force") != 0;
    r.newer = true;
    return r;
}

QString ZvSetupFilePath() {
    return QDir(ZvSetting().exeDir).filePath(QStringLiteral("Update/zvsetup.exe"));
}

void ZvRunSignInLoop(const std::function<bool()> &show_main) {
    ZvPrepareWebApi();
    for (;;) {
        int result;
        {
            CLoginDialog login;
            result = login.Run();
        }
        if (result == 0) return;
        CWebApi &api = CWebApi::Instance();
        {
            CNetDialog net;
            net.Run();
            if (net.ExitFlag()) return;
        }
        int net_sel, line_sel;
        {
            std::lock_guard<std::recursive_mutex> g(api.Lock());
            net_sel = api.SdwanList().Sel();
            line_sel = api.OsList().Sel();
        }
        if (net_sel < 0 && line_sel < 0) return;
        if (!show_main || show_main()) return;
    }
}
