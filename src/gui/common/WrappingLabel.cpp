#include "gui/common/WrappingLabel.h"

WrappingLabel::WrappingLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

QSize WrappingLabel::minimumSizeHint() const
{
    // A few characters wide: the layout may narrow it that far.
    const QSize natural = QLabel::minimumSizeHint();
    return QSize(std::min(natural.width(), fontMetrics().averageCharWidth() * 4), natural.height());
}
