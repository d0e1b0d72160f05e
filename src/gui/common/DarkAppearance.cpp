/*
 * Supplies the shared colours and fonts and sets up the application's look once at startup.
 * Colours come straight from Palette; apply() installs Fusion, a palette built from those colours,
 * the default interface font, the style sheet and the icon theme, in that order.
 */
#include "gui/common/DarkAppearance.h"

#include "gui/common/Palette.h"
#include "gui/common/Style.h"
#include "gui/common/SymbolIcons.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace DarkAppearance {

QColor windowColor()
{
    return Palette::window();
}
QColor baseColor()
{
    return Palette::base();
}
QColor textColor()
{
    return Palette::text();
}
QColor secondaryTextColor()
{
    return Palette::secondaryText();
}
QColor withAlpha(QColor color, double alpha)
{
    // The colour is taken by value, so the caller's copy is unchanged; an alpha of 0.5 gives half
    // opacity.
    color.setAlphaF(float(alpha));
    return color;
}

QColor accentColor()
{
    return Palette::accent();
}
QColor separatorColor()
{
    return Palette::separator();
}

QFont interfaceFont(qreal pointSize, QFont::Weight weight)
{
    QFont font(QStringLiteral("Inter"));
    // The style hint lets Qt choose another sans-serif face when the named family is not
    // installed.
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}

QFont codeFont(qreal pointSize, QFont::Weight weight)
{
    QFont font(QStringLiteral("JetBrains Mono"));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}

void apply(QApplication &application)
{
    // Fusion draws its controls from the palette, so the colours set below take effect.
    application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    const QColor window = windowColor();
    const QColor base = baseColor();
    const QColor text = textColor();
    const QColor disabledText = Palette::disabledText();
    const QColor highlight = accentColor();
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    // Alternate rows use the window colour rather than a third shade.
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, Palette::button());
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Palette::brightText());
    palette.setColor(QPalette::Link, highlight);
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Palette::highlightedText());
    palette.setColor(QPalette::PlaceholderText, disabledText);
    // Disabled text in labels, editors and buttons shares the placeholder colour.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    application.setPalette(palette);
    application.setFont(interfaceFont(10));
    // The style sheet and icon theme come after the palette and font are in place.
    Style::applyTo(application);
    SymbolIcons::registerTheme();
}

} // namespace DarkAppearance
