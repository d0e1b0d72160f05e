/*
 * Paints the analytics bar chart from a Chart value handed in by setChart. layoutFor derives the
 * value ticks from the tallest hourly stack and splits the widget into plot, hour-label strip and
 * legend strip. hourMarks walks the time domain for the stride's whole hours and decides which of
 * them get a label. paintEvent runs both on the current rect, and hourMarkLabels calls them the
 * same way, so it reports the labels painted at the present size. xFor maps times linearly across
 * the plot from the chart's domain.
 */
#include "gui/analytics/AnalyticsChartView.h"

#include "gui/common/DarkAppearance.h"
#include "gui/common/Palette.h"

#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <map>

namespace {

// Corner radius of the plot's filled background and its outline; the grid and the bars are clipped
// to the same shape.
constexpr double kPlotRadius = 10.0;
constexpr double kBarRadius = 5.0;
// Bars are painted at this opacity, so the grid lines behind them show through.
constexpr double kBarOpacity = 0.68;
// Each bar spans one hour of the time axis.
constexpr double kHour = 3600.0;

QFont axisFont()
{
    return DarkAppearance::interfaceFont(9);
}

// Ticks 0, step, … up to at least `maximum`, with a step of 1, 2 or 5 × 10ⁿ.
QList<double> niceTicks(double maximum, double &top)
{
    // Zero, negative or NaN maxima fall back to 1, so log10 below gets a positive argument and the
    // axis still has ticks 0 and 1.
    if (!(maximum > 0))
        maximum = 1;
    // Aims for about four intervals. The step is the smallest of 1, 2, 5 or 10 times the power of
    // ten at or below a quarter of the maximum that covers that quarter. For 37: rough 9.25,
    // magnitude 1, step 10, top 40, ticks 0, 10, 20, 30, 40.
    const double rough = maximum / 4.0;
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    double step = magnitude;
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        step = factor * magnitude;
        if (rough <= step)
            break;
    }
    // Maxima of at least one get whole-number steps. For a maximum of 1 the loop picks 0.5, and
    // this raises it to 1.
    if (step < 1 && maximum >= 1)
        step = 1;
    top = std::ceil(maximum / step) * step;
    QList<double> ticks;
    // The half-step slack keeps the top tick despite floating-point drift in the repeated
    // additions.
    for (double value = 0; value <= top + step / 2; value += step)
        ticks.append(value);
    return ticks;
}

QString tickText(double value)
{
    // Shortest round-trip form in the user's locale, so whole ticks show without decimals.
    return QLocale().toString(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

AnalyticsChartView::AnalyticsChartView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("analyticsChart"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void AnalyticsChartView::setChart(Chart chart)
{
    m_chart = std::move(chart);
    update();
}

QString AnalyticsChartView::hourMarkText(const QDateTime &localTime)
{
    const QLocale locale;
    const QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // A short time format that contains an am/pm marker is taken as the sign of a 12-hour locale.
    const bool twelveHour = timeFormat.contains(u'a', Qt::CaseInsensitive);
    return locale.toString(localTime, twelveHour ? QStringLiteral("MMM d, h AP") : QStringLiteral("MMM d, HH"));
}

double AnalyticsChartView::xFor(TimePoint time, const QRectF &plot) const
{
    const double span = m_chart.domain.second.secondsSince(m_chart.domain.first);
    // An empty, inverted or NaN domain puts every time at the plot's left edge instead of dividing
    // by zero.
    if (!(span > 0))
        return plot.left();
    return plot.left() + time.secondsSince(m_chart.domain.first) / span * plot.width();
}

AnalyticsChartView::Layout AnalyticsChartView::layoutFor(const QRectF &area) const
{
    Layout layout;
    std::map<double, double> stacks;
    // Stacks are keyed by the hour's reference seconds, the same key paintEvent groups bars by.
    // Negative values add nothing, so the axis top matches the tallest painted stack.
    for (const Analytics::ChartPoint &point : m_chart.points)
        stacks[point.hour.referenceSeconds()] += std::max(0.0, point.value);
    double maximum = 0;
    for (const auto &[hour, total] : stacks)
        maximum = std::max(maximum, total);
    layout.valueTicks = niceTicks(maximum, layout.valueMax);

    const QFontMetricsF metrics(axisFont());
    double labelWidth = 0;
    // The widest tick label sets how much of the right side is kept free of the plot for the value
    // labels.
    for (double tick : layout.valueTicks)
        labelWidth = std::max(labelWidth, metrics.horizontalAdvance(tickText(tick)));
    const double lineHeight = metrics.height();
    const double legendHeight = lineHeight + 8;
    const double axisHeight = lineHeight + 6;
    layout.legend = QRectF(area.left(), area.bottom() - legendHeight, area.width(), legendHeight);
    layout.axisLabels = QRectF(area.left(), layout.legend.top() - axisHeight, area.width(), axisHeight);
    // Half a line is left above the plot so the top tick's label, centred on its grid line, is not
    // cut off. The half-pixel offsets put 1-pixel lines on pixel centres.
    layout.plot = QRectF(area.left() + 0.5, area.top() + lineHeight / 2 + 0.5, area.width() - labelWidth - 10,
        layout.axisLabels.top() - area.top() - lineHeight / 2 - 1);
    return layout;
}

QList<AnalyticsChartView::HourMark> AnalyticsChartView::hourMarks(const Layout &layout) const
{
    QList<HourMark> marks;
    const auto &[lower, upper] = m_chart.domain;
    if (!(upper > lower) || m_chart.strideHours <= 0)
        return marks;
    const QFontMetricsF metrics(axisFont());
    // Starts far to the left, so the first mark that fits inside the strip is always labelled.
    double lastLabelRight = -1e9;
    // Whole hours of the zone whose hour of the day is a multiple of the stride.
    for (double t = std::ceil(lower.unixSeconds() / 900.0) * 900.0; t <= upper.unixSeconds(); t += 900.0) {
        const QDateTime local = QDateTime::fromSecsSinceEpoch(qint64(t), m_chart.timeZone);
        if (local.time().minute() != 0 || local.time().second() != 0 || local.time().hour() % m_chart.strideHours != 0)
            continue;
        const double x = xFor(TimePoint::fromUnixSeconds(t), layout.plot);
        const QString text = hourMarkText(local);
        const double width = metrics.horizontalAdvance(text);
        // A label that would run into the previous one or off the plot is left out.
        const bool labelled = x - width / 2 >= lastLabelRight + 6 && x + width / 2 <= layout.axisLabels.right()
            && x - width / 2 >= layout.axisLabels.left();
        if (labelled)
            lastLabelRight = x + width / 2;
        // Unlabelled marks are kept as well, because each one still draws a vertical grid line.
        marks.append(HourMark {x, text, labelled});
    }
    return marks;
}

QStringList AnalyticsChartView::hourMarkLabels() const
{
    QStringList labels;
    // Uses the widget's current rect, the same input paintEvent lays out with.
    for (const HourMark &mark : hourMarks(layoutFor(QRectF(rect()))))
        if (mark.labelled)
            labels.append(mark.text);
    return labels;
}

void AnalyticsChartView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Layout layout = layoutFor(QRectF(rect()));
    const QRectF plot = layout.plot;
    // The widget is too small to draw into, so nothing is painted, not even the legend.
    if (plot.width() <= 2 || plot.height() <= 2)
        return;
    const QColor gridColor = Palette::analyticsCardStroke();
    const QColor labelColor = Palette::secondaryText();
    painter.setFont(axisFont());
    const QFontMetricsF metrics(painter.font());

    QPainterPath plotShape;
    plotShape.addRoundedRect(plot, kPlotRadius, kPlotRadius);
    painter.fillPath(plotShape, Palette::analyticsPlotFill());

    // valueMax is at least one tick step and never zero, so this does not divide by zero. A value
    // of 0 maps to the plot's bottom and valueMax maps to its top.
    auto yFor = [&](double value) { return plot.bottom() - value / layout.valueMax * plot.height(); };

    // Grid, clipped to the plot's rounded shape.
    painter.save();
    painter.setClipPath(plotShape);
    painter.setPen(QPen(gridColor, 1));
    for (double tick : layout.valueTicks)
        painter.drawLine(QPointF(plot.left(), yFor(tick)), QPointF(plot.right(), yFor(tick)));
    const QList<HourMark> marks = hourMarks(layout);
    for (const HourMark &mark : marks)
        painter.drawLine(QPointF(mark.x, plot.top()), QPointF(mark.x, plot.bottom()));

    // Bars: each hour's values stacked in series order.
    QHash<QString, QColor> colors;
    // A series' position in m_chart.series decides its place in each stack, lowest first.
    QHash<QString, int> order;
    for (qsizetype i = 0; i < m_chart.series.size(); ++i) {
        colors.insert(m_chart.series[i].label, m_chart.series[i].color);
        order.insert(m_chart.series[i].label, int(i));
    }
    // Only positive values get a bar. Grouping by the same key as layoutFor keeps every stack's
    // height within valueMax.
    std::map<double, QList<const Analytics::ChartPoint *>> byHour;
    for (const Analytics::ChartPoint &point : m_chart.points)
        if (point.value > 0)
            byHour[point.hour.referenceSeconds()].append(&point);
    painter.setOpacity(kBarOpacity);
    painter.setPen(Qt::NoPen);
    for (auto &[hour, points] : byHour) {
        // Points of series that are not listed sort after all listed ones (rank 99), and
        // stable_sort keeps the input order among equal ranks.
        std::stable_sort(points.begin(), points.end(), [&](const auto *a, const auto *b) {
            return order.value(a->metricLabel, 99) < order.value(b->metricLabel, 99);
        });
        const TimePoint start = TimePoint::fromReferenceSeconds(hour);
        const double left = xFor(start, plot);
        const double right = xFor(start.addSeconds(kHour), plot);
        // A gap of a tenth of the bar's width on each side, at most one pixel, separates
        // neighbouring hours.
        const double inset = std::min(1.0, (right - left) * 0.1);
        double base = 0;
        for (const Analytics::ChartPoint *point : points) {
            const QRectF bar(QPointF(left + inset, yFor(base + point->value)), QPointF(right - inset, yFor(base)));
            // The radius is capped at half the bar's width and height, so thin or short segments
            // still get a valid rounded rectangle.
            const double radius = std::min({kBarRadius, bar.width() / 2, bar.height() / 2});
            QPainterPath shape;
            shape.addRoundedRect(bar, radius, radius);
            // Points of an unlisted series fall back to the accent colour.
            painter.fillPath(shape, colors.value(point->metricLabel, Palette::accent()));
            base += point->value;
        }
    }
    painter.setOpacity(1.0);
    painter.restore();

    painter.setPen(QPen(gridColor, 1));
    // The outline is drawn after restore, outside the clip, so its stroke is not cut in half at
    // the plot's edge.
    painter.drawPath(plotShape);

    // Value labels on the right, hour labels below.
    painter.setPen(labelColor);
    for (double tick : layout.valueTicks) {
        // Each value label is centred vertically on its grid line and may use the room from the
        // plot to the widget's right edge.
        const QRectF box(
            plot.right() + 6, yFor(tick) - metrics.height() / 2, width() - plot.right() - 6, metrics.height());
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, tickText(tick));
    }
    for (const HourMark &mark : marks) {
        if (!mark.labelled)
            continue;
        const double width = metrics.horizontalAdvance(mark.text);
        painter.drawText(QRectF(mark.x - width / 2, layout.axisLabels.top() + 4, width + 1, metrics.height()),
            Qt::AlignCenter, mark.text);
    }

    // The chart's own legend.
    double x = layout.legend.left();
    // Entries run left to right: an 8-pixel dot, a 12-pixel lead to the text, then 14 pixels
    // before the next entry. Entries past the width are not wrapped.
    const double centreY = layout.legend.center().y() + 2;
    for (const Series &series : m_chart.series) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(series.color);
        painter.drawEllipse(QPointF(x + 4, centreY), 4, 4);
        painter.setPen(labelColor);
        const double width = metrics.horizontalAdvance(series.label);
        painter.drawText(QRectF(x + 12, centreY - metrics.height() / 2, width + 1, metrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter, series.label);
        x += 12 + width + 14;
    }
}
