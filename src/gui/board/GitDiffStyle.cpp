/*
 * Maps diff line kinds to text, marker and background colours for a dark ground. Also forwards the
 * diff tints and standard colours to Palette, and makes interface and code fonts scaled from
 * typographic points.
 */
#include "gui/board/GitDiffStyle.h"

#include "gui/common/DarkAppearance.h"
#include "gui/common/Palette.h"

namespace GitDiffStyle {

QColor addedTint()
{
    return Palette::diffAddedTint();
}

QColor removedTint()
{
    return Palette::diffRemovedTint();
}

QColor infoTint()
{
    return Palette::diffInfoTint();
}

QColor textColor(std::optional<LineKind> kind)
{
    // A missing half's text is dimmer than the text of any line kind.
    if (!kind)
        return withAlpha(Palette::white(), 0.30);
    switch (*kind) {
    case LineKind::context:
        return withAlpha(Palette::white(), 0.90);
    case LineKind::addition:
        return Palette::diffAddedText();
    case LineKind::deletion:
        return Palette::diffRemovedText();
    case LineKind::note:
        return withAlpha(Palette::white(), 0.74);
    }
    // Reached only for a value outside the four named kinds, since the switch returns for each of
    // them.
    return Palette::white();
}

QColor markerColor(std::optional<LineKind> kind)
{
    if (!kind)
        return withAlpha(Palette::white(), 0.24);
    switch (*kind) {
    case LineKind::context:
        return withAlpha(Palette::white(), 0.30);
    case LineKind::addition:
        return addedTint();
    case LineKind::deletion:
        return removedTint();
    case LineKind::note:
        return withAlpha(Palette::white(), 0.42);
    }
    return Palette::white();
}

QColor backgroundColor(std::optional<LineKind> kind)
{
    // A missing half has no background, so the sheet shows through.
    if (!kind)
        return Qt::transparent;
    switch (*kind) {
    case LineKind::context:
        return withAlpha(Palette::white(), 0.02);
    case LineKind::addition:
        // Added and removed lines take their own grounds at 0.72 and 0.70 alpha, while context and
        // note lines get only a faint white wash.
        return withAlpha(Palette::diffAddedGround(), 0.72);
    case LineKind::deletion:
        return withAlpha(Palette::diffRemovedGround(), 0.70);
    case LineKind::note:
        return withAlpha(Palette::white(), 0.05);
    }
    return Qt::transparent;
}

QColor standardBlue()
{
    return Palette::blue();
}

QColor standardGreen()
{
    return Palette::green();
}

QColor standardRed()
{
    return Palette::red();
}

QColor standardOrange()
{
    return Palette::orange();
}

// The shell's fonts take typographic points; a layout point is one pixel at
// 96 dots per inch, three quarters of a typographic point.
QFont interfaceFont(double points, QFont::Weight weight)
{
    // For example, kCaption (11) asks DarkAppearance for 8.25.
    return DarkAppearance::interfaceFont(points * 0.75, weight);
}

QFont codeFont(double points, QFont::Weight weight)
{
    // Diff text shows its characters as they are: no ligatures ("->" stays
    // two characters), which also spares the shaping work.
    QFont font = DarkAppearance::codeFont(points * 0.75, weight);
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

} // namespace GitDiffStyle
