/*
 * Draws a capsule of text in one tint, either as a widget or straight onto a caller's painter. The
 * widget's size hint and its paint event both go through pillSize and paint, so a pill drawn
 * without a widget matches one placed in a layout.
 */
#include "gui/common/PillLabel.h"

#include "gui/common/DarkAppearance.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

PillLabel::PillLabel(const QString &text, const QColor &tint, const Look &look, const QFont &font, QWidget *parent)
    : QLabel(text, parent), m_tint(tint), m_look(look)
{
    setFont(font);
    // With a fixed policy the layout gives the label exactly its size hint, which is the measured
    // pill.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSizeF PillLabel::pillSize(const QString &text, const Look &look, const QFont &font)
{
    const QFontMetricsF metrics(font);
    // Both sizes round up so the text never clips. With the default Look, text 30.4 wide and 15.2
    // high gives 31 + 16 by 16 + 8, a 47 by 24 pill.
    return QSizeF(std::ceil(metrics.horizontalAdvance(text)) + 2 * look.horizontalInset,
        std::ceil(metrics.height()) + 2 * look.verticalInset);
}

void PillLabel::paint(
    QPainter &painter, const QRectF &rect, const QString &text, const QColor &tint, const Look &look, const QFont &font)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Half the height as radius makes both ends full semicircles.
    const double radius = rect.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(DarkAppearance::withAlpha(tint, look.fillAlpha));
    painter.drawRoundedRect(rect, radius, radius);
    // A one-point border inside the edge.
    const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(DarkAppearance::withAlpha(tint, look.borderAlpha), 1));
    painter.drawRoundedRect(inner, inner.height() / 2, inner.height() / 2);
    painter.setFont(font);
    painter.setPen(DarkAppearance::withAlpha(tint, look.textAlpha));
    painter.drawText(rect, Qt::AlignCenter, text);
    painter.restore();
}

QSize PillLabel::sizeHint() const
{
    return pillSize(text(), m_look, font()).toSize();
}

void PillLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QSizeF size = pillSize(text(), m_look, font());
    // The pill sits at the left edge, centred vertically: in a label 30 high, a pill 24 high
    // starts at y = 3.
    const QRectF rect(QPointF(0, (height() - size.height()) / 2), size);
    paint(painter, rect, text(), m_tint, m_look, font());
}
