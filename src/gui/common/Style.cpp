/*
 * Builds the application's style sheet from a resource by replacing palette tokens with colour
 * text. It also restyles single widgets when a dynamic property the sheet selects on changes. The
 * resource is read and substituted afresh on each call to sheet. setProperty repolishes only
 * widgets that have already been polished.
 */
#include "gui/common/Style.h"

#include "gui/common/Palette.h"

#include <QApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStyle>
#include <QWidget>
#include <algorithm>

Q_LOGGING_CATEGORY(lcStyle, "tessaron.style", QtWarningMsg)

static void initStyleResource()
{
    Q_INIT_RESOURCE(styles);
}

namespace Style {

QString sheet()
{
    initStyleResource();
    QFile file(QStringLiteral(":/styles/tessaron.qss"));
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcStyle) << "the style sheet resource is missing";
        // An empty sheet goes back, so applyTo leaves the application without a style sheet.
        return {};
    }
    const QString source = QString::fromUtf8(file.readAll());
    const QHash<QString, QColor> colors = Palette::styleColors();
    // @name, or @name/0.4 for the colour at that opacity.
    static const QRegularExpression token(QStringLiteral("@([A-Za-z][A-Za-z0-9]*)(?:/([0-9]*\\.?[0-9]+))?"));
    QString result;
    result.reserve(source.size());
    qsizetype last = 0;
    // Text between matches is copied as it stands. The name part is greedy, so @accentHover is
    // looked up whole and never as @accent followed by more text.
    for (auto it = token.globalMatch(source); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(source).mid(last, match.capturedStart() - last);
        const auto found = colors.constFind(match.captured(1));
        if (found == colors.constEnd()) {
            qCWarning(lcStyle) << "the style sheet names an unknown colour" << match.captured(0);
            result += match.captured(0);
        } else if (match.hasCaptured(2)) {
            // The opacity is clamped to 0..1. For example, @accent/2 becomes alpha 1, and cssColor
            // then writes the opaque #rrggbb form.
            result += Palette::cssColor(Palette::withAlpha(*found, std::clamp(match.captured(2).toDouble(), 0.0, 1.0)));
        } else {
            result += Palette::cssColor(*found);
        }
        last = match.capturedEnd();
    }
    result += QStringView(source).mid(last);
    return result;
}

void applyTo(QApplication &application)
{
    application.setStyleSheet(sheet());
}

void setProperty(QWidget *widget, const char *name, const QVariant &value)
{
    // An unchanged value returns early and skips a repolish, because a repolish makes the style
    // re-evaluate every rule for the widget.
    if (!widget || widget->property(name) == value)
        return;
    widget->setProperty(name, value);
    // A widget not yet polished picks the value up when it is.
    if (widget->testAttribute(Qt::WA_WState_Polished))
        repolish(widget);
}

void repolish(QWidget *widget)
{
    if (!widget)
        return;
    // Unpolishing and then polishing makes the style sheet match the widget's selectors again, so
    // a changed property value takes effect. update schedules the repaint.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace Style
