#include "gui/common/Style.h"

#include "gui/common/Palette.h"

#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStyle>
#include <QWidget>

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
        return {};
    }
    const QString source = QString::fromUtf8(file.readAll());
    const QHash<QString, QString> tokens = Palette::styleTokens();
    static const QRegularExpression token(QStringLiteral("@([A-Za-z][A-Za-z0-9]*)"));
    QString result;
    result.reserve(source.size());
    qsizetype last = 0;
    for (auto it = token.globalMatch(source); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(source).mid(last, match.capturedStart() - last);
        const auto found = tokens.constFind(match.captured(1));
        if (found == tokens.constEnd()) {
            qCWarning(lcStyle) << "the style sheet names an unknown colour" << match.captured(0);
            result += match.captured(0);
        } else {
            result += *found;
        }
        last = match.capturedEnd();
    }
    result += QStringView(source).mid(last);
    return result;
}

void setProperty(QWidget *widget, const char *name, const QVariant &value)
{
    if (!widget || widget->property(name) == value)
        return;
    widget->setProperty(name, value);
    repolish(widget);
}

void repolish(QWidget *widget)
{
    if (!widget)
        return;
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace Style
