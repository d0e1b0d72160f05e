/*
 * Draws one line of text elided to the widget's current width, keeping the full text for text()
 * and for the tooltip when shortened. Setters repaint; anything that changes what fits refreshes
 * the tooltip.
 */
#include "gui/common/ElidedLabel.h"

#include "gui/common/Palette.h"

#include <QPainter>

ElidedLabel::ElidedLabel(QWidget *parent) : QWidget(parent), m_color(Palette::white())
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString &text)
{
    m_text = text;
    updateToolTip();
    updateGeometry();
    update();
}

void ElidedLabel::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    m_elideMode = mode;
    updateToolTip();
    update();
}

QString ElidedLabel::shownText() const
{
    // Recomputed on each call from the current font and width, so painting and tooltip always
    // agree.
    return fontMetrics().elidedText(m_text, m_elideMode, width());
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(m_color);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new width can change whether the text is shortened, so the tooltip is recomputed.
    updateToolTip();
}

QSize ElidedLabel::sizeHint() const
{
    // Asks for the full text width so a layout with room shows it unshortened.
    return QSize(fontMetrics().horizontalAdvance(m_text), fontMetrics().height());
}

QSize ElidedLabel::minimumSizeHint() const
{
    // A zero minimum width lets layouts squeeze the label down to an ellipsis.
    return QSize(0, fontMetrics().height());
}

void ElidedLabel::updateToolTip()
{
    // The tooltip is cleared whenever the whole text fits.
    setToolTip(shownText() == m_text ? QString() : m_text);
}
