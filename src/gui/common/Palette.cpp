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
        {QStringLiteral("success"), cssColor(success())},
        {QStringLiteral("failure"), cssColor(failure())},
        {QStringLiteral("caution"), cssColor(caution())},
        {QStringLiteral("attention"), cssColor(attention())},
        {QStringLiteral("successTint"), cssColor(QColor(success().red(), success().green(), success().blue(), 41))},
        {QStringLiteral("failureTint"), cssColor(QColor(failure().red(), failure().green(), failure().blue(), 41))},
        {QStringLiteral("cardBorder"), cssColor(cardBorder())},
        {QStringLiteral("panelFill"), cssColor(panelFill())},
        {QStringLiteral("panelBorder"), cssColor(panelBorder())},
        {QStringLiteral("selectedRowFill"), cssColor(QColor(255, 255, 255, 38))},
        {QStringLiteral("selectedRowBorder"), cssColor(QColor(255, 255, 255, 71))},
        {QStringLiteral("headerFill"), cssColor(QColor::fromRgbF(0.52f, 0.30f, 0.91f, 0.24f))},
        {QStringLiteral("headerFillEnd"), cssColor(QColor::fromRgbF(0.20f, 0.10f, 0.48f, 0.12f))},
        {QStringLiteral("headerBorder"), cssColor(QColor(255, 255, 255, 41))},
        {QStringLiteral("dimText"), cssColor(QColor(255, 255, 255, 184))},
        {QStringLiteral("jsonKey"), cssColor(jsonKey())},
        {QStringLiteral("jsonString"), cssColor(jsonString())},
        {QStringLiteral("jsonNumber"), cssColor(jsonNumber())},
    };
}

} // namespace Palette
