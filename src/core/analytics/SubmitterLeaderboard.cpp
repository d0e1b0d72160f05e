/*
 * Ranks the people who submitted tasks. A name is read from each task's JSON metadata and folded
 * by submitterKey, so spellings that differ only in case, accents or outer spaces count together.
 * Counts are kept per key, with the first spelling seen kept for display. The rows are then sorted
 * and turned into entries whose shares come from sharePercent over the total of all counted tasks.
 */
#include "core/analytics/SubmitterLeaderboard.h"

#include "core/common/Json.h"

#include <QCollator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>

namespace SubmitterLeaderboard {

namespace {

    // The trimmed submitter name of a task's metadata; empty when it has none.
    QString submitterName(const QByteArray &metadata)
    {
        const auto object = Json::parseObject(metadata);
        if (!object)
            return QString();
        const QJsonValue value = object->value(QLatin1String("submitter_username"));
        return value.isString() ? value.toString().trimmed() : QString();
    }

} // namespace

QString submitterKey(const QString &name)
{
    // Decomposing first splits an accented letter into a base and a combining mark, so dropping
    // non-spacing marks turns "Zoë" into "Zoe" before case folding.
    const QString decomposed = name.normalized(QString::NormalizationForm_D);
    QString bare;
    bare.reserve(decomposed.size());
    for (const QChar c : decomposed)
        if (c.category() != QChar::Mark_NonSpacing)
            bare.append(c);
    return bare.normalized(QString::NormalizationForm_C).toCaseFolded().trimmed().toLower();
}

int sharePercent(int count, int total)
{
    if (total <= 0)
        return 0;
    // round(100 · count / total) with halves away from zero, in integers so
    // that an exact half (29 of 200) is never seen as a hair below it.
    const qint64 numerator = 200 * qint64(count) + total;
    const qint64 denominator = 2 * qint64(total);
    // A negative numerator is floored by hand, because C++ division truncates toward zero.
    return int(numerator >= 0 ? numerator / denominator : -((-numerator + denominator - 1) / denominator));
}

QList<Analytics::LeaderboardEntry> computeLeaderboardEntries(
    const QHash<QUuid, QList<BL_Task>> &tasksByProjectID, const QList<BL_Workspace> &workspaces, const QLocale &locale)
{
    QSet<QUuid> known;
    for (const BL_Workspace &workspace : workspaces)
        known.insert(workspace.id);

    QHash<QString, int> counts;
    QHash<QString, QString> displayNames;
    QStringList keysInOrder;
    int total = 0;
    for (auto group = tasksByProjectID.constBegin(); group != tasksByProjectID.constEnd(); ++group) {
        // An empty workspace list means every project group is counted.
        if (!known.isEmpty() && !known.contains(group.key()))
            continue;
        for (const BL_Task &task : group.value()) {
            const QString name = submitterName(task.metadata);
            if (name.isEmpty())
                continue;
            const QString key = submitterKey(name);
            // The display name is the first spelling met for a key. That order follows the hash's
            // iteration order, so it can differ between runs.
            if (!counts.contains(key)) {
                keysInOrder.append(key);
                displayNames.insert(key, name);
            }
            ++counts[key];
            ++total;
        }
    }
    // No named submitter at all gives an empty board instead of rows with zero shares.
    if (total < 1)
        return {};

    struct Row
    {
        QString name;
        int tasks;
    };
    QList<Row> rows;
    rows.reserve(keysInOrder.size());
    for (const QString &key : keysInOrder)
        rows.append(Row {displayNames.value(key), counts.value(key)});
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // stable_sort keeps the first-seen order for rows with equal counts whose names the collator
    // finds equal.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row &a, const Row &b) {
        if (a.tasks != b.tasks)
            return a.tasks > b.tasks;
        return collator.compare(a.name, b.name) < 0;
    });

    QList<Analytics::LeaderboardEntry> entries;
    entries.reserve(rows.size());
    for (qsizetype position = 0; position < rows.size(); ++position) {
        const Row &row = rows[position];
        // The position in the id keeps ids distinct even when two display names lower-case to the
        // same text.
        entries.append(Analytics::LeaderboardEntry {
            QStringLiteral("submitter-") + QString::number(position) + u'-' + row.name.toLower(), row.name, row.tasks,
            sharePercent(row.tasks, total)});
    }
    return entries;
}

} // namespace SubmitterLeaderboard
