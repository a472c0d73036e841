/*
 * Four self-drawn controls, each set up through ApplyAttribute by attribute name and text value; a
 * name it does not know returns false. CStateLabelUI draws a state mark (dot, chevron or pointer)
 * before its text, plus an optional second text. CMovingPictureUI shows half of a picture through
 * a window that a timer moves step by step. CNumberDashUI is a gauge with an arc, scale labels,
 * needle and value text. CDoubleButtonUI is a button drawn as two nested circles or rounded
 * rectangles around its text.
 */
#include "zv_controls.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

// ---------------------------------------------------------------- CStateLabelUI
CStateLabelUI::CStateLabelUI(QWidget *parent) : QLabel(parent) {}

bool CStateLabelUI::ApplyAttribute(const QString &name, const QString &value) {
    if (name == u"statecolor") {
        QList<QColor> c = ZvParseColors(value);
        // One colour sets both the enabled and the disabled mark colour; a second replaces only
        // the enabled one.
        if (c.size() >= 1 && c[0].isValid()) m_disabled = m_enabled = c[0];
        if (c.size() >= 2 && c[1].isValid()) m_enabled = c[1];
        // The third colour is for the second text; without it the second text uses the main text
        // colour.
        m_part2color = c.size() >= 3 ? c[2] : QColor();
    } else if (name == u"statesize") {
        QList<int> v = ZvParseInts(value);
        // Needs exactly two non-negative numbers; anything else keeps the old size.
        if (v.size() == 2 && v[0] >= 0 && v[1] >= 0) m_marksize = QSize(v[0], v[1]);
    } else if (name == u"type") {
        static const char *const names[] = {"point", "arrow", "finger", "finger2"};
        m_type = kNone;
        // Position i maps to value i+1, so "point" is 1 and any unknown name leaves kNone, which
        // draws no mark.
        for (int i = 0; i < 4; ++i)
            if (value == QLatin1String(names[i])) m_type = static_cast<MarkType>(i + 1);
    } else if (name == u"part2") {
        m_part2 = value;
    } else if (name == u"part2font") {
        m_part2font = value.toInt();
    } else if (name == u"part2margin") {
        m_part2margin = value.toInt();
    } else {
        return false;
    }
    // The size hint depends on the mark and the second text, so the layout must ask again.
    updateGeometry();
    update();
    return true;
}

void CStateLabelUI::changeEvent(QEvent *e) {
    // The arrow direction and the text colour both depend on the enabled state, so a change needs
    // a repaint.
    if (e->type() == QEvent::EnabledChange) update();
    QLabel::changeEvent(e);
}

QRect CStateLabelUI::MarkRect() const {
    if (m_type == kNone) return QRect();
    QRect cr = contentsRect();
    int y;
    Qt::Alignment a = alignment();
    QFontMetrics fm(font());
    // Bottom puts the mark on the bottom edge, top centres it on the first text line, and anything
    // else centres it in the whole height.
    if (a & Qt::AlignBottom)
        y = cr.bottom() - m_marksize.height() + 1;
    else if (a & Qt::AlignTop)
        y = cr.top() + qMax(0, (fm.height() - m_marksize.height()) / 2);
    else
        y = cr.top() + (cr.height() - m_marksize.height()) / 2;
    return QRect(QPoint(cr.left(), y), m_marksize);
}

QSize CStateLabelUI::sizeHint() const {
    QFontMetrics fm(font());
    int w = fm.horizontalAdvance(text()) + contentsMargins().left() + contentsMargins().right();
    // Mark width plus the 6-pixel gap that paintEvent leaves before the text.
    if (m_type != kNone) w += m_marksize.width() + 6;
    if (!m_part2.isEmpty()) w += m_part2margin + QFontMetrics(ZvFont(m_part2font)).horizontalAdvance(m_part2);
    return QSize(w + 2, qMax(fm.height(), m_marksize.height()) + 4);
}

void CStateLabelUI::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRect cr = contentsRect();
    QRect mark = MarkRect();
    QColor mc = MarkColor();
    if (m_type == kPoint) {
        p.setPen(Qt::NoPen);
        p.setBrush(mc);
        // The half-pixel inset keeps the antialiased edge inside the mark rectangle.
        p.drawEllipse(QRectF(mark).adjusted(0.5, 0.5, -0.5, -0.5));
    } else if (m_type == kArrow) {
        // Chevron: opens upwards (points down) when enabled, points up when disabled.
        p.setPen(QPen(mc, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QRectF r = QRectF(mark).adjusted(1, mark.height() * 0.25, -1, -mark.height() * 0.25);
        if (isEnabled())
            p.drawPolyline(QPolygonF({r.topLeft(), QPointF(r.center().x(), r.bottom()), r.topRight()}));
        else
            p.drawPolyline(QPolygonF({r.bottomLeft(), QPointF(r.center().x(), r.top()), r.bottomRight()}));
    } else if (m_type == kFinger || m_type == kFinger2) {
        // A pointer shape; finger2 is its mirror image.
        QRectF r(mark);
        // Points in a unit square, scaled into the mark below; finger2 flips x so it points the
        // other way.
        QPolygonF shape({QPointF(0, 0.35), QPointF(0.55, 0.35), QPointF(0.55, 0.1), QPointF(1.0, 0.5),
                         QPointF(0.55, 0.9), QPointF(0.55, 0.65), QPointF(0, 0.65)});
        for (QPointF &pt : shape) {
            qreal x = m_type == kFinger ? pt.x() : 1.0 - pt.x();
            pt = QPointF(r.left() + x * r.width(), r.top() + pt.y() * r.height());
        }
        p.setPen(Qt::NoPen);
        p.setBrush(mc);
        p.drawPolygon(shape);
    }
    QRect tr = cr;
    // Text starts 6 pixels after the mark, matching the gap counted in sizeHint.
    if (m_type != kNone) tr.setLeft(mark.right() + 6);
    p.setFont(font());
    QColor tc = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    p.setPen(tc);
    if (m_part2.isEmpty()) {
        p.drawText(tr, static_cast<int>(alignment()), text());
        return;
    }
    // With a second text the main text is left-aligned, the second follows after the margin.
    int va = static_cast<int>(alignment() & Qt::AlignVertical_Mask);
    p.drawText(tr, Qt::AlignLeft | va, text());
    // The second text starts after the measured main text plus part2margin.
    QRect t2 = tr.adjusted(QFontMetrics(font()).horizontalAdvance(text()) + m_part2margin, 0, 0, 0);
    p.setFont(ZvFont(m_part2font));
    p.setPen(m_part2color.isValid() ? m_part2color : tc);
    p.drawText(t2, Qt::AlignLeft | va, m_part2);
}

// ---------------------------------------------------------------- CMovingPictureUI
CMovingPictureUI::CMovingPictureUI(QWidget *parent) : QWidget(parent) {
    connect(&m_timer, &QTimer::timeout, this, &CMovingPictureUI::Tick);
}

bool CMovingPictureUI::ApplyAttribute(const QString &name, const QString &value) {
    if (name == u"picture") {
        SetPicture(value);
    } else if (name == u"movespeed") {
        QList<int> v = ZvParseInts(value);
        // Missing numbers default to a step of 10 every 1000 ms.
        SetSpeed(v.value(0, 10), v.value(1, 1000));
    } else if (name == u"direct") {
        // Any value other than left, up or down means right.
        m_direct = value == u"left" ? kLeft : value == u"up" ? kUp : value == u"down" ? kDown : kRight;
        // Starts the movement over from the first position.
        m_counter = 0;
        update();
    } else {
        return false;
    }
    return true;
}

void CMovingPictureUI::SetPicture(const QString &name) {
    SetPixmap(ZvImage(name));
}

void CMovingPictureUI::SetPixmap(const QPixmap &pm) {
    m_pm = pm;
    update();
}

void CMovingPictureUI::SetSpeed(int step, int interval_ms) {
    m_step = qMax(0, step);
    m_interval = qMax(0, interval_ms);
    m_counter = 0;
    Restart();
}

void CMovingPictureUI::Restart() {
    m_timer.stop();
    // Step or interval 0: the picture stays still.
    if (m_step > 0 && m_interval > 0 && isVisible()) m_timer.start(m_interval);
}

void CMovingPictureUI::Tick() {
    ++m_counter;
    // With step 10 the counter runs 0..9 and wraps on the tenth tick, so the offset returns to its
    // start.
    if (m_step * m_counter >= 100) m_counter = 0;  // the offset left the visible range: start over
    update();
}

int CMovingPictureUI::Offset() const {
    QSize s = m_pm.isNull() ? QSize() : m_pm.size() / m_pm.devicePixelRatio();
    bool horiz = m_direct == kRight || m_direct == kLeft;
    // The window over the picture is half its size in the moving direction, and the offset moves
    // within that other half.
    int visible = horiz ? s.width() / 2 : s.height() / 2;
    // With a picture 200 pixels wide, step 10 and counter 3: visible 100, offset 30; for right it
    // becomes 70.
    int off = visible * m_step * m_counter / 100;
    // "right" and "up" count from the far end.
    if (m_direct == kRight || m_direct == kUp) off = visible - off;
    return off;
}

QRect CMovingPictureUI::SourceRect() const {
    if (m_pm.isNull()) return QRect();
    // Sizes here are in logical pixels; paintEvent multiplies by the device pixel ratio to pick
    // from the real pixmap.
    QSize s = m_pm.size() / m_pm.devicePixelRatio();
    if (m_direct == kRight || m_direct == kLeft) return QRect(Offset(), 0, s.width() / 2, s.height());
    return QRect(0, Offset(), s.width(), s.height() / 2);
}

void CMovingPictureUI::paintEvent(QPaintEvent *) {
    if (m_pm.isNull()) return;  // an image that cannot be loaded draws nothing
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QRect src = SourceRect();
    qreal dpr = m_pm.devicePixelRatio();
    QRectF s(src.x() * dpr, src.y() * dpr, src.width() * dpr, src.height() * dpr);
    // The chosen part is stretched over the whole widget.
    p.drawPixmap(QRectF(rect()), m_pm, s);
}

// ---------------------------------------------------------------- CNumberDashUI
CNumberDashUI::CNumberDashUI(QWidget *parent) : QWidget(parent) {}

bool CNumberDashUI::ApplyAttribute(const QString &name, const QString &value) {
    bool ok = false;
    if (name == u"min") {
        m_min = value.toDouble(&ok);
    } else if (name == u"max") {
        m_max = value.toDouble(&ok);
    } else if (name == u"gridsize") {
        m_gridsize = qMax(1, value.toInt());
    } else if (name == u"angle") {
        int a = value.toInt();
        // A negative angle becomes 270; larger angles are capped at a full circle.
        m_angle = a < 0 ? 270 : qMin(a, 360);
    } else if (name == u"depth") {
        m_depth = qMax(1, value.toInt());
    } else if (name == u"color") {
        if (QColor c = ZvParseColor(value); c.isValid()) m_color = c;
    } else if (name == u"indicatecolor") {
        QList<QColor> c = ZvParseColors(value);
        c.removeIf([](const QColor &x) { return !x.isValid(); });
        // Invalid colours are dropped first, then at most the first three are kept for the
        // gradient.
        if (!c.isEmpty()) m_indicate = c.mid(0, 3);
    } else if (name == u"indicatewidth") {
        m_indicatewidth = qMax(0, value.toInt());
    } else if (name == u"statecolor") {
        m_statecolor = ZvParseColors(value);
    } else if (name == u"valuecolor") {
        if (QColor c = ZvParseColor(value); c.isValid()) m_valuecolor = c;
    } else if (name == u"gridcolor") {
        if (QColor c = ZvParseColor(value); c.isValid()) m_gridcolor = c;
    } else if (name == u"font") {
        m_font = value.toInt();
    } else if (name == u"gridfont") {
        m_gridfont = value.toInt();
    } else if (name == u"flag") {
        m_flag = value.toInt();
    } else if (name == u"value") {
        m_value = value.toDouble();
    } else if (name == u"part2") {
        m_part2 = value;
    } else if (name == u"part2font") {
        m_part2font = value.toInt();
    } else if (name == u"part2margin") {
        m_part2margin = value.toInt();
    } else {
        return false;
    }
    update();
    return true;
}

QColor CNumberDashUI::ValueColor() const {
    // statecolor gives the value colour per mode: first for mode 1 (upload), second for mode 2.
    if (m_flag >= 1 && m_flag <= m_statecolor.size() && m_statecolor[m_flag - 1].isValid())
        return m_statecolor[m_flag - 1];
    return m_valuecolor;
}

QString CNumberDashUI::FormatValue(double v) {
    QString suffix;
    // Values of 1000 and above are shown in thousands with an "M" suffix: 2500 gives "2.500M".
    if (v >= 1000) {
        v /= 1000;
        suffix = QStringLiteral("M");
    }
    // Fewer decimals as the value grows: 150 gives "150.0", 56.7 gives "56.70", 3 gives "3.000".
    QString t = v >= 100  ? QString::asprintf("%.1f", v)
                : v >= 10 ? QString::asprintf("%.2f", v)
                          : QString::asprintf("%.3f", v);
    return t + suffix;
}

double CNumberDashUI::FilledSweep() const {
    // A range with max at or below min shows no filled part.
    if (m_max <= m_min) return 0;
    double f = (m_value - m_min) / (m_max - m_min);
    // The fraction is clamped to 0..1; with min 0, max 100, value 25 and angle 270 the sweep is
    // 67.5 degrees.
    return m_angle * qBound(0.0, f, 1.0);
}

void CNumberDashUI::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The pen of width depth is centred on the arc, so the square shrinks by depth to keep the
    // stroke inside.
    qreal side = qMin(width(), height()) - m_depth - 4;
    QRectF arc((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    // The arc is symmetric about the top: it starts at 90 + angle/2 degrees and runs clockwise.
    qreal start = 90 + m_angle / 2.0;
    QPen empty(m_color, m_depth, Qt::SolidLine, Qt::RoundCap);
    p.setPen(empty);
    p.drawArc(arc, qRound(start * 16), qRound(-m_angle * 16.0));

    qreal sweep = FilledSweep();
    if (sweep > 0) {
        QLinearGradient g(arc.topLeft(), arc.topRight());
        for (int i = 0; i < m_indicate.size(); ++i)
            g.setColorAt(m_indicate.size() == 1 ? 0 : qreal(i) / (m_indicate.size() - 1), m_indicate[i]);
        p.setPen(QPen(QBrush(g), m_depth, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(arc, qRound(start * 16), qRound(-sweep * 16));
    }
    // Scale labels inside the arc at each division.
    QPointF c = arc.center();
    qreal r_label = side / 2 - m_depth - 12;
    p.setFont(ZvFont(m_gridfont));
    p.setPen(m_gridcolor);
    for (int i = 0; i <= m_gridsize; ++i) {
        // Division i lies angle*i/gridsize degrees clockwise from the start, so labels run from
        // min at the start to max at the end.
        qreal a = qDegreesToRadians(start - m_angle * qreal(i) / m_gridsize);
        // The sine is subtracted because screen y grows downward.
        QPointF pt(c.x() + r_label * qCos(a), c.y() - r_label * qSin(a));
        double v = m_min + (m_max - m_min) * i / m_gridsize;
        QString t = QString::number(v, 'g', 4);
        QRectF tr(pt.x() - 20, pt.y() - 8, 40, 16);
        p.drawText(tr, Qt::AlignCenter, t);
    }
    // Needle.
    if (m_indicatewidth > 0) {
        // The needle points at the end of the filled sweep, from inside the labels out to the
        // middle of the arc.
        qreal a = qDegreesToRadians(start - sweep);
        qreal r1 = side / 2 - m_depth / 2.0 - 2, r0 = side / 2 - m_depth - 26;
        p.setPen(QPen(m_indicate.last(), m_indicatewidth, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(c.x() + r0 * qCos(a), c.y() - r0 * qSin(a)),
                   QPointF(c.x() + r1 * qCos(a), c.y() - r1 * qSin(a)));
    }
    // Value and unit, centred below the middle.
    QString vt = FormatValue(m_value);
    QFont vf = ZvFont(m_font), uf = ZvFont(m_part2font);
    int vw = QFontMetrics(vf).horizontalAdvance(vt);
    int uw = m_part2.isEmpty() ? 0 : m_part2margin + QFontMetrics(uf).horizontalAdvance(m_part2);
    // Value and unit are centred as one block, with the baseline 18% of the size below the centre.
    qreal x = c.x() - (vw + uw) / 2.0, y = c.y() + side * 0.18;
    p.setFont(vf);
    p.setPen(ValueColor());
    p.drawText(QPointF(x, y), vt);
    if (!m_part2.isEmpty()) {
        p.setFont(uf);
        p.setPen(m_gridcolor);
        p.drawText(QPointF(x + vw + m_part2margin, y), m_part2);
    }
}

// ---------------------------------------------------------------- CDoubleButtonUI
CDoubleButtonUI::CDoubleButtonUI(QWidget *parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    // Without hover events the widget would not repaint when the pointer enters or leaves it.
    setAttribute(Qt::WA_Hover);
}

bool CDoubleButtonUI::ApplyAttribute(const QString &name, const QString &value) {
    auto color = [&](QColor &dst) {
        if (QColor c = ZvParseColor(value); c.isValid()) dst = c;
    };
    if (name == u"type") {
        // Only "rect" chooses rectangles; any other type draws circles.
        m_shape = value == u"rect" ? kRect : kCircle;
    } else if (name == u"color1") {
        color(m_c1);
    } else if (name == u"color2") {
        color(m_c2);
    } else if (name == u"hotcolor1") {
        color(m_hot1);
    } else if (name == u"hotcolor2") {
        color(m_hot2);
    } else if (name == u"line1") {
        m_line1 = qMax(0, value.toInt());
    } else if (name == u"line2") {
        m_line2 = qMax(0, value.toInt());
    } else if (name == u"snap") {
        m_snap = qMax(0, value.toInt());
    } else {
        return false;
    }
    update();
    return true;
}

void CDoubleButtonUI::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = QRectF(rect());
    if (m_shape == kCircle) {
        qreal s = qMin(r.width(), r.height());
        // A circle uses the largest square centred in the widget.
        r = QRectF(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
    }
    // Insetting by half the pen width keeps the outer stroke inside the widget.
    QRectF outer = r.adjusted(m_line1 / 2.0, m_line1 / 2.0, -m_line1 / 2.0, -m_line1 / 2.0);
    // The inner shape sits past the outer line with a gap of snap: with line1 2, snap 3 and line2
    // 2 the outer inset is 1 and the inner inset 6.
    qreal in = m_line1 + m_snap + m_line2 / 2.0;
    QRectF inner = r.adjusted(in, in, -in, -in);
    auto shape = [&](const QRectF &x) {
        if (m_shape == kCircle)
            p.drawEllipse(x);
        else
            p.drawRoundedRect(x, 4, 4);
    };
    p.setBrush(Qt::NoBrush);
    if (m_line1 > 0) {
        p.setPen(QPen(OuterColor(), m_line1));
        shape(outer);
    }
    if (m_line2 > 0) {
        p.setPen(QPen(InnerColor(), m_line2));
        shape(inner);
    }
    // A disabled button draws its text in the offline colour.
    p.setPen(isEnabled() ? InnerColor() : zvcolor::kOffline);
    p.setFont(font());
    p.drawText(r, Qt::AlignCenter, text());
}
