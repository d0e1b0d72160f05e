#pragma once

#include <QColor>
#include <QHash>
#include <QString>

// The one place that names the window's colours, radii and sizes. The style
// sheet (styles/tessaron.qss) refers to them as @name; painted views read them
// here. Views set object names and dynamic properties, never colours.
namespace Palette {

// Surfaces
inline QColor window()
{
    return QColor(0x1e, 0x1f, 0x22);
}
inline QColor base()
{
    return QColor(0x17, 0x18, 0x1a);
}
inline QColor button()
{
    return QColor(0x2b, 0x2d, 0x31);
}
inline QColor separator()
{
    return QColor(0x34, 0x36, 0x3b);
}
inline QColor scrollHandle()
{
    return QColor(0x4a, 0x4d, 0x53);
}

// Text
inline QColor text()
{
    return QColor(0xe6, 0xe6, 0xe6);
}
inline QColor secondaryText()
{
    return QColor(0x9a, 0x9c, 0xa1);
}
inline QColor disabledText()
{
    return QColor(0x7a, 0x7a, 0x7a);
}

// Accents
inline QColor accent()
{
    return QColor(0x3d, 0x7e, 0xff);
}

// The tokens the style sheet may use, name → "#rrggbb" or "rgba(...)" text.
// A view's colour that the sheet needs is added here, once.
QHash<QString, QString> styleTokens();

} // namespace Palette
