#include "gui/common/Palette.h"

namespace Palette {

namespace {
    QString cssColor(const QColor &color)
    {
        if (color.alpha() == 255)
            return color.name(QColor::HexRgb);
        return QStringLiteral("rgba(%1, %2, %3, %4)")
            .arg(color.red())
            .arg(color.green())
            .arg(color.blue())
            .arg(QString::number(color.alphaF(), 'f', 3));
    }
} // namespace

QHash<QString, QString> styleTokens()
{
    return {
        {QStringLiteral("window"), cssColor(window())},
        {QStringLiteral("base"), cssColor(base())},
        {QStringLiteral("button"), cssColor(button())},
        {QStringLiteral("separator"), cssColor(separator())},
        {QStringLiteral("scrollHandle"), cssColor(scrollHandle())},
        {QStringLiteral("text"), cssColor(text())},
        {QStringLiteral("secondaryText"), cssColor(secondaryText())},
        {QStringLiteral("disabledText"), cssColor(disabledText())},
        {QStringLiteral("accent"), cssColor(accent())},
        {QStringLiteral("analyticsCardFill"), cssColor(analyticsCardFill())},
        {QStringLiteral("analyticsCardStroke"), cssColor(analyticsCardStroke())},
    };
}

} // namespace Palette
