// Custom controls drawn by the program. Each takes its layout attributes through SetAttribute(name,
// value) with the attribute texts of the layout files; in a .ui form the same attributes are written as
// dynamic properties (stdset="0"), which reach SetAttribute through ZV_ATTRIBUTES. Attributes a control
// does not know are passed on to the widget as properties.
#pragma once

#include "zv_ui_common.h"

#include <QAbstractButton>
#include <QDynamicPropertyChangeEvent>
#include <QLabel>
#include <QPixmap>
#include <QTimer>

// Routes dynamic property changes (attributes set by a .ui form) to SetAttribute.
#define ZV_ATTRIBUTES(Base)                                                               \
public:                                                                                   \
    bool SetAttribute(const QString &name, const QString &value) {                        \
        if (ApplyAttribute(name, value)) return true;                                     \
        return ZvSetBaseAttribute(this, name, value);                                     \
    }                                                                                     \
                                                                                          \
protected:                                                                                \
    bool event(QEvent *e) override {                                                      \
        if (e->type() == QEvent::DynamicPropertyChange) {                                 \
            QByteArray n = static_cast<QDynamicPropertyChangeEvent *>(e)->propertyName(); \
            ApplyAttribute(QString::fromUtf8(n), property(n.constData()).toString());     \
        }                                                                                 \
        return Base::event(e);                                                            \
    }                                                                                     \
                                                                                          \
private:

// A label with a state mark (point, arrow, pointer) and an optional second text.
class CStateLabelUI : public QLabel {
    Q_OBJECT
    ZV_ATTRIBUTES(QLabel)
public:
    enum MarkType { kNone = 0, kPoint = 1, kArrow = 2, kFinger = 3, kFinger2 = 4 };
    explicit CStateLabelUI(QWidget *parent = nullptr);

    QColor DisabledColor() const { return m_disabled; }
    QColor EnabledColor() const { return m_enabled; }
    QColor Part2Color() const {
        return m_part2color.isValid() ? m_part2color : palette().color(QPalette::WindowText);
    }
    QColor MarkColor() const { return isEnabled() ? m_enabled : m_disabled; }
    QSize MarkSize() const { return m_marksize; }
    MarkType Type() const { return m_type; }
    QString Part2() const { return m_part2; }
    int Part2Margin() const { return m_part2margin; }
    QRect MarkRect() const;
    void SetPart2(const QString &t) {
        m_part2 = t;
        update();
    }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override;
    void changeEvent(QEvent *e) override;

private:
    bool ApplyAttribute(const QString &name, const QString &value);
    QColor m_disabled{zvcolor::kOffline};
    QColor m_enabled{zvcolor::kOffline};
    QColor m_part2color;
    QSize m_marksize{8, 8};
    MarkType m_type = kNone;
    QString m_part2;
    int m_part2font = -1;
    int m_part2margin = 6;
};

// An endlessly moving picture: one half of the image is visible and slides by a step per tick.
class CMovingPictureUI : public QWidget {
    Q_OBJECT
    ZV_ATTRIBUTES(QWidget)
public:
    enum Direction { kRight, kLeft, kUp, kDown };
    explicit CMovingPictureUI(QWidget *parent = nullptr);

    void SetPicture(const QString &name);
    void SetPixmap(const QPixmap &pm);
    void SetSpeed(int step, int interval_ms);
    // One timer tick (the timer calls it; tests call it directly).
    void Tick();
    int Counter() const { return m_counter; }
    int Step() const { return m_step; }
    int Interval() const { return m_interval; }
    Direction Direct() const { return m_direct; }
    bool TimerActive() const { return m_timer.isActive(); }
    // Source rectangle inside the picture for the current counter.
    QRect SourceRect() const;
    // Offset of the visible part in pixels of the picture.
    int Offset() const;

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override { Restart(); }
    void hideEvent(QHideEvent *) override { m_timer.stop(); }

private:
    bool ApplyAttribute(const QString &name, const QString &value);
    void Restart();
    QPixmap m_pm;
    int m_step = 10;
    int m_interval = 1000;
    Direction m_direct = kRight;
    int m_counter = 0;
    QTimer m_timer;  // timer 14
};

// A gauge: an arc from min to max with the current value filled in, scale labels and the value text.
class CNumberDashUI : public QWidget {
    Q_OBJECT
    ZV_ATTRIBUTES(QWidget)
public:
    explicit CNumberDashUI(QWidget *parent = nullptr);
    void SetValue(double v) {
        m_value = v;
        update();
    }
    double Value() const { return m_value; }
    double Min() const { return m_min; }
    double Max() const { return m_max; }
    int Angle() const { return m_angle; }
    int GridSize() const { return m_gridsize; }
    int Flag() const { return m_flag; }
    QList<QColor> IndicateColors() const { return m_indicate; }
    QColor ValueColor() const;
    // The value as shown: "%.1f", "%.2f" or "%.3f" by size; values of 1000 and more in mega units with "M".
    static QString FormatValue(double v);
    // Sweep of the filled arc in degrees for the current value.
    double FilledSweep() const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool ApplyAttribute(const QString &name, const QString &value);
    double m_min = 0, m_max = 100, m_value = 0;
    int m_gridsize = 10, m_angle = 270, m_depth = 12, m_indicatewidth = 3, m_flag = 0;
    int m_font = 5, m_gridfont = 6, m_part2font = 0, m_part2margin = 4;
    QColor m_color{0xE6, 0xEB, 0xF2};
    QList<QColor> m_indicate{QColor(0x4A, 0x9B, 0xFF), QColor(0x2B, 0x74, 0xE8)};
    QList<QColor> m_statecolor;
    QColor m_valuecolor{zvcolor::kText}, m_gridcolor{zvcolor::kTextMuted};
    QString m_part2;
};

// A round or rectangular button drawn as two concentric outlines.
class CDoubleButtonUI : public QAbstractButton {
    Q_OBJECT
    ZV_ATTRIBUTES(QAbstractButton)
public:
    enum Shape { kRect = 1, kCircle = 2 };
    explicit CDoubleButtonUI(QWidget *parent = nullptr);
    Shape ShapeType() const { return m_shape; }
    QColor OuterColor() const { return m_hot && underMouse() ? m_hot1 : m_c1; }
    QColor InnerColor() const { return m_hot && underMouse() ? m_hot2 : m_c2; }
    int Line1() const { return m_line1; }
    int Line2() const { return m_line2; }
    int Snap() const { return m_snap; }
    QSize sizeHint() const override { return {120, 120}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    bool ApplyAttribute(const QString &name, const QString &value);
    Shape m_shape = kCircle;
    QColor m_c1{0x2B, 0x74, 0xE8, 0x60}, m_c2{0x2B, 0x74, 0xE8};
    QColor m_hot1{0x2B, 0x74, 0xE8, 0x90}, m_hot2{0x1F, 0x5E, 0xC9};
    bool m_hot = true;
    int m_line1 = 2, m_line2 = 6, m_snap = 6;
};
