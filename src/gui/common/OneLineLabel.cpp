#include "gui/common/OneLineLabel.h"

#include <QEvent>
#include <algorithm>

OneLineLabel::OneLineLabel(QWidget *parent) : QLabel(parent)
{
    // Names and paths come from users and the network: text, never markup.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void OneLineLabel::setText(const QString &text)
{
    if (text == m_fullText)
        return;
    m_fullText = text;
    updateGeometry();
    fit();
}

void OneLineLabel::setElideMode(Qt::TextElideMode mode)
{
    m_elideMode = mode;
    fit();
}

QSize OneLineLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    return QSize(fontMetrics().horizontalAdvance(m_fullText) + margins.left() + margins.right() + 2 * margin(),
        QLabel::sizeHint().height());
}

QSize OneLineLabel::minimumSizeHint() const
{
    // Room for the ellipsis alone; the layout may give it less.
    const QMargins margins = contentsMargins();
    return QSize(std::min(sizeHint().width(),
                     fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + margins.left() + margins.right()),
        QLabel::minimumSizeHint().height());
}

void OneLineLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    fit();
}

void OneLineLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateGeometry();
        fit();
    }
}

void OneLineLabel::fit()
{
    const int room = contentsRect().width() - 2 * margin() - std::max(0, indent());
    // The text whole when its advance fits: the size hint gives it exactly
    // that, and the eliding measure can come out a pixel wider.
    const QFontMetrics metrics = fontMetrics();
    const QString shown = metrics.horizontalAdvance(m_fullText) <= room
        ? m_fullText
        : metrics.elidedText(m_fullText, m_elideMode, std::max(0, room));
    if (QLabel::text() != shown)
        QLabel::setText(shown);
    setToolTip(shown == m_fullText ? QString() : m_fullText);
}
