// The sign-in windows as the program runs them, for scripts/signin-flow.sh: settings
// loaded from the real store, web API from the environment, and in place of the main
// window one line on standard output naming the chosen network and line.
#include "CWebApi.h"
#include "zv_app_setting.h"
#include "zv_logs.h"
#include "zv_signin.h"
#include "zv_ui_common.h"

#include <QApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    ZvApplyStyle(app);
    QString logdir = qEnvironmentVariable("ZV_TEST_LOG_DIR", QDir::currentPath());
    ZvProgramLog().Open(logdir);
    ZvSetting().Load();
    ZvPrepareWebApi();
    ZvSignInHooks hooks;
    hooks.adapterCheck = [] {
        // The scripted run may lack /dev/net/tun; it reports the check instead of stopping.
        QString r = ZvCheckTunAdapter();
        printf("adapter check: %s\n", r.isEmpty() ? "ok" : r.toUtf8().constData());
        return QString();
    };
    int shown = 0;
    ZvRunSignInLoop(hooks, [&shown] {
        CWebApi &api = CWebApi::Instance();
        std::lock_guard<std::recursive_mutex> g(api.Lock());
        const SdwanEntry *n = api.SdwanList().Selected();
        const OsEntry *l = api.OsList().Selected();
        printf("main window would open: network=%s line=%s groups=%d token=%s\n",
               n ? n->sdwan_name.toUtf8().constData() : "-", l ? l->os_name.toUtf8().constData() : "-",
               api.GroupList().Count(), api.Token().size() >= 13 ? "yes" : "no");
        fflush(stdout);
        ++shown;
        return true;
    });
    return shown ? 0 : 3;
}
