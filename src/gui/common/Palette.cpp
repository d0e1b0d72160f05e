/*
 * Turns the palette's colours into the text the style sheet uses. styleColors builds the table of
 * names that the sheet may refer to as @name. Each name maps to a palette function or to a colour
 * made here. cssColor writes one colour as style sheet text, and styleTokens runs every entry of
 * the table through it. The table is built afresh on each call, so nothing is cached between
 * calls.
 */
#include "gui/common/Palette.h"

namespace Palette {

QString cssColor(const QColor &color)
{
    // An opaque colour is written as #rrggbb, which has no alpha field. Any other colour goes out
    // as rgba() with its alpha as a fraction printed to three decimals, so a colour at opacity
    // 0.25 ends in 0.250.
    if (color.alpha() == 255)
        return color.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 3));
}

QHash<QString, QColor> styleColors()
{
    // The keys are the names after @ in the sheet, and they are case-sensitive. Some entries have
    // no palette function of their own and get their colour here. The two tints reuse success()
    // and failure() with a fixed alpha, so they follow any change to those two colours.
    return {
        {QStringLiteral("window"), window()},
        {QStringLiteral("base"), base()},
        {QStringLiteral("button"), button()},
        {QStringLiteral("separator"), separator()},
        {QStringLiteral("scrollHandle"), scrollHandle()},
        {QStringLiteral("text"), text()},
        {QStringLiteral("secondaryText"), secondaryText()},
        {QStringLiteral("disabledText"), disabledText()},
        {QStringLiteral("accent"), accent()},
        {QStringLiteral("analyticsCardFill"), analyticsCardFill()},
        {QStringLiteral("analyticsCardStroke"), analyticsCardStroke()},
        {QStringLiteral("success"), success()},
        {QStringLiteral("failure"), failure()},
        {QStringLiteral("caution"), caution()},
        {QStringLiteral("attention"), attention()},
        {QStringLiteral("successTint"), QColor(success().red(), success().green(), success().blue(), 41)},
        {QStringLiteral("failureTint"), QColor(failure().red(), failure().green(), failure().blue(), 41)},
        {QStringLiteral("cardBorder"), cardBorder()},
        {QStringLiteral("panelFill"), panelFill()},
        {QStringLiteral("panelBorder"), panelBorder()},
        {QStringLiteral("selectedRowFill"), QColor(255, 255, 255, 38)},
        {QStringLiteral("selectedRowBorder"), QColor(255, 255, 255, 71)},
        {QStringLiteral("headerFill"), QColor::fromRgbF(0.52f, 0.30f, 0.91f, 0.24f)},
        {QStringLiteral("headerFillEnd"), QColor::fromRgbF(0.20f, 0.10f, 0.48f, 0.12f)},
        {QStringLiteral("headerBorder"), QColor(255, 255, 255, 41)},
        {QStringLiteral("dimText"), QColor(255, 255, 255, 184)},
        {QStringLiteral("jsonKey"), jsonKey()},
        {QStringLiteral("jsonString"), jsonString()},
        {QStringLiteral("jsonNumber"), jsonNumber()},
        {QStringLiteral("red"), red()},
        {QStringLiteral("blue"), blue()},
        {QStringLiteral("green"), green()},
        {QStringLiteral("orange"), orange()},
        {QStringLiteral("yellow"), yellow()},
        {QStringLiteral("gray"), gray()},
        {QStringLiteral("violet"), violet()},
        {QStringLiteral("white"), white()},
        {QStringLiteral("black"), black()},
        {QStringLiteral("positive"), positive()},
        {QStringLiteral("warning"), warning()},
        {QStringLiteral("destructiveText"), destructiveText()},
        {QStringLiteral("accentHover"), accentHover()},
        {QStringLiteral("accentPressed"), accentPressed()},
        {QStringLiteral("accentDisabled"), accentDisabled()},
        {QStringLiteral("accentDisabledText"), accentDisabledText()},
        {QStringLiteral("detailPanel"), detailPanel()},
        {QStringLiteral("conversation"), conversation()},
        {QStringLiteral("sheetBackdrop"), sheetBackdrop()},
        {QStringLiteral("segment"), segment()},
        {QStringLiteral("segmentChecked"), segmentChecked()},
        {QStringLiteral("titleGlow"), titleGlow()},
    };
}

QHash<QString, QString> styleTokens()
{
    QHash<QString, QString> tokens;
    // Style::sheet looks names up in this same table, so a name is usable in the sheet only once
    // it is listed in styleColors.
    const QHash<QString, QColor> colors = styleColors();
    for (auto it = colors.cbegin(); it != colors.cend(); ++it)
        tokens.insert(it.key(), cssColor(it.value()));
    return tokens;
}

} // namespace Palette
