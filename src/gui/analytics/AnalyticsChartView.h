#pragma once

#include "core/analytics/AnalyticsRecords.h"

#include <QColor>
#include <QList>
#include <QTimeZone>
#include <QWidget>
#include <utility>

// The hourly bar chart of the analytics page, painted: one bar per point,
// spanning its hour, the bars of one hour stacked in series order; a value
// axis on the right, hour marks every `strideHours` hours of the time zone
// below, and the series legend under them. Hover-free.
class AnalyticsChartView final : public QWidget
{
    Q_OBJECT

public:
    struct Series
    {
        QString label;
        QColor color;
    };
    struct Chart
    {
        QList<Analytics::ChartPoint> points;
        QList<Series> series;
        std::pair<TimePoint, TimePoint> domain;
        int strideHours = 6;
        QString valueLabel;
        QTimeZone timeZone = QTimeZone::utc();
    };

    explicit AnalyticsChartView(QWidget *parent = nullptr);

    void setChart(Chart chart);
    const Chart &chart() const { return m_chart; }

    // The texts of the hour marks drawn at the current width, left to right.
    QStringList hourMarkLabels() const;
    // "Mar 8, 6 PM" (or the locale's 24-hour form).
    static QString hourMarkText(const QDateTime &localTime);

    QSize minimumSizeHint() const override { return {240, 320}; }
    QSize sizeHint() const override { return {800, 320}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Layout
    {
        QRectF plot;
        QRectF axisLabels;
        QRectF legend;
        QList<double> valueTicks;
        double valueMax = 1;
    };
    struct HourMark
    {
        double x;
        QString text;
        bool labelled;
    };
    Layout layoutFor(const QRectF &area) const;
    QList<HourMark> hourMarks(const Layout &layout) const;
    double xFor(TimePoint time, const QRectF &plot) const;

    Chart m_chart;
};
