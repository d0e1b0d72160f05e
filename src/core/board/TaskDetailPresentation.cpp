/*
 * Holds the task detail's widget-free derivations: conversation and history ordering, history
 * lines, role labels, sheet and bubble sizes, linkified HTML, and the stdout log download. The
 * sort helpers order ids by their upper-case text without building any strings.
 * `downloadStdoutLog` copies through a QSaveFile so the earlier target survives any failure.
 */
#include "core/board/TaskDetailPresentation.h"

#include "core/common/Text.h"
#include "core/common/UuidText.h"
#include "core/model/BL_EventType.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>
#include <cstring>

TaskDetailRefreshKey TaskDetailRefreshKey::of(const BL_Task &task, const QString &projectRootPath)
{
    // Status, states, session and dates are left out, so changes to them compare equal and skip
    // the costly recompute.
    return {task.blID, task.inputData, task.metadata, task.taskConversationData, task.taskHistoryData, projectRootPath};
}

namespace {

// Whether a's canonical upper-case text sorts before b's, without making the
// texts: hex digits sort as the values they stand for, so the text's order
// is the order of the fields, most significant first.
bool upperTextLess(const QUuid &a, const QUuid &b)
{
    if (a.data1 != b.data1)
        return a.data1 < b.data1;
    if (a.data2 != b.data2)
        return a.data2 < b.data2;
    if (a.data3 != b.data3)
        return a.data3 < b.data3;
    // memcmp compares the bytes unsigned, which is the order of their two-digit hex text.
    return std::memcmp(a.data4, b.data4, sizeof a.data4) < 0;
}

} // namespace

QList<TaskDetailConversationRenderRow> TaskDetailPresentation::conversationRows(
    const QList<BL_TaskConversationTurn> &turns, const std::optional<QString> &stdoutTail)
{
    QList<BL_TaskConversationTurn> sorted = turns;
    // A stable sort keeps turns whose time and id are both equal in their input order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
        if (a.timestamp != b.timestamp)
            return a.timestamp < b.timestamp;
        return upperTextLess(a.id, b.id);
    });
    // A tail that trims to blank counts as no tail, so no label is appended for it.
    std::optional<QString> tail;
    if (stdoutTail) {
        const QString trimmed = Text::trimmed(*stdoutTail);
        if (!trimmed.isEmpty())
            tail = trimmed;
    }
    QList<TaskDetailConversationRenderRow> rows;
    rows.reserve(sorted.size());
    for (qsizetype i = 0; i < sorted.size(); ++i) {
        const BL_TaskConversationTurn &turn = sorted[i];
        QString content = turn.content;
        // With three turns only row 2 gets the label and tail; with no turns the tail is dropped,
        // since no row exists.
        if (tail && i == sorted.size() - 1)
            content += kTailLabel + *tail;
        rows.append({turn.id, turn.role, turn.timestamp, content});
    }
    return rows;
}

QList<BL_TaskHistoryEvent> TaskDetailPresentation::sortedHistory(QList<BL_TaskHistoryEvent> events)
{
    std::stable_sort(events.begin(), events.end(), [](const auto &a, const auto &b) {
        if (a.timestamp != b.timestamp)
            return a.timestamp > b.timestamp;
        // The arguments are swapped so ties sort by descending id text, matching the newest-first
        // order of the times.
        return upperTextLess(b.id, a.id);
    });
    return events;
}

QString TaskDetailPresentation::displayTime(TimePoint time)
{
    const QLocale locale;
    const QDateTime local = time.toDateTime().toLocalTime();
    // The date follows the locale's short format while the time always uses a fixed 24-hour
    // pattern with seconds.
    return locale.toString(local.date(), QLocale::ShortFormat) + u' '
        + locale.toString(local.time(), QStringLiteral("HH:mm:ss"));
}

QString TaskDetailPresentation::historyLine(const BL_TaskHistoryEvent &event)
{
    const QString separator = QStringLiteral(" \u2022 ");
    return displayTime(event.timestamp) + separator + rawValue(event.type) + separator
        + (event.detail ? *event.detail : QStringLiteral("-"));
}

QString TaskDetailPresentation::roleLabel(BL_TaskConversationRole role)
{
    switch (role) {
    case BL_TaskConversationRole::manager:
        return QStringLiteral("Manager");
    case BL_TaskConversationRole::worker:
        return QStringLiteral("Worker");
    case BL_TaskConversationRole::tool:
        return QStringLiteral("Tool");
    case BL_TaskConversationRole::system:
        return QStringLiteral("System");
    }
    // Reached only for a value outside the four named roles; it yields an empty label.
    return {};
}

double TaskDetailPresentation::sheetWidth(double parentWindowContentWidth, std::optional<double> screenWidth)
{
    double base = 0;
    // A parent width of zero or less counts as unknown and falls back to the screen width.
    if (parentWindowContentWidth > 0)
        base = parentWindowContentWidth;
    else if (screenWidth)
        base = *screenWidth;
    else
        return 560;
    // Example: parent 1000 gives 440; parent 800 gives 352, raised to 420; screen 1400 with no
    // parent gives 616, capped at 560.
    return std::min(std::max(base * 0.44, 420.0), 560.0);
}

std::pair<double, double> TaskDetailPresentation::sheetHeightRange(std::optional<double> screenHeight)
{
    if (!screenHeight)
        return {760, 902.4};
    // Example: screen 1000 gives 940; screen 700 gives 658, raised to 760, so the range never
    // inverts.
    return {760, std::max(*screenHeight * 0.94, 760.0)};
}

double TaskDetailPresentation::maxConversationBubbleWidth(
    double parentWindowContentWidth, std::optional<double> screenWidth)
{
    double base = 0;
    if (parentWindowContentWidth > 0)
        base = parentWindowContentWidth;
    else if (screenWidth)
        base = *screenWidth;
    else
        return 436.8;
    // Same base and 44 % as sheetWidth; the bounds 327.6 and 436.8 are 78 % of its clamps 420 and
    // 560.
    const double w = base * 0.44;
    if (w < 420)
        return 327.6;
    // Example: base 1100 gives w 484, below 560, so the bubble is 484 × 0.78 = 377.52.
    if (w < 560)
        return w * 0.78;
    return 436.8;
}

QString TaskDetailPresentation::linkifiedHtml(const QString &text)
{
    // An address runs to the next white space or angle bracket or quote;
    // closing punctuation at its end belongs to the sentence.
    static const QRegularExpression link(QStringLiteral(R"((?i)\bhttps?://[^\s<>"']+)"));
    static const QString trailing = QStringLiteral(".,;:!?)]}");
    QString html;
    qsizetype position = 0;
    auto plain = [&](qsizetype from, qsizetype to) {
        html += text.mid(from, to - from).toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"));
    };
    for (auto it = link.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        QString candidate = match.captured();
        while (!candidate.isEmpty() && trailing.contains(candidate.back()))
            candidate.chop(1);
        const QUrl url(candidate, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
            continue;
        plain(position, match.capturedStart());
        html += QStringLiteral("<a href=\"%1\" style=\"color:#0a84ff;text-decoration:underline;\">%2</a>")
                    .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), candidate.toHtmlEscaped());
        // Advancing by the chopped candidate, not the whole match, leaves the stripped punctuation
        // for the next plain run.
        position = match.capturedStart() + candidate.size();
    }
    plain(position, text.size());
    return html;
}

QString TaskDetailPresentation::downloadsFolder()
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!location.isEmpty())
        return location;
    // Used only when Qt reports no writable Downloads location.
    return QDir::home().filePath(QStringLiteral("Downloads"));
}

TaskDetailPresentation::DownloadOutcome TaskDetailPresentation::downloadStdoutLog(
    const QString &sourcePath, const QString &folder, const QUuid &taskID)
{
    DownloadOutcome outcome;
    // The target path is set before any check, so failure outcomes still report where the copy was
    // headed.
    outcome.targetPath = QDir(folder).filePath(UuidText::lower(taskID) + QStringLiteral(".stdout.log"));
    auto failed = [&](const QString &why) {
        outcome.message = QStringLiteral("Download failed: ") + why;
        return outcome;
    };
    QFile source(sourcePath);
    // Checked before opening, so a missing path or a folder at the source gets its own message
    // instead of an open error.
    if (!QFileInfo(sourcePath).isFile())
        return failed(QStringLiteral("The output log “%1” does not exist.").arg(sourcePath));
    if (!source.open(QIODevice::ReadOnly))
        return failed(source.errorString());
    if (!QDir().mkpath(folder))
        return failed(QStringLiteral("The folder “%1” could not be created.").arg(folder));
    // QSaveFile could not rename over a folder, so this case gets its own message.
    if (QFileInfo(outcome.targetPath).isDir())
        return failed(QStringLiteral("A folder is in the way at “%1”.").arg(outcome.targetPath));
    // The copy is written beside the target and renamed over it only when
    // it is complete, so the earlier copy survives any failure.
    QSaveFile target(outcome.targetPath);
    // Without a direct-write fallback, a folder where no temporary file can be made fails here
    // instead of writing straight into the target.
    target.setDirectWriteFallback(false);
    if (!target.open(QIODevice::WriteOnly))
        return failed(target.errorString());
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(1 << 20);
        // A read error shows as an empty chunk with an error set; checking the error tells it
        // apart from a plain empty read.
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError)
            return failed(source.errorString());
        // A short write counts as a failure; the uncommitted QSaveFile discards its temporary
        // file.
        if (target.write(chunk) != chunk.size())
            return failed(target.errorString());
    }
    // Only the commit replaces the target, so every earlier return leaves any previous copy as it
    // was.
    if (!target.commit())
        return failed(target.errorString());
    outcome.ok = true;
    outcome.message = QStringLiteral("Saved to ") + outcome.targetPath;
    return outcome;
}
