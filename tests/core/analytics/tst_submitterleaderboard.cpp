/*
 * Qt Test cases for SubmitterLeaderboard. They check how submitter names are folded into a key,
 * how a count is turned into a rounded percentage share, and how computeLeaderboardEntries groups
 * tasks by submitter. Ranking is by task count, then by name under a given locale, and the checks
 * include which tasks and workspaces are counted. Tasks are built by helpers that put a
 * submitter_username into JSON metadata.
 */
#include "core/analytics/SubmitterLeaderboard.h"

#include <QTest>

using namespace Analytics;

namespace {

BL_Task taskWith(const QByteArray &metadata)
{
    BL_Task task;
    // Each task gets a fresh random id, so tasks built from the same metadata still count as
    // separate tasks.
    task.blID = QUuid::createUuid();
    task.metadata = metadata;
    return task;
}

BL_Task submittedBy(const QString &name)
{
    // The name is pasted into the JSON without escaping, so names must not contain quotes or
    // backslashes.
    return taskWith(QByteArray(R"({"priority":"high","submitter_username":")") + name.toUtf8() + "\"}");
}

QList<BL_Task> tasksOf(const QStringList &names)
{
    QList<BL_Task> tasks;
    for (const QString &name : names)
        tasks.append(submittedBy(name));
    return tasks;
}

BL_Workspace workspace(const QUuid &id)
{
    // Only the id varies; the remaining fields are fixed.
    return BL_Workspace {id, std::nullopt, QStringLiteral("w"), QStringLiteral("/w"), {}, {}};
}

} // namespace

class TestSubmitterLeaderboard : public QObject
{
    Q_OBJECT

private slots:
    // A key is trimmed at both ends and lower-cased, and accents are removed, whether they are
    // precomposed or written as a combining mark after the letter; inner spaces stay.
    void foldsCaseAndAccents_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::newRow("plain") << "alice"
                               << "alice";
        QTest::newRow("upper case") << "ZOE"
                                    << "zoe";
        QTest::newRow("diaeresis") << QString::fromUtf8("Zoë") << "zoe";
        QTest::newRow("acute, spaces") << QString::fromUtf8(" Alíce ") << "alice";
        QTest::newRow("decomposed accent") << QString::fromUtf8("Ame\u0301lie") << "amelie";
        QTest::newRow("inner space kept") << "Alice Smith"
                                          << "alice smith";
    }
    void foldsCaseAndAccents()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QCOMPARE(SubmitterLeaderboard::submitterKey(name), key);
    }

    // The share is count × 100 / total, rounded half away from zero. For example, 2 of 3 is 66.7,
    // which rounds to 67; 1 of 8 is 12.5, which rounds to 13; 1 of 201 is 0.4975, which rounds to
    // 0.
    void roundsSharesHalfAwayFromZero_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("percent");
        QTest::newRow("2 of 3") << 2 << 3 << 67;
        QTest::newRow("1 of 3") << 1 << 3 << 33;
        QTest::newRow("1 of 8") << 1 << 8 << 13;
        QTest::newRow("1 of 200") << 1 << 200 << 1;
        QTest::newRow("1 of 201") << 1 << 201 << 0;
        // 29 × 100 / 200 is exactly 14.5, so the row fails if the half is rounded down or lost to
        // floating-point error.
        QTest::newRow("29 of 200, an exact half") << 29 << 200 << 15;
        QTest::newRow("all") << 5 << 5 << 100;
    }
    void roundsSharesHalfAwayFromZero()
    {
        QFETCH(int, count);
        QFETCH(int, total);
        QFETCH(int, percent);
        QCOMPARE(SubmitterLeaderboard::sharePercent(count, total), percent);
    }

    // Submitted names (in board order) and the ranking: "name tasks share"
    // per row, best first.
    void ranksByCountThenName_data()
    {
        QTest::addColumn<QStringList>("submitted");
        QTest::addColumn<QStringList>("ranking");
        QTest::newRow("more tasks first")
            << QStringList({"carol", "dan", "dan"}) << QStringList({"dan 2 67", "carol 1 33"});
        // bob and Alice have 3 each: by name without case, Alice first.
        QTest::newRow("ties by name without case")
            << QStringList({"bob", "Alice", "bob", QString::fromUtf8("Zoë"), "alice", "bob", "ALICE", "carol"})
            << QStringList({"Alice 3 38", "bob 3 38", "carol 1 13", QString::fromUtf8("Zoë 1 13")});
        // Under the locale an accented letter sorts with its base letter, not
        // after z as its code would.
        QTest::newRow("ties by the locale's order")
            << QStringList({"zack", QString::fromUtf8("Émile"), "eve"})
            << QStringList({QString::fromUtf8("Émile 1 33"), "eve 1 33", "zack 1 33"});
        QTest::newRow("nobody") << QStringList() << QStringList();
    }
    void ranksByCountThenName()
    {
        QFETCH(QStringList, submitted);
        QFETCH(QStringList, ranking);
        const QUuid a = QUuid::createUuid();
        const QList<LeaderboardEntry> entries = SubmitterLeaderboard::computeLeaderboardEntries(
            {{a, tasksOf(submitted)}}, {workspace(a)}, QLocale(QLocale::English, QLocale::UnitedStates));
        QStringList rows;
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const LeaderboardEntry &entry = entries[i];
            rows.append(QStringLiteral("%1 %2 %3").arg(entry.name).arg(entry.tasks).arg(entry.sharePercent));
            // An entry id is "submitter-<rank index>-<lower-cased shown name>", so it changes when
            // the ranking changes.
            QCOMPARE(entry.id, QStringLiteral("submitter-%1-%2").arg(i).arg(entry.name.toLower()));
        }
        QCOMPARE(rows, ranking);
    }

    void countsOnlyUsableNamesOfKnownWorkspaces()
    {
        const QUuid known = QUuid::createUuid(), other = QUuid::createUuid();
        // All three spellings fold to the key alice and must count as one submitter.
        QList<BL_Task> mixed = tasksOf({"alice", " Alice ", QString::fromUtf8("Alíce")});
        // Empty, non-JSON, non-object and empty-object metadata, and a submitter that is a number,
        // null or only whitespace, are all skipped. They also stay out of the total, which is why
        // the share below is 100.
        for (const QByteArray &metadata : {QByteArray(), QByteArray("not json"), QByteArray("[1,2]"), QByteArray("{}"),
                 QByteArray(R"({"submitter_username":42})"), QByteArray(R"({"submitter_username":null})"),
                 QByteArray(R"({"submitter_username":"  \n"})")})
            mixed.append(taskWith(metadata));
        const QHash<QUuid, QList<BL_Task>> tasks {{known, mixed}, {other, tasksOf({"mallory"})}};

        // When a workspace list is given, only tasks of listed workspaces count, so mallory's
        // workspace is left out.
        const auto entries = SubmitterLeaderboard::computeLeaderboardEntries(tasks, {workspace(known)});
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].tasks, 3);
        QCOMPARE(entries[0].sharePercent, 100);
        QCOMPARE(SubmitterLeaderboard::submitterKey(entries[0].name), QStringLiteral("alice"));
        // Without workspaces every group counts.
        QCOMPARE(SubmitterLeaderboard::computeLeaderboardEntries(tasks, {}).size(), 2);
        // With only unusable names, the result is empty rather than a row with no name.
        QVERIFY(SubmitterLeaderboard::computeLeaderboardEntries({{known, {taskWith("{}")}}}, {}).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSubmitterLeaderboard)
#include "tst_submitterleaderboard.moc"
