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

// Text drawn on the selection, and the application palette's bright text.
inline QColor highlightedText()
{
    return QColor(0xff, 0xff, 0xff);
}
inline QColor brightText()
{
    return QColor(0xff, 0x00, 0x00);
}

// Analytics: the chart's series (the system green, red and orange at 74%),
// the cards' fill and outline, and the chart's plot area.
inline QColor analyticsSucceeded()
{
    return QColor(0x30, 0xd1, 0x58, 189);
}
inline QColor analyticsFailed()
{
    return QColor(0xff, 0x45, 0x3a, 189);
}
inline QColor analyticsRunning()
{
    return QColor(0xff, 0x9f, 0x0a, 189);
}
inline QColor analyticsCardFill()
{
    return QColor(255, 255, 255, 10);
}
inline QColor analyticsCardStroke()
{
    return QColor(255, 255, 255, 20);
}
inline QColor analyticsPlotFill()
{
    return QColor(255, 255, 255, 8);
}
// Meaning
inline QColor success()
{
    return QColor(0x32, 0xd7, 0x4b);
}
inline QColor failure()
{
    return QColor(0xff, 0x45, 0x3a);
}
inline QColor caution()
{
    return QColor(0xff, 0xd6, 0x0a);
}
inline QColor attention()
{
    return QColor(0xff, 0x9f, 0x0a);
}

// Agent tool pages: cards on the page backdrop and the JSON tree's colours.
inline QColor cardBorder()
{
    return QColor(0x9a, 0x9c, 0xa1, 64);
}
inline QColor panelFill()
{
    return QColor(255, 255, 255, 15);
}
inline QColor panelBorder()
{
    return QColor(255, 255, 255, 36);
}
inline QColor jsonKey()
{
    return QColor::fromRgbF(0.76f, 0.60f, 1.0f);
}
inline QColor jsonString()
{
    return QColor::fromRgbF(0.64f, 0.87f, 1.0f);
}
inline QColor jsonNumber()
{
    return QColor::fromRgbF(0.97f, 0.78f, 0.44f);
}

// Named system colours (cards, tags, pills, diffs, marks)
inline QColor red()
{
    return QColor(0xff, 0x45, 0x3a);
}
inline QColor blue()
{
    return QColor(0x0a, 0x84, 0xff);
}
inline QColor green()
{
    return QColor(0x30, 0xd1, 0x58);
}
inline QColor orange()
{
    return QColor(0xff, 0x9f, 0x0a);
}
inline QColor yellow()
{
    return QColor(0xff, 0xd6, 0x0a);
}
inline QColor gray()
{
    return QColor(0x8e, 0x8e, 0x93);
}
inline QColor violet()
{
    return QColor(0xa8, 0x8b, 0xfa);
}
inline QColor white()
{
    return QColor(0xff, 0xff, 0xff);
}
inline QColor black()
{
    return QColor(0x00, 0x00, 0x00);
}

// Status marks: a healthy check, a busy terminal, a good outcome
inline QColor positive()
{
    return QColor(0x34, 0xc7, 0x59);
}
inline QColor warning()
{
    return QColor(0xff, 0x95, 0x00);
}
// Text of a destructive alert button
inline QColor destructiveText()
{
    return QColor(0xff, 0x6b, 0x63);
}

// The prominent (accent) button's other states
inline QColor accentHover()
{
    return QColor(0x56, 0x92, 0xff);
}
inline QColor accentPressed()
{
    return QColor(0x2f, 0x66, 0xd6);
}
inline QColor accentDisabled()
{
    return QColor(0x2b, 0x3a, 0x5c);
}
inline QColor accentDisabledText()
{
    return QColor(0x8a, 0x93, 0xa6);
}

// Panels and grounds of single views
// A web view before its first page has drawn, and behind a page that could
// not be loaded: the window's panel, opaque.
inline QColor webViewGround()
{
    return QColor(0x2a, 0x2b, 0x2e);
}
// Behind a loaded page that paints no background of its own: what browsers use.
inline QColor webPageDefault()
{
    return QColor(0xff, 0xff, 0xff);
}
inline QColor detailPanel()
{
    return QColor(0x1c, 0x1d, 0x20);
}
inline QColor conversation()
{
    return QColor(0x17, 0x19, 0x21);
}
inline QColor sheetBackdrop()
{
    return QColor(0x12, 0x14, 0x18);
}
inline QColor segment()
{
    return QColor(0x26, 0x27, 0x2b);
}
inline QColor segmentChecked()
{
    return QColor(0x3a, 0x3c, 0x42);
}
inline QColor titleGlow()
{
    return QColor(0xfa, 0x6b, 0x6b);
}
inline QColor voiceCard()
{
    return QColor(0x12, 0x0e, 0x22);
}
// The dictation overlay: the backdrop under its glass, the second shadow
// and the orb's halo, filaments, core, highlight and rim.
inline QColor voiceShadowTint()
{
    return QColor::fromRgbF(0.50f, 0.40f, 0.65f);
}
inline QColor voiceOrbHalo()
{
    return QColor::fromRgbF(0.55f, 0.45f, 0.70f);
}
inline QColor voiceOrbHaloEdge()
{
    return QColor::fromRgbF(0.50f, 0.40f, 0.65f);
}
inline QColor voiceOrbFilamentGlow()
{
    return QColor::fromRgbF(0.62f, 0.52f, 0.78f);
}
inline QColor voiceOrbFilament()
{
    return QColor::fromRgbF(0.68f, 0.58f, 0.82f);
}
inline QColor voiceOrbCoreLight()
{
    return QColor::fromRgbF(0.58f, 0.48f, 0.72f);
}
inline QColor voiceOrbCoreMid()
{
    return QColor::fromRgbF(0.42f, 0.36f, 0.58f);
}
inline QColor voiceOrbCoreDark()
{
    return QColor::fromRgbF(0.30f, 0.26f, 0.44f);
}
inline QColor voiceOrbRim()
{
    return QColor::fromRgbF(0.65f, 0.55f, 0.80f);
}
inline QColor voiceOrbHighlight()
{
    return QColor::fromRgbF(0.65f, 0.55f, 0.80f);
}
inline QColor switchKnobDisabled()
{
    return QColor(0xaa, 0xaa, 0xaa);
}

// Diffs: the tints of added, removed and informational lines, the text of
// added and removed lines, their row grounds, the hunk header's ground and
// the diff sheet's diagonal gradient.
inline QColor diffAddedTint()
{
    return QColor::fromRgbF(0.30f, 0.84f, 0.48f);
}
inline QColor diffRemovedTint()
{
    return QColor::fromRgbF(0.95f, 0.42f, 0.40f);
}
inline QColor diffInfoTint()
{
    return QColor::fromRgbF(0.58f, 0.78f, 0.98f);
}
inline QColor diffAddedText()
{
    return QColor::fromRgbF(0.84f, 0.99f, 0.87f);
}
inline QColor diffRemovedText()
{
    return QColor::fromRgbF(1.0f, 0.86f, 0.86f);
}
inline QColor diffAddedGround()
{
    return QColor::fromRgbF(0.10f, 0.38f, 0.20f);
}
inline QColor diffRemovedGround()
{
    return QColor::fromRgbF(0.44f, 0.14f, 0.14f);
}
inline QColor diffHunkHeaderGround()
{
    return QColor::fromRgbF(0.10f, 0.16f, 0.24f);
}
inline QColor diffSheetGradientStart()
{
    return QColor::fromRgbF(0.10f, 0.13f, 0.18f);
}
inline QColor diffSheetGradientEnd()
{
    return QColor::fromRgbF(0.06f, 0.09f, 0.14f);
}

// The task composer's diagonal gradient, top left to bottom right.
inline QColor composerGradientStart()
{
    return QColor::fromRgbF(0.11, 0.08, 0.22);
}
inline QColor composerGradientMiddle()
{
    return QColor::fromRgbF(0.06, 0.06, 0.14);
}
inline QColor composerGradientEnd()
{
    return QColor::fromRgbF(0, 0, 0, 0.95);
}

// The worker capacity bar's fill, left to right.
inline QColor capacityBarStart()
{
    return QColor::fromRgbF(0.41f, 0.36f, 0.88f);
}
inline QColor capacityBarEnd()
{
    return QColor::fromRgbF(0.25f, 0.58f, 0.97f);
}

// The page backdrop's diagonal gradient, top left to bottom right.
inline QColor pageBackdropStart()
{
    return QColor::fromRgbF(0.1f, 0.05f, 0.2f);
}
inline QColor pageBackdropEnd()
{
    return QColor::fromRgbF(0.03f, 0.02f, 0.1f);
}

// The command line's inset panel: its diagonal gradient and the opaque ground
// a sheet lays under it.
inline QColor cliPanelStart()
{
    return QColor::fromRgbF(0.03f, 0.02f, 0.10f, 0.96f);
}
inline QColor cliPanelMiddle()
{
    return QColor::fromRgbF(0.08f, 0.05f, 0.20f, 0.86f);
}
inline QColor cliPanelEnd()
{
    return QColor::fromRgbF(0.21f, 0.12f, 0.42f, 0.66f);
}
inline QColor cliPanelGround()
{
    return QColor::fromRgbF(0.03f, 0.02f, 0.10f);
}

// The tint laid over an embedded terminal, top left to bottom right.
inline QColor terminalOverlayStart()
{
    return QColor::fromRgbF(0, 0, 0, 0.22f);
}
inline QColor terminalOverlayMiddle()
{
    return QColor::fromRgbF(0.10f, 0.06f, 0.23f, 0.17f);
}
inline QColor terminalOverlayEnd()
{
    return QColor::fromRgbF(0.21f, 0.12f, 0.42f, 0.12f);
}

// The folder symbol of the empty project list, violet to blue.
inline QColor folderSymbolStart()
{
    return QColor::fromRgbF(0.72f, 0.58f, 0.98f);
}
inline QColor folderSymbolEnd()
{
    return QColor::fromRgbF(0.46f, 0.74f, 1.0f);
}

// A board column's glass panel: the diagonal fill, the outline, and the inner
// edge, light at the top, clear half way and shaded at the bottom.
inline QColor columnFillStart()
{
    return QColor::fromRgbF(0, 0, 0, 0.42);
}
inline QColor columnFillMiddle()
{
    return QColor::fromRgbF(0, 0, 0, 0.30);
}
inline QColor columnFillEnd()
{
    return QColor::fromRgbF(0.56, 0.56, 0.58, 0.22);
}
inline QColor columnOutline()
{
    return QColor::fromRgbF(1, 1, 1, 0.14);
}
inline QColor columnEdgeLight()
{
    return QColor::fromRgbF(1, 1, 1, 0.16);
}
inline QColor columnEdgeClear()
{
    return QColor::fromRgbF(1, 1, 1, 0);
}
inline QColor columnEdgeShade()
{
    return QColor::fromRgbF(0, 0, 0, 0.25);
}

// A task card's ground by the task's status, top left to bottom right.
inline QColor cardBacklogStart()
{
    return QColor::fromRgbF(0.18, 0.18, 0.21);
}
inline QColor cardBacklogEnd()
{
    return QColor::fromRgbF(0.13, 0.13, 0.16);
}
inline QColor cardQueuedStart()
{
    return QColor::fromRgbF(0.20, 0.19, 0.23);
}
inline QColor cardQueuedEnd()
{
    return QColor::fromRgbF(0.14, 0.14, 0.17);
}
inline QColor cardInProgressStart()
{
    return QColor::fromRgbF(0.20, 0.19, 0.26);
}
inline QColor cardInProgressEnd()
{
    return QColor::fromRgbF(0.13, 0.12, 0.17);
}
inline QColor cardCompletedStart()
{
    return QColor::fromRgbF(0.18, 0.20, 0.20);
}
inline QColor cardCompletedEnd()
{
    return QColor::fromRgbF(0.12, 0.14, 0.14);
}
inline QColor cardFailedStart()
{
    return QColor::fromRgbF(0.22, 0.17, 0.17);
}
inline QColor cardFailedEnd()
{
    return QColor::fromRgbF(0.14, 0.12, 0.12);
}

// The task detail's transcript: the shadow under a message, and each role's
// message gradient (top, bottom) and outline.
inline QColor bubbleShadow()
{
    return QColor::fromRgbF(0, 0, 0, 0.25);
}
inline QColor managerBubbleTop()
{
    return QColor::fromRgbF(0.16, 0.39, 0.82, 0.92);
}
inline QColor managerBubbleBottom()
{
    return QColor::fromRgbF(0.09, 0.26, 0.60, 0.92);
}
inline QColor managerBubbleBorder()
{
    return QColor::fromRgbF(0.44, 0.67, 0.98, 0.62);
}
inline QColor workerBubbleTop()
{
    return QColor::fromRgbF(0.20, 0.25, 0.28, 0.90);
}
inline QColor workerBubbleBottom()
{
    return QColor::fromRgbF(0.13, 0.16, 0.19, 0.90);
}
inline QColor workerBubbleBorder()
{
    return QColor::fromRgbF(1, 1, 1, 0.24);
}
inline QColor toolBubbleTop()
{
    return QColor::fromRgbF(0.50, 0.31, 0.12, 0.92);
}
inline QColor toolBubbleBottom()
{
    return QColor::fromRgbF(0.37, 0.22, 0.09, 0.92);
}
inline QColor toolBubbleBorder()
{
    return QColor::fromRgbF(0.91, 0.66, 0.32, 0.58);
}
inline QColor systemBubbleTop()
{
    return QColor::fromRgbF(0.28, 0.31, 0.36, 0.90);
}
inline QColor systemBubbleBottom()
{
    return QColor::fromRgbF(0.19, 0.21, 0.26, 0.90);
}
inline QColor systemBubbleBorder()
{
    return QColor::fromRgbF(0.75, 0.79, 0.86, 0.42);
}

// A colour of the palette with an opacity from 0 to 1.
inline QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

// The tokens the style sheet may use, name → "#rrggbb" or "rgba(...)" text.
// A view's colour that the sheet needs is added here, once. In the sheet,
// @name/0.4 stands for the colour at that opacity.
QHash<QString, QString> styleTokens();
// The same colours as values, and a colour as style sheet text.
QHash<QString, QColor> styleColors();
QString cssColor(const QColor &color);

} // namespace Palette
