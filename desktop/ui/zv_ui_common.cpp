/*
 * Provides the desktop client's shared look: parsers that turn attribute text into colours and
 * integer lists, a fixed font table, and the program images. ZvImage reduces a layout name to its
 * base name. It prefers a Qt resource under :/images and otherwise paints the image with the Draw
 * helpers, caching the result per name and size. ZvApplyStyle registers the resources and sets the
 * font, style sheet and window icon, and ZvInstallTranslator loads a translation for non-Chinese
 * locales. ZvSetBaseAttribute forwards layout attributes to widget settings or properties.
 */
#include "zv_ui_common.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTranslator>
#include <QVariant>

QColor ZvParseColor(const QString &text) {
    // Strips surrounding space, then one leading '#', then one '0x'/'0X', so "#0xFF0000" is
    // accepted too. The digit count then decides: "80FF0000" gives fromRgba with alpha 0x80,
    // "FF0000" gives opaque red, and any other length such as "FFF" is invalid.
    QString t = text.trimmed();
    if (t.startsWith(u'#')) t.remove(0, 1);
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) t.remove(0, 2);
    bool ok = false;
    uint v = t.toUInt(&ok, 16);
    if (!ok || t.isEmpty()) return QColor();
    if (t.size() == 8) return QColor::fromRgba(v);
    if (t.size() == 6) return QColor::fromRgb(v);
    return QColor();
}

QList<int> ZvParseInts(const QString &text) {
    QList<int> out;
    // Parts are trimmed and those that do not parse as int are dropped, so "10,,x, 1000" gives
    // [10, 1000].
    for (const QString &p : text.split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        int v = p.trimmed().toInt(&ok);
        if (ok) out << v;
    }
    return out;
}

QList<QColor> ZvParseColors(const QString &text) {
    QList<QColor> out;
    // Separators are runs of any characters other than hex digits, x, X and '#', so "#FF0000,
    // #00FF00" and "#FF0000;#00FF00" split the same way.
    static const QRegularExpression sep(QStringLiteral("[^0-9A-Fa-fxX#]+"));
    for (const QString &p : text.split(sep, Qt::SkipEmptyParts)) {
        // "0" stands for "no colour" (e.g. the second text uses the main colour).
        if (p == u"0") {
            out << QColor();
            continue;
        }
        QColor c = ZvParseColor(p);
        // Invalid parts other than "0" are dropped, so later colours move up one place; only "0"
        // keeps its slot.
        if (c.isValid()) out << c;
    }
    return out;
}

QFont ZvFont(int index) {
    QFont f(QStringLiteral("Noto Sans CJK SC"));
    f.setStyleHint(QFont::SansSerif);
    struct FontDef {
        int px;
        bool bold;
    };
    static const FontDef table[] = {{13, false}, {13, true}, {15, false}, {15, true},
                                 {18, true},  {26, true}, {11, false}};
    // Indexes 0 to 6 pick a row; anything else, negatives included, uses row 0. For example, 4
    // gives 18 px bold and 9 gives 13 px normal.
    const FontDef &s = (index >= 0 && index < 7) ? table[index] : table[0];
    f.setPixelSize(s.px);
    f.setBold(s.bold);
    return f;
}

namespace {
QString BaseName(const QString &name) {
    QString n = name;
    // Backslashes become slashes so QFileInfo sees folders: "images\device_online.png" gives
    // "device_online". completeBaseName drops only the last suffix.
    n.replace(u'\\', u'/');
    return QFileInfo(n).completeBaseName();
}

void DrawStatus(QPainter &p, const QRectF &r, const QColor &c, int kind) {
    // kind: 0 offline ring, 1 direct (solid + link), 2 relayed (solid + arrows), 3 online, 4 disconnected
    QRectF d = r.adjusted(2, 2, -2, -2);
    if (kind == 0) {
        p.setPen(QPen(c, 2));
        p.setBrush(Qt::NoBrush);
        // The ring shrinks one more unit so the 2-wide pen stays inside d.
        p.drawEllipse(d.adjusted(1, 1, -1, -1));
        return;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(d);
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPointF c0 = d.center();
    qreal w = d.width() / 4;
    if (kind == 1) {  // a straight link
        p.drawLine(QPointF(c0.x() - w, c0.y()), QPointF(c0.x() + w, c0.y()));
        p.drawEllipse(QPointF(c0.x() - w, c0.y()), 1.2, 1.2);
        p.drawEllipse(QPointF(c0.x() + w, c0.y()), 1.2, 1.2);
    } else if (kind == 2) {  // two opposite arrows: traffic through the relay
        p.drawLine(QPointF(c0.x() - w, c0.y() - w / 2), QPointF(c0.x() + w, c0.y() - w / 2));
        p.drawLine(QPointF(c0.x() + w / 2, c0.y() - w), QPointF(c0.x() + w, c0.y() - w / 2));
        p.drawLine(QPointF(c0.x() - w, c0.y() + w / 2), QPointF(c0.x() + w, c0.y() + w / 2));
        p.drawLine(QPointF(c0.x() - w / 2, c0.y() + w), QPointF(c0.x() - w, c0.y() + w / 2));
    } else if (kind == 3) {  // check mark
        p.drawPolyline(QPolygonF({QPointF(c0.x() - w, c0.y()), QPointF(c0.x() - w / 4, c0.y() + w * 0.7),
                                  QPointF(c0.x() + w, c0.y() - w * 0.6)}));
    } else {  // cross
        // Reached by kind 4 and by any value other than 0 to 3.
        p.drawLine(QPointF(c0.x() - w * 0.7, c0.y() - w * 0.7), QPointF(c0.x() + w * 0.7, c0.y() + w * 0.7));
        p.drawLine(QPointF(c0.x() + w * 0.7, c0.y() - w * 0.7), QPointF(c0.x() - w * 0.7, c0.y() + w * 0.7));
    }
}

void DrawDevice(QPainter &p, const QRectF &r, bool router) {
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, router ? QColor(0x3F, 0x8C, 0xFF) : QColor(0x35, 0xC2, 0x9A));
    g.setColorAt(1, router ? QColor(0x23, 0x5F, 0xD6) : QColor(0x1F, 0x9A, 0x7A));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(r, r.width() * 0.22, r.width() * 0.22);
    p.setPen(QPen(Qt::white, r.width() / 18, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // u is a tenth of the width. For the 40x40 list icons u is 4, so the router box is 24x8 just
    // below the centre with two antennas rising from it, and the screen is 24x16 above a stand.
    qreal u = r.width() / 10;
    QPointF c = r.center();
    if (router) {
        QRectF box(c.x() - 3 * u, c.y(), 6 * u, 2 * u);
        p.drawRoundedRect(box, u / 2, u / 2);
        p.drawLine(QPointF(c.x() - 2 * u, c.y()), QPointF(c.x() - 2.6 * u, c.y() - 2.6 * u));
        p.drawLine(QPointF(c.x() + 2 * u, c.y()), QPointF(c.x() + 2.6 * u, c.y() - 2.6 * u));
        p.drawPoint(QPointF(c.x() - 1.6 * u, c.y() + u));
        p.drawPoint(QPointF(c.x() - 0.6 * u, c.y() + u));
    } else {
        QRectF screen(c.x() - 3 * u, c.y() - 2.4 * u, 6 * u, 4 * u);
        p.drawRoundedRect(screen, u / 2, u / 2);
        p.drawLine(QPointF(c.x(), c.y() + 1.6 * u), QPointF(c.x(), c.y() + 2.8 * u));
        p.drawLine(QPointF(c.x() - 1.6 * u, c.y() + 2.8 * u), QPointF(c.x() + 1.6 * u, c.y() + 2.8 * u));
    }
}

void DrawLogo(QPainter &p, const QRectF &r) {
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, QColor(0x4A, 0x9B, 0xFF));
    g.setColorAt(1, QColor(0x1F, 0x5E, 0xC9));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(r, r.width() * 0.24, r.width() * 0.24);
    // three linked nodes: the mark of a network of sites
    qreal u = r.width() / 10;
    // Nodes sit 3u in from the sides near the top and 2.8u above the bottom centre; for the 64x64
    // logo u is 6.4.
    QPointF a(r.left() + 3 * u, r.top() + 3.4 * u), b(r.right() - 3 * u, r.top() + 3.4 * u),
        c(r.center().x(), r.bottom() - 2.8 * u);
    p.setPen(QPen(QColor(255, 255, 255, 210), u * 0.55, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(a, b);
    p.drawLine(b, c);
    p.drawLine(c, a);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    for (QPointF pt : {a, b, c}) p.drawEllipse(pt, u * 1.05, u * 1.05);
}

void DrawSearch(QPainter &p, const QRectF &r, const QColor &c) {
    // Pen width is a ninth of the size. The ring is 48% of the box, 18% in from the top-left, and
    // the handle runs from the ring's lower-right edge to 16% in from the bottom-right corner.
    p.setPen(QPen(c, r.width() / 9, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QRectF ring(r.left() + r.width() * 0.18, r.top() + r.height() * 0.18, r.width() * 0.48,
                r.height() * 0.48);
    p.drawEllipse(ring);
    p.drawLine(ring.center() + QPointF(ring.width() * 0.36, ring.height() * 0.36),
               QPointF(r.right() - r.width() * 0.16, r.bottom() - r.height() * 0.16));
}

void DrawConnectLine(QPainter &p, const QRectF &r) {
    // Two periods of a dashed line with chevrons; the moving picture shows one half at a time.
    p.setPen(Qt::NoPen);
    qreal y = r.center().y();
    // For the default 320 width, step is 20. The alpha term (i % 8) / 7 rises from 0.35 to 1.0
    // across each run of 8 chevrons, giving two identical halves of 160. The chevrons are 10 units
    // tall whatever the height.
    int n = 16;
    qreal step = r.width() / n;
    for (int i = 0; i < n; ++i) {
        QColor c = zvcolor::kPrimary;
        c.setAlphaF(0.35 + 0.65 * ((i % 8) / 7.0));
        p.setBrush(c);
        QPolygonF chev({QPointF(i * step + step * 0.2, y - 5), QPointF(i * step + step * 0.55, y),
                        QPointF(i * step + step * 0.2, y + 5), QPointF(i * step + step * 0.4, y + 5),
                        QPointF(i * step + step * 0.75, y), QPointF(i * step + step * 0.4, y - 5)});
        p.drawPolygon(chev);
    }
}

void DrawApp(QPainter &p, const QRectF &r) {
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, QColor(0xFF, 0xA9, 0x3A));
    g.setColorAt(1, QColor(0xF2, 0x6B, 0x1D));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(r, r.width() * 0.22, r.width() * 0.22);
    p.setPen(QPen(Qt::white, r.width() / 16));
    p.setBrush(Qt::NoBrush);
    // The globe is inset a quarter on each side; the second ellipse is narrowed 28% on each side
    // to form a meridian.
    QRectF globe = r.adjusted(r.width() * 0.25, r.height() * 0.25, -r.width() * 0.25, -r.height() * 0.25);
    p.drawEllipse(globe);
    p.drawLine(QPointF(globe.left(), globe.center().y()), QPointF(globe.right(), globe.center().y()));
    p.drawEllipse(globe.adjusted(globe.width() * 0.28, 0, -globe.width() * 0.28, 0));
}

QPixmap Draw(const QString &base, QSize size) {
    struct Kind {
        const char *name;
        int w, h;
    };
    // Default logical sizes, used when the caller passes no valid size.
    static const Kind kinds[] = {
        {"device_offline", 16, 16},
        {"device_direct", 16, 16},
        {"device_transfer", 16, 16},
        {"device_online", 16, 16},
        {"device_disconnect", 16, 16},
        {"ico_list_01", 40, 40},
        {"ico_list_02", 40, 40},
        {"logo", 64, 64},
        {"search", 16, 16},
        {"search_active", 16, 16},
        {"connect_line", 320, 24},
        {"app", 40, 40},
    };
    const Kind *k = nullptr;
    for (const Kind &x : kinds)
        if (base == QLatin1String(x.name)) k = &x;
    // Unknown names return a null pixmap before any painting.
    if (!k) return QPixmap();
    if (!size.isValid()) size = QSize(k->w, k->h);
    // Always painted at twice the pixels with device pixel ratio 2. A 16x16 request gives a 32x32
    // pixmap whose painter still works in 16x16 logical units.
    qreal dpr = 2.0;
    QPixmap pm(size * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r(0, 0, size.width(), size.height());
    // A name in kinds with no branch here would come back as a transparent pixmap, so the table
    // and this chain must list the same names.
    if (base == u"device_offline")
        DrawStatus(p, r, zvcolor::kOffline, 0);
    else if (base == u"device_direct")
        DrawStatus(p, r, zvcolor::kOnline, 1);
    else if (base == u"device_transfer")
        DrawStatus(p, r, QColor(0x2B, 0x9A, 0xF3), 2);
    else if (base == u"device_online")
        DrawStatus(p, r, zvcolor::kOnline, 3);
    else if (base == u"device_disconnect")
        DrawStatus(p, r, zvcolor::kError, 4);
    else if (base == u"ico_list_01")
        DrawDevice(p, r, true);
    else if (base == u"ico_list_02")
        DrawDevice(p, r, false);
    else if (base == u"logo")
        DrawLogo(p, r);
    else if (base == u"search")
        DrawSearch(p, r, zvcolor::kTextMuted);
    else if (base == u"search_active")
        DrawSearch(p, r, zvcolor::kPrimary);
    else if (base == u"connect_line")
        DrawConnectLine(p, r);
    else if (base == u"app")
        DrawApp(p, r);
    return pm;
}
}  // namespace

QStringList ZvImageNames() {
    // Lists the same names as the kinds table in Draw, written as layout names with backslash
    // separators.
    return {QStringLiteral("images\\device_offline.png"),
            QStringLiteral("images\\device_direct.png"),
            QStringLiteral("images\\device_transfer.png"),
            QStringLiteral("images\\device_online.png"),
            QStringLiteral("images\\device_disconnect.png"),
            QStringLiteral("images\\ico_list_01.png"),
            QStringLiteral("images\\ico_list_02.png"),
            QStringLiteral("images\\logo.png"),
            QStringLiteral("images\\search.png"),
            QStringLiteral("images\\search_active.png"),
            QStringLiteral("images\\connect_line.png"),
            QStringLiteral("images\\app.png")};
}

QPixmap ZvImage(const QString &name, QSize size) {
    if (name.isEmpty()) return QPixmap();
    static QHash<QString, QPixmap> cache;
    // The key is the full name plus the size, so "logo.png" and "images\logo.png" are cached
    // separately, and no size gives "@-1x-1". Entries, including null results for unknown names,
    // stay for the rest of the process.
    QString key = name + QStringLiteral("@%1x%2").arg(size.width()).arg(size.height());
    auto it = cache.find(key);
    if (it != cache.end()) return *it;
    QString base = BaseName(name);
    QPixmap pm;
    QString res = QStringLiteral(":/images/%1.png").arg(base);
    // A resource image wins over the drawn one. It is scaled with its aspect ratio kept, and only
    // when a valid size was given, so one side may come out smaller than requested.
    if (QFile::exists(res)) {
        pm.load(res);
        if (size.isValid() && !pm.isNull())
            pm = pm.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    } else {
        // With an invalid size, Draw uses the default size from its table.
        pm = Draw(base, size);
    }
    cache.insert(key, pm);
    return pm;
}

void ZvApplyStyle(QApplication &app) {
    // The resources live in a static library: make sure they are registered.
    Q_INIT_RESOURCE(zarvowan);
    app.setFont(ZvFont(0));
    QFile qss(QStringLiteral(":/style/zarvowan.qss"));
    if (qss.open(QIODevice::ReadOnly)) app.setStyleSheet(QString::fromUtf8(qss.readAll()));
    QIcon icon;
    // Two sizes are added so the platform can pick the nearer one.
    icon.addPixmap(ZvImage(QStringLiteral("logo.png"), QSize(32, 32)));
    icon.addPixmap(ZvImage(QStringLiteral("logo.png"), QSize(64, 64)));
    app.setWindowIcon(icon);
}

void ZvInstallTranslator(QApplication &app, const QString &locale_name) {
    // Other locales use their first two letters, so "de_DE" loads ":/i18n/zarvowan_de.qm". The
    // translator is owned by app; when loading fails it is deleted and nothing is installed.
    if (locale_name.startsWith(QLatin1String("zh"))) return;  // the source texts are Chinese
    auto *tr = new QTranslator(&app);
    if (tr->load(QStringLiteral(":/i18n/zarvowan_%1.qm").arg(locale_name.left(2))))
        app.installTranslator(tr);
    else
        delete tr;
}

bool ZvSetBaseAttribute(QWidget *w, const QString &name, const QString &value) {
    // Always returns true. "visible" and "enabled" treat only the exact text "true" as on, so "1"
    // or "TRUE" turns the widget off. Unknown names become dynamic properties under their UTF-8
    // name, holding the text as a QString.
    QByteArray n = name.toUtf8();
    if (name == u"text") {
        w->setProperty("text", value);
    } else if (name == u"tooltip") {
        w->setToolTip(value);
    } else if (name == u"visible") {
        w->setVisible(value == u"true");
    } else if (name == u"enabled") {
        w->setEnabled(value == u"true");
    } else {
        w->setProperty(n.constData(), value);
    }
    return true;
}
