/*
 * Two chart views on Qt Charts. CLineChartUI keeps its own list of values, capped at limitx, and
 * rebuilds all points from it on every change, scaling the vertical axis to the largest value; its
 * look is set by named attributes. FastChart keeps no value list: callers set the axes, add series
 * and append points with their own x. Each series then keeps only one x span of points while the
 * horizontal axis slides along.
 */
#include "zv_charts.h"

#include <QAreaSeries>
#include <QLegendMarker>

namespace {
// Shared look: square white background, small margins and no legend (FastChart shows its legend
// again).
void PlainChart(QChart *c) {
    c->setBackgroundRoundness(0);
    c->setBackgroundBrush(Qt::white);
    c->setMargins(QMargins(4, 4, 4, 4));
    c->legend()->hide();
}

void StyleAxis(QValueAxis *a) {
    a->setLabelsFont(ZvFont(6));
    a->setLabelsColor(zvcolor::kTextMuted);
    a->setLinePenColor(zvcolor::kBorder);
    a->setGridLineColor(QColor(0xEE, 0xF1, 0xF5));
}
}  // namespace

CLineChartUI::CLineChartUI(QWidget *parent) : QChartView(parent) {
    setRenderHint(QPainter::Antialiasing);
    setFrameShape(QFrame::NoFrame);
    setBackgroundBrush(Qt::white);
    auto *c = new QChart;
    PlainChart(c);
    m_line = new QLineSeries;
    m_marks = new QScatterSeries;
    m_line->setPen(QPen(zvcolor::kPrimary, 2));
    // Marker size 0 keeps the points hidden until a marksize attribute enlarges them.
    m_marks->setMarkerSize(0);
    m_marks->setColor(zvcolor::kPrimary);
    m_marks->setBorderColor(Qt::white);
    c->addSeries(m_line);
    c->addSeries(m_marks);
    m_x = new QValueAxis;
    m_y = new QValueAxis;
    StyleAxis(m_x);
    StyleAxis(m_y);
    m_x->setLabelsVisible(false);
    m_x->setTickCount(6);
    m_y->setTickCount(5);
    m_y->setLabelFormat(QStringLiteral("%d"));
    c->addAxis(m_x, Qt::AlignBottom);
    c->addAxis(m_y, Qt::AlignLeft);
    // Line and marks use the same two axes, so each mark sits on its line point.
    for (QXYSeries *s : {static_cast<QXYSeries *>(m_line), static_cast<QXYSeries *>(m_marks)}) {
        s->attachAxis(m_x);
        s->attachAxis(m_y);
    }
    setChart(c);
    Rebuild();
}

bool CLineChartUI::ApplyAttribute(const QString &name, const QString &value) {
    // A colour is applied only when the value parses; an unparseable value leaves the old colour.
    auto color = [&](auto set) {
        if (QColor c = ZvParseColor(value); c.isValid()) set(c);
    };
    if (name == u"axis") {
        // which axes to draw: "x", "y", "xy" (or "both"), "none"
        bool both = value == u"both";
        m_x->setVisible(both || value.contains(u'x'));
        m_y->setVisible(both || value.contains(u'y'));
    } else if (name == u"limitx") {
        // At least two positions; shrinking drops the oldest values so the list fits the new
        // limit.
        m_limitx = qMax(2, value.toInt());
        while (m_values.size() > m_limitx) m_values.removeFirst();
        Rebuild();
    } else if (name == u"xcolor") {
        color([this](QColor c) { m_x->setLinePenColor(c); });
    } else if (name == u"ycolor") {
        color([this](QColor c) { m_y->setLinePenColor(c); });
    } else if (name == u"xfont") {
        m_x->setLabelsFont(ZvFont(value.toInt()));
    } else if (name == u"yfont") {
        m_y->setLabelsFont(ZvFont(value.toInt()));
    } else if (name == u"gridcolor") {
        color([this](QColor c) {
            m_x->setGridLineColor(c);
            m_y->setGridLineColor(c);
        });
    } else if (name == u"gridsize") {
        // gridsize counts intervals: "4" gives 5 ticks on both axes.
        int n = qMax(2, value.toInt() + 1);
        m_x->setTickCount(n);
        m_y->setTickCount(n);
    } else if (name == u"desccolor") {
        color([this](QColor c) { m_y->setTitleBrush(c); });
    } else if (name == u"descfont") {
        m_y->setTitleFont(ZvFont(value.toInt()));
    } else if (name == u"ydesc") {
        m_y->setTitleText(value);
    } else if (name == u"markcolor") {
        color([this](QColor c) { m_marks->setColor(c); });
    } else if (name == u"marksize") {
        int s = qMax(0, value.toInt());
        m_marks->setMarkerSize(s);
        // Size 0 also hides the mark series.
        m_marks->setVisible(s > 0);
    } else if (name == u"linecolor") {
        color([this](QColor c) {
            QPen p = m_line->pen();
            p.setColor(c);
            m_line->setPen(p);
        });
    } else if (name == u"linesize") {
        QPen p = m_line->pen();
        p.setWidth(qMax(1, value.toInt()));
        m_line->setPen(p);
    } else if (name == u"marginx" || name == u"marginy") {
        QList<int> v = ZvParseInts(value);
        QMargins m = chart()->margins();
        // Needs exactly two numbers (left and right, or top and bottom); otherwise the margins
        // stay as they were, though the name still counts as known.
        if (v.size() == 2) {
            if (name == u"marginx") {
                m.setLeft(v[0]);
                m.setRight(v[1]);
            } else {
                m.setTop(v[0]);
                m.setBottom(v[1]);
            }
            chart()->setMargins(m);
        }
    } else {
        return false;
    }
    return true;
}

void CLineChartUI::AddValue(double v) {
    // With limitx 30, the thirty-first value pushes out the first, so points always sit at x
    // 0..29.
    m_values << v;
    while (m_values.size() > m_limitx) m_values.removeFirst();
    Rebuild();
}

void CLineChartUI::Clear() {
    m_values.clear();
    Rebuild();
}

void CLineChartUI::Rebuild() {
    QList<QPointF> pts;
    double top = 0;
    for (int i = 0; i < m_values.size(); ++i) {
        pts << QPointF(i, m_values[i]);
        top = qMax(top, m_values[i]);
    }
    m_line->replace(pts);
    m_marks->replace(pts);
    // The x range always covers the whole limit, so a short list fills only the left part of the
    // chart.
    m_x->setRange(0, m_limitx - 1);
    // The vertical scale follows the largest value shown, rounded up to a readable step.
    // Steps 10, 20, 50, 100, 200, 500, ...
    double ceil = 10;
    // Factors alternate 2, 2.5, 2, 2, 2.5, ... giving 20, 50, 100, 200, 500; a largest value of 73
    // stops at 100, and values up to 10 keep 10. The 60-step cap bounds the loop.
    for (int i = 0; ceil < top && i < 60; ++i) ceil *= (i % 3 == 1) ? 2.5 : 2;
    m_y->setRange(0, ceil);
}

FastChart::FastChart(QWidget *parent) : QChartView(parent) {
    setRenderHint(QPainter::Antialiasing);
    setFrameShape(QFrame::NoFrame);
    setBackgroundBrush(Qt::white);
    auto *c = new QChart;
    PlainChart(c);
    // Unlike the line chart, the legend is shown at the top so the series names can be read.
    c->legend()->show();
    c->legend()->setAlignment(Qt::AlignTop);
    c->legend()->setFont(ZvFont(6));
    m_x = new QValueAxis;
    m_y = new QValueAxis;
    StyleAxis(m_x);
    StyleAxis(m_y);
    m_x->setLabelFormat(QStringLiteral("%d"));
    m_y->setLabelFormat(QStringLiteral("%.0f"));
    c->addAxis(m_x, Qt::AlignBottom);
    c->addAxis(m_y, Qt::AlignLeft);
    setChart(c);
}

void FastChart::SetAxes(const QString &x_title, const QString &y_title, double x_span, double y_max) {
    m_x->setTitleText(x_title);
    m_y->setTitleText(y_title);
    m_x->setTitleFont(ZvFont(6));
    m_y->setTitleFont(ZvFont(6));
    // The span is the width of the sliding x window used by AddPoint and ClearPoints.
    m_span = x_span;
    m_x->setRange(0, x_span);
    m_y->setRange(0, y_max);
}

int FastChart::AddSeries(const QString &name, const QColor &color, bool area) {
    auto *s = new QLineSeries;
    s->setName(name);
    s->setPen(QPen(color, 2));
    if (area) {
        // With area the chart gets only the area series built over the line; the line series is
        // still kept in m_series to receive the points.
        auto *a = new QAreaSeries(s);
        a->setName(name);
        QColor fill = color;
        fill.setAlpha(50);
        a->setBrush(fill);
        a->setPen(QPen(color, 2));
        chart()->addSeries(a);
        a->attachAxis(m_x);
        a->attachAxis(m_y);
    } else {
        chart()->addSeries(s);
        s->attachAxis(m_x);
        s->attachAxis(m_y);
    }
    m_series << s;
    // This index is what AddPoint and PointCount take.
    return static_cast<int>(m_series.size()) - 1;
}

void FastChart::AddPoint(int series, double x, double y) {
    // An unknown series index is ignored.
    if (series < 0 || series >= m_series.size()) return;
    QLineSeries *s = m_series[series];
    s->append(x, y);
    // Keep one span of points and let the axis follow the newest.
    while (s->count() > 0 && s->at(0).x() < x - m_span) s->remove(0);
    if (x > m_x->max()) m_x->setRange(x - m_span, x);
    // The y axis only grows, with 20% room above the new peak; ClearPoints leaves it as it is.
    if (y > m_y->max()) m_y->setMax(y * 1.2);
}

void FastChart::ClearPoints() {
    for (QLineSeries *s : m_series) s->clear();
    // Series are emptied but kept, and the x window returns to 0..span.
    m_x->setRange(0, m_span);
}

int FastChart::PointCount(int series) const {
    return series >= 0 && series < m_series.size() ? m_series[series]->count() : 0;
}
