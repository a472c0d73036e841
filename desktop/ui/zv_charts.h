// Charts on Qt Charts: the ping window's scrolling line chart (CLineChartUI) and the traffic window's
// chart (FastChart), which the traffic window fills with axes, series and points.
#pragma once

#include "zv_controls.h"

#include <QChartView>
#include <QLineSeries>
#include <QScatterSeries>
#include <QValueAxis>

class CLineChartUI : public QChartView {
    Q_OBJECT
    ZV_ATTRIBUTES(QChartView)
public:
    explicit CLineChartUI(QWidget *parent = nullptr);
    // Appends a value; values beyond limitx are dropped from the front.
    void AddValue(double v);
    void Clear();
    QList<double> Values() const { return m_values; }
    int LimitX() const { return m_limitx; }
    double YMax() const { return m_y->max(); }
    bool XAxisVisible() const { return m_x->isVisible(); }
    bool YAxisVisible() const { return m_y->isVisible(); }
    QLineSeries *Line() const { return m_line; }
    QScatterSeries *Marks() const { return m_marks; }
    QValueAxis *AxisY() const { return m_y; }

private:
    bool ApplyAttribute(const QString &name, const QString &value);
    void Rebuild();
    QList<double> m_values;
    int m_limitx = 30;
    QLineSeries *m_line;
    QScatterSeries *m_marks;
    QValueAxis *m_x, *m_y;
};

class FastChart : public QChartView {
    Q_OBJECT
public:
    explicit FastChart(QWidget *parent = nullptr);
    void SetAxes(const QString &x_title, const QString &y_title, double x_span, double y_max);
    int AddSeries(const QString &name, const QColor &color, bool area = false);
    void AddPoint(int series, double x, double y);
    void ClearPoints();
    int SeriesCount() const { return m_series.size(); }
    int PointCount(int series) const;
    QValueAxis *AxisX() const { return m_x; }
    QValueAxis *AxisY() const { return m_y; }

private:
    QList<QLineSeries *> m_series;
    QValueAxis *m_x, *m_y;
    double m_span = 60;
};
