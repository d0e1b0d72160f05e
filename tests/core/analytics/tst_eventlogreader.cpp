#include "core/analytics/EventLogReader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Analytics;

namespace {

// A data directory with task-logs/<workspace>/ folders of hand-made logs.
struct LogFolders
{
    QTemporaryDir data;
    QString folder(const QString &workspace) const
    {
        const QString path = data.filePath(QStringLiteral("task-logs/") + workspace);
        QDir().mkpath(path);
        return path;
    }
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
};

QByteArray line(const char *ts, const char *type = "workerTaskCompleted")
{
    return QByteArray("{\"eventType\":\"") + type + "\",\"status\":\"completed\",\"ts\":\"" + ts + "\"}";
}

} // namespace

class TestEventLogReader : public QObject
{
    Q_OBJECT

private slots:
    void acceptsOnlyWellFormedLines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("status"); // "-" for none

        QTest::newRow("no status") << QByteArray(R"({"ts":"2026-01-31T14:05:09Z","eventType":"workerTaskCompleted"})")
                                   << true << "-";
        QTest::newRow("status text") << QByteArray(R"({"ts":"2026-01-31T14:05:09Z","eventType":"x","status":"failed"})")
                                     << true << "failed";
        QTest::newRow("status null") << QByteArray(R"({"ts":"2026-01-31T14:05:09Z","eventType":"x","status":null})")
                                     << true << "-";
        QTest::newRow("offset") << QByteArray(R"({"ts":"2026-01-31T15:05:09+01:00","eventType":"x"})") << true << "-";
        QTest::newRow("other keys") << QByteArray(R"({"detail":"a\/b","eventType":"x","ts":"2026-01-31T14:05:09Z"})")
                                    << true << "-";
        QTest::newRow("status number") << QByteArray(R"({"ts":"2026-01-31T14:05:09Z","eventType":"x","status":3})")
                                       << false << "";
        QTest::newRow("fraction") << QByteArray(R"({"ts":"2026-01-31T14:05:09.123Z","eventType":"x"})") << false << "";
        QTest::newRow("date alone") << QByteArray(R"({"ts":"2026-01-31","eventType":"x"})") << false << "";
        QTest::newRow("space for T") << QByteArray(R"({"ts":"2026-01-31 14:05:09Z","eventType":"x"})") << false << "";
        QTest::newRow("no zone") << QByteArray(R"({"ts":"2026-01-31T14:05:09","eventType":"x"})") << false << "";
        QTest::newRow("offset without colon")
            << QByteArray(R"({"ts":"2026-01-31T14:05:09+0100","eventType":"x"})") << false << "";
        QTest::newRow("offset minutes 75")
            << QByteArray(R"({"ts":"2026-01-31T14:05:09+00:75","eventType":"x"})") << false << "";
        QTest::newRow("other digits") << QByteArray(R"({"ts":"2026-01-31T14:05:0\u0669Z","eventType":"x"})") << false
                                      << "";
        QTest::newRow("lower-case z") << QByteArray(R"({"ts":"2026-01-31T14:05:09z","eventType":"x"})") << false << "";
        QTest::newRow("no such day") << QByteArray(R"({"ts":"2026-02-30T14:05:09Z","eventType":"x"})") << false << "";
        QTest::newRow("hour 24") << QByteArray(R"({"ts":"2026-01-31T24:00:00Z","eventType":"x"})") << false << "";
        QTest::newRow("ts a number") << QByteArray(R"({"ts":1769868309,"eventType":"x"})") << false << "";
        QTest::newRow("no eventType") << QByteArray(R"({"ts":"2026-01-31T14:05:09Z"})") << false << "";
        QTest::newRow("eventType null") << QByteArray(R"({"ts":"2026-01-31T14:05:09Z","eventType":null})") << false
                                        << "";
        QTest::newRow("array") << QByteArray(R"([{"ts":"2026-01-31T14:05:09Z","eventType":"x"}])") << false << "";
        QTest::newRow("trailing text") << QByteArray(R"({"ts":"2026-01-31T14:05:09Z","eventType":"x"} x)") << false
                                       << "";
        QTest::newRow("blank") << QByteArray("   ") << false << "";
    }
    void acceptsOnlyWellFormedLines()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, accepted);
        QFETCH(QString, status);
        const auto record = EventLogReader::parseLine(line);
        QCOMPARE(record.has_value(), accepted);
        if (!record)
            return;
        QCOMPARE(record->timestamp, *TimePoint::fromIso8601(u"2026-01-31T14:05:09Z"));
        QCOMPARE(record->status.value_or(QStringLiteral("-")), status);
    }

    // Every Unicode line break ends a line; CR LF is one break and blank
    // lines are dropped; bytes that are not UTF-8 give nothing.
    void splitsAtEveryLineBreak()
    {
        const QByteArray a = line("2026-01-31T10:00:00Z"), b = line("2026-01-31T11:00:00Z");
        const QList<QByteArray> separators
            = {"\n", "\r", "\r\n", "\v", "\f", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\r\n\r\n\n"};
        for (const QByteArray &separator : separators) {
            QList<EventRecord> events;
            QVERIFY(EventLogReader::appendEvents(a + separator + b + separator, events));
            QCOMPARE(events.size(), 2);
        }
        QList<EventRecord> events;
        QVERIFY(EventLogReader::appendEvents("\r\n" + a + "\r\n\r\n" + b, events)); // last line without a break
        QCOMPARE(events.size(), 2);
        QVERIFY(!EventLogReader::appendEvents(a + "\n\xff\xfe\n" + b, events));
        QCOMPARE(events.size(), 2);
    }

    void readsFilesByTaskKey()
    {
        LogFolders logs;
        const QString one = logs.folder(QStringLiteral("aaaa")), two = logs.folder(QStringLiteral("bbbb"));
        // Out of time order, with two equal times in file order.
        LogFolders::write(one + QStringLiteral("/ABC.JSONL"),
            line("2026-01-31T12:00:00Z", "second") + "\n" + line("2026-01-31T09:00:00Z", "first") + "\n"
                + line("2026-01-31T12:00:00Z", "third") + "\n");
        // The same file name in another workspace feeds the same key.
        LogFolders::write(two + QStringLiteral("/abc.jsonl"), line("2026-01-31T10:00:00Z", "between") + "\n");
        LogFolders::write(one + QStringLiteral("/bad.jsonl"), "not json\n{\"ts\":\"2026-01-31\"}\n");
        LogFolders::write(one + QStringLiteral("/.hidden.jsonl"), line("2026-01-31T10:00:00Z") + "\n");
        LogFolders::write(one + QStringLiteral("/x.jsonl.bak"), line("2026-01-31T10:00:00Z") + "\n");
        LogFolders::write(one + QStringLiteral("/t.stdout.log"), line("2026-01-31T10:00:00Z") + "\n");
        QDir().mkpath(one + QStringLiteral("/sub"));
        LogFolders::write(one + QStringLiteral("/sub/deep.jsonl"), line("2026-01-31T10:00:00Z") + "\n");

        const QString missing = logs.data.filePath(QStringLiteral("task-logs/none"));
        const EventsByTask events = EventLogReader::loadEventRecordsByTask({one, missing, two});
        const QString prefix = QDir::cleanPath(logs.data.path()).toLower() + QStringLiteral("::");
        QCOMPARE(events.keys(), QList<QString>({prefix + QStringLiteral("abc")}));
        QStringList order;
        for (const EventRecord &event : events.value(prefix + QStringLiteral("abc")))
            order.append(event.eventType);
        QCOMPARE(order, QStringList({"first", "between", "second", "third"}));

        const Fingerprints fingerprints = EventLogReader::logFileFingerprints({one, missing, two});
        QCOMPARE(fingerprints.keys(),
            QList<QString>({prefix + QStringLiteral("abc.jsonl"), prefix + QStringLiteral("bad.jsonl")}));
        const QFileInfo info(two + QStringLiteral("/abc.jsonl")); // the later folder's file wins
        QCOMPARE(fingerprints.value(prefix + QStringLiteral("abc.jsonl")),
            QStringLiteral("%1:%2").arg(info.lastModified().toSecsSinceEpoch()).arg(info.size()));
        QCOMPARE(EventLogReader::fingerprintSignature(fingerprints),
            prefix + QStringLiteral("abc.jsonl=") + fingerprints.first() + u'|' + prefix + QStringLiteral("bad.jsonl=")
                + fingerprints.last());
        QCOMPARE(EventLogReader::fingerprintSignature({}), QString());
    }

    void signsWorkspacesByIdAndRootPath()
    {
        BL_Workspace a {QUuid::fromString(u"{B0000000-0000-0000-0000-000000000001}"), {}, "A", "/w/a", {}, {}};
        BL_Workspace b {QUuid::fromString(u"{A0000000-0000-0000-0000-000000000002}"), {}, "B", "/w/b", {}, {}};
        const QString signature = EventLogReader::workspaceSignature({a, b});
        QCOMPARE(signature,
            QStringLiteral("a0000000-0000-0000-0000-000000000002:/w/b|b0000000-0000-0000-0000-000000000001:/w/a"));
        b.name = QStringLiteral("renamed");
        QCOMPARE(EventLogReader::workspaceSignature({b, a}), signature);
        QCOMPARE(EventLogReader::logFolder(QStringLiteral("/data"), a.id),
            QStringLiteral("/data/task-logs/b0000000-0000-0000-0000-000000000001"));
        QCOMPARE(EventLogReader::folderPrefix(QStringLiteral("/Data/App/task-logs/x")), QStringLiteral("/data/app"));
    }
};

QTEST_GUILESS_MAIN(TestEventLogReader)
#include "tst_eventlogreader.moc"
