/*
 * Qt Test cases for EventLogReader. They check that parseLine turns one JSON log line into a
 * record with a timestamp and an optional status, and that parseLineQuickly either gives the same
 * verdict or defers to parseLine. They also cover how appendEvents splits bytes into lines and
 * refuses bytes that are not UTF-8, and how folders of logs are merged by task key. The rest
 * covers file fingerprints, signatures and folder paths. LogFolders builds a throwaway data
 * directory holding task-logs/<workspace> folders, and line() makes one compact log line for the
 * file-level tests.
 */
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
    // QTemporaryDir removes itself and everything written below it when the LogFolders goes out of
    // scope, so each test starts from an empty root.
    QTemporaryDir data;
    QString folder(const QString &workspace) const
    {
        // The result is <root>/task-logs/<workspace>, the layout the reader expects below a data
        // directory.
        const QString path = data.filePath(QStringLiteral("task-logs/") + workspace);
        // mkpath also creates task-logs itself on first use; its result is not checked, so a
        // failure shows up only when a later write fails.
        QDir().mkpath(path);
        return path;
    }
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        // QVERIFY inside a void helper returns only from the helper; the failure is recorded, but
        // the calling test goes on.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
};

// The timestamp and type are pasted in without JSON escaping, so callers must pass text with no
// quotes or backslashes. For example, line("2026-01-31T10:00:00Z") gives
// {"eventType":"workerTaskCompleted","status":"completed","ts":"2026-01-31T10:00:00Z"}.
QByteArray line(const char *ts, const char *type = "workerTaskCompleted")
{
    return QByteArray("{\"eventType\":\"") + type + "\",\"status\":\"completed\",\"ts\":\"" + ts + "\"}";
}

} // namespace

class TestEventLogReader : public QObject
{
    Q_OBJECT

private slots:
    // Every accepted row names the same instant, 14:05:09 UTC, so the test function can compare
    // all timestamps against one value. Rejected rows carry an empty status that is never read.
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
        // 15:05:09 at +01:00 is 15:05:09 minus one hour, which is 14:05:09 UTC, so it matches the
        // shared expected instant.
        QTest::newRow("offset") << QByteArray(R"({"ts":"2026-01-31T15:05:09+01:00","eventType":"x"})") << true << "-";
        // An escaped slash in an unrelated key, and key order, do not affect acceptance.
        QTest::newRow("other keys") << QByteArray(R"({"detail":"a\/b","eventType":"x","ts":"2026-01-31T14:05:09Z"})")
                                    << true << "-";
        // A status that is present must be a string or null; a number makes the whole line refused
        // rather than dropping the status.
        QTest::newRow("status number") << QByteArray(R"({"ts":"2026-01-31T14:05:09Z","eventType":"x","status":3})")
                                       << false << "";
        // The timestamp must be exactly date, upper-case T and time to the second, followed by
        // upper-case Z or a ±HH:MM offset. The rows below each break one part of that shape.
        QTest::newRow("fraction") << QByteArray(R"({"ts":"2026-01-31T14:05:09.123Z","eventType":"x"})") << false << "";
        QTest::newRow("date alone") << QByteArray(R"({"ts":"2026-01-31","eventType":"x"})") << false << "";
        QTest::newRow("space for T") << QByteArray(R"({"ts":"2026-01-31 14:05:09Z","eventType":"x"})") << false << "";
        QTest::newRow("no zone") << QByteArray(R"({"ts":"2026-01-31T14:05:09","eventType":"x"})") << false << "";
        QTest::newRow("offset without colon")
            << QByteArray(R"({"ts":"2026-01-31T14:05:09+0100","eventType":"x"})") << false << "";
        // Offset minutes must be a real minute value, so 75 is refused.
        QTest::newRow("offset minutes 75")
            << QByteArray(R"({"ts":"2026-01-31T14:05:09+00:75","eventType":"x"})") << false << "";
        // Only ASCII digits count in the timestamp; the escaped character here is not one, even
        // though JSON decoding yields a single character in that place.
        QTest::newRow("other digits") << QByteArray(R"({"ts":"2026-01-31T14:05:0\u0669Z","eventType":"x"})") << false
                                      << "";
        QTest::newRow("lower-case z") << QByteArray(R"({"ts":"2026-01-31T14:05:09z","eventType":"x"})") << false << "";
        // The date is checked against the calendar, and February has no 30th.
        QTest::newRow("no such day") << QByteArray(R"({"ts":"2026-02-30T14:05:09Z","eventType":"x"})") << false << "";
        // The hour runs from 00 to 23; 24:00:00 is refused rather than rolled over to the next
        // day.
        QTest::newRow("hour 24") << QByteArray(R"({"ts":"2026-01-31T24:00:00Z","eventType":"x"})") << false << "";
        QTest::newRow("ts a number") << QByteArray(R"({"ts":1769868309,"eventType":"x"})") << false << "";
        QTest::newRow("no eventType") << QByteArray(R"({"ts":"2026-01-31T14:05:09Z"})") << false << "";
        QTest::newRow("eventType null") << QByteArray(R"({"ts":"2026-01-31T14:05:09Z","eventType":null})") << false
                                        << "";
        // The line must be a single top-level object; the same object wrapped in an array is
        // refused.
        QTest::newRow("array") << QByteArray(R"([{"ts":"2026-01-31T14:05:09Z","eventType":"x"}])") << false << "";
        // Any non-blank text after the closing brace makes the whole line refused.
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
        // Acceptance is whether the optional record is present; refused rows stop here.
        QCOMPARE(record.has_value(), accepted);
        if (!record)
            return;
        QCOMPARE(record->timestamp, *TimePoint::fromIso8601(u"2026-01-31T14:05:09Z"));
        // An absent status and a JSON null status both come back as an empty optional, which
        // value_or turns into "-".
        QCOMPARE(record->status.value_or(QStringLiteral("-")), status);
    }

    // The quick reading gives the document reader's verdict whenever it
    // decides, and decides the plain lines the log writer makes.
    void quickReadingAgreesWithTheDocument_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("decided");

        const QByteArray written
            = "{\"delegationState\":\"actively_working\",\"detail\":\"Ran \\\"make\\\" in \\/tmp\\n\\tok "
              "\\u00e9\",\"eventType\":\"taskModified\",\"exitCode\":-12,\"status\":\"in_progress\",\"ts\":\"2026-01-"
              "31T14:05:09Z\",\"workerSessionKey\":\"agent:coder:1\",\"workerState\":\"taskActivelyUnderwayByWorker\"}";
        QTest::newRow("as written") << written << true;
        QTest::newRow("offset") << QByteArray(R"({"eventType":"x","ts":"2026-01-31T15:05:09-01:30"})") << true;
        // Spaces and tabs around tokens and around the whole line must not push the line to the
        // full reader.
        QTest::newRow("blanks around") << QByteArray(
            " \t{ \"ts\" : \"2026-01-31T14:05:09Z\" , \"eventType\":\"x\" }\t ")
                                       << true;
        QTest::newRow("status null") << QByteArray(R"({"eventType":"x","status":null,"ts":"2026-01-31T14:05:09Z"})")
                                     << true;
        // The nested object has its own "ts" key with a number; only the top-level ts may be read,
        // or the line would be judged on the wrong value.
        QTest::newRow("nested values") << QByteArray(
            R"({"a":[1,-0.5,true,false,null,{"ts":3,"b":[[]],"c":{}}],"eventType":"x","ts":"2026-01-31T14:05:09Z"})")
                                       << true;
        // Raw multi-byte UTF-8 is passed through undecoded, including a noncharacter, BOM bytes
        // inside a string, DEL and a non-ASCII event type.
        QTest::newRow("text beyond ASCII") << QByteArray("{\"d\":\"\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x9a\x80 \xef\xbf\xbf "
                                                         "\xef\xbb\xbf \x7f\",\"eventType\":\"\xc3\xa9\","
                                                         "\"ts\":\"2026-01-31T14:05:09Z\"}")
                                           << true;
        // Refusals it is sure of.
        QTest::newRow("status number") << QByteArray(R"({"eventType":"x","status":3,"ts":"2026-01-31T14:05:09Z"})")
                                       << true;
        // These rows are decided, and the test checks only that the record equals parseLine's
        // result. Rows such as leap day or offset 18:00 may therefore be accepted records rather
        // than refusals.
        QTest::newRow("status object") << QByteArray(R"({"eventType":"x","status":{},"ts":"2026-01-31T14:05:09Z"})")
                                       << true;
        QTest::newRow("ts number") << QByteArray(R"({"eventType":"x","ts":1769868309})") << true;
        QTest::newRow("ts array") << QByteArray(R"({"eventType":"x","ts":["2026-01-31T14:05:09Z"]})") << true;
        QTest::newRow("no eventType") << QByteArray(R"({"ts":"2026-01-31T14:05:09Z"})") << true;
        QTest::newRow("ts only nested") << QByteArray(R"({"eventType":"x","a":{"ts":"2026-01-31T14:05:09Z"}})") << true;
        QTest::newRow("fraction") << QByteArray(R"({"eventType":"x","ts":"2026-01-31T14:05:09.5Z"})") << true;
        QTest::newRow("no such day") << QByteArray(R"({"eventType":"x","ts":"2025-02-29T14:05:09Z"})") << true;
        QTest::newRow("leap day") << QByteArray(R"({"eventType":"x","ts":"2024-02-29T14:05:09Z"})") << true;
        QTest::newRow("second 60") << QByteArray(R"({"eventType":"x","ts":"2026-01-31T14:05:60Z"})") << true;
        QTest::newRow("minute 60") << QByteArray(R"({"eventType":"x","ts":"2026-01-31T14:60:09Z"})") << true;
        QTest::newRow("month 13") << QByteArray(R"({"eventType":"x","ts":"2026-13-01T14:05:09Z"})") << true;
        QTest::newRow("year 0") << QByteArray(R"({"eventType":"x","ts":"0000-01-01T00:00:00Z"})") << true;
        QTest::newRow("offset 18:00") << QByteArray(R"({"eventType":"x","ts":"2026-01-31T14:05:09+18:00"})") << true;
        // 18:01 is past 18 hours, a common outer limit for offsets; either way the quick path must
        // match parseLine.
        QTest::newRow("offset 18:01") << QByteArray(R"({"eventType":"x","ts":"2026-01-31T14:05:09-18:01"})") << true;
        // 00:30 at +01:00 is 23:30 UTC on the previous day, which falls before year 1.
        QTest::newRow("before year 1") << QByteArray(R"({"eventType":"x","ts":"0001-01-01T00:30:00+01:00"})") << true;
        // 23:30 at -01:00 is 00:30 UTC on the next day, which falls in year 10000.
        QTest::newRow("after year 9999") << QByteArray(R"({"eventType":"x","ts":"9999-12-31T23:30:00-01:00"})") << true;
        QTest::newRow("compact offset") << QByteArray(R"({"eventType":"x","ts":"2026-01-31T14:05:09+0100"})") << true;
        // Lines it leaves to the document reader.
        QTest::newRow("escaped ts") << QByteArray(R"({"eventType":"x","ts":"2026-01-31T14:05:09\u005a"})") << false;
        // An escaped spelling of the key "ts" must still be found as ts, which the quick path
        // leaves to the full reader.
        QTest::newRow("escaped key") << QByteArray(R"({"eventType":"x","t\u0073":"2026-01-31T14:05:09Z"})") << false;
        QTest::newRow("escaped status") << QByteArray(
            R"({"eventType":"x","status":"a\/b","ts":"2026-01-31T14:05:09Z"})")
                                        << false;
        // With two ts keys, which one wins is left to the document reader.
        QTest::newRow("twice ts") << QByteArray(
            R"({"eventType":"x","ts":"2026-01-31T14:05:09Z","ts":"2026-01-31T15:05:09Z"})")
                                  << false;
        // This row sits under the deferred heading but expects a decision: repeated keys the
        // reader does not use do not stop the quick path.
        QTest::newRow("twice other") << QByteArray(R"({"a":1,"a":2,"eventType":"x","ts":"2026-01-31T14:05:09Z"})")
                                     << true;
        // Numbers the quick path cannot judge by shape alone, such as huge exponents, many digits
        // and leading zeros, are deferred.
        QTest::newRow("exponent") << QByteArray(R"({"a":1e999,"eventType":"x","ts":"2026-01-31T14:05:09Z"})") << false;
        QTest::newRow("many digits") << QByteArray(
            R"({"a":1234567890123456789012,"eventType":"x","ts":"2026-01-31T14:05:09Z"})")
                                     << false;
        QTest::newRow("leading zero") << QByteArray(R"({"a":01,"eventType":"x","ts":"2026-01-31T14:05:09Z"})") << false;
        // Escapes whose meaning needs full decoding, and a raw control character inside a string,
        // are deferred rather than guessed.
        QTest::newRow("lone surrogate") << QByteArray(R"({"a":"\ud800","eventType":"x","ts":"2026-01-31T14:05:09Z"})")
                                        << false;
        QTest::newRow("NUL escape") << QByteArray(R"({"a":"\u0000","eventType":"x","ts":"2026-01-31T14:05:09Z"})")
                                    << false;
        QTest::newRow("bad escape") << QByteArray(R"({"a":"\x","eventType":"x","ts":"2026-01-31T14:05:09Z"})") << false;
        QTest::newRow("raw tab in text") << QByteArray(
            "{\"a\":\"\t\",\"eventType\":\"x\",\"ts\":\"2026-01-31T14:05:09Z\"}")
                                         << false;
        QTest::newRow("array") << QByteArray(R"([{"eventType":"x","ts":"2026-01-31T14:05:09Z"}])") << false;
        QTest::newRow("trailing comma") << QByteArray(R"({"eventType":"x","ts":"2026-01-31T14:05:09Z",})") << false;
        QTest::newRow("trailing text") << QByteArray(R"({"eventType":"x","ts":"2026-01-31T14:05:09Z"} x)") << false;
        QTest::newRow("unclosed") << QByteArray(R"({"eventType":"x","ts":"2026-01-31T14:05:09Z")") << false;
        // A byte order mark before the object is deferred, although the same bytes inside a string
        // (row "text beyond ASCII") are decided.
        QTest::newRow("byte order mark") << QByteArray(
            "\xef\xbb\xbf{\"eventType\":\"x\",\"ts\":\"2026-01-31T14:05:09Z\"}")
                                         << false;
        // The value of "a" is 70 empty arrays nested inside one another; lines nested this deep
        // are deferred.
        QTest::newRow("deep") << QByteArray(R"({"eventType":"x","ts":"2026-01-31T14:05:09Z","a":)")
                + QByteArray(70, '[') + QByteArray(70, ']')
                + "}" << false;
    }
    void quickReadingAgreesWithTheDocument()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, decided);
        const EventLogReader::QuickVerdict quick = EventLogReader::parseLineQuickly(line);
        QCOMPARE(quick.decided, decided);
        // When decided, the quick record must equal parseLine's optional exactly, including both
        // being empty for a refusal.
        if (quick.decided)
            QCOMPARE(quick.record, EventLogReader::parseLine(line));
    }

    // Every line one byte away from a written one (a byte left out or
    // replaced by one that matters to JSON) gets the document's verdict.
    void quickReadingAgreesOnDamagedLines()
    {
        // The line packs escapes, a negative and a fractional number, a nested array and object,
        // null, true, an offset timestamp, and a key after ts, so damage at each position hits a
        // different part of the grammar.
        const QByteArray written = "{\"detail\":\"a \\\"b\\\" \\u00e9 "
                                   "\\/"
                                   "\",\"eventType\":\"workerTaskFailed\",\"exitCode\":-1,\"list\":[1.5,{\"k\":null}],"
                                   "\"status\":\"failed\",\"ts\":\"2026-01-31T14:05:09+01:00\",\"ok\":true}";
        // The replacement bytes are JSON punctuation, whitespace, a raw tab, characters that start
        // numbers and literals, and x, which is invalid outside strings.
        const QByteArray replacements("\"\\{}[],:. 0-eEx\tnu");
        int decided = 0;
        // Each position yields 1 + replacements.size() variants: one with the byte removed and one
        // for each replacement byte.
        for (qsizetype at = 0; at < written.size(); ++at) {
            QList<QByteArray> damaged {QByteArray(written).remove(at, 1)};
            for (char replacement : replacements)
                damaged.append(QByteArray(written).replace(at, 1, QByteArray(1, replacement)));
            for (const QByteArray &line : damaged) {
                const EventLogReader::QuickVerdict quick = EventLogReader::parseLineQuickly(line);
                if (!quick.decided)
                    continue;
                ++decided;
                // Deferring is always allowed; a decided verdict that differs from parseLine fails
                // at once and names the line.
                if (quick.record != EventLogReader::parseLine(line))
                    QFAIL(qPrintable(QStringLiteral("differs on ") + QString::fromUtf8(line)));
            }
        }
        // There are far more variants than bytes, so this bound only requires that the quick path
        // decide a fair share of damaged lines, not that it decide most of them.
        QVERIFY(decided > written.size()); // not left to the document every time
    }

    // Every Unicode line break ends a line; CR LF is one break and blank
    // lines are dropped; bytes that are not UTF-8 give nothing.
    void splitsAtEveryLineBreak()
    {
        // a and b differ only in the hour, so two records show that both lines survived the split.
        const QByteArray a = line("2026-01-31T10:00:00Z"), b = line("2026-01-31T11:00:00Z");
        // The separators are LF, CR, CR LF, VT, FF, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR in
        // UTF-8, plus a run that leaves blank lines behind.
        const QList<QByteArray> separators
            = {"\n", "\r", "\r\n", "\v", "\f", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\r\n\r\n\n"};
        for (const QByteArray &separator : separators) {
            QList<EventRecord> events;
            // The trailing separator after b must not produce a third, empty record.
            QVERIFY(EventLogReader::appendEvents(a + separator + b + separator, events));
            QCOMPARE(events.size(), 2);
        }
        QList<EventRecord> events;
        // A leading break, a blank line in the middle and a final line without a break still give
        // exactly two records.
        QVERIFY(EventLogReader::appendEvents("\r\n" + a + "\r\n\r\n" + b, events)); // last line without a break
        QCOMPARE(events.size(), 2);
        // Invalid UTF-8 anywhere makes appendEvents return false and add nothing, not even the
        // line a before the bad bytes, so the two records from the previous call remain.
        QVERIFY(!EventLogReader::appendEvents(a + "\n\xff\xfe\n" + b, events));
        QCOMPARE(events.size(), 2);
    }

    // The valid rows reach the edges of UTF-8 (a noncharacter, U+10FFFF). The invalid ones are an
    // overlong form, a surrogate, a value above U+10FFFF, a truncated sequence and a stray
    // continuation byte.
    void refusesFilesThatAreNotUtf8_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("two bytes") << QByteArray("\xc3\xa9") << true;
        QTest::newRow("four bytes") << QByteArray("\xf0\x9f\x9a\x80") << true;
        QTest::newRow("noncharacter") << QByteArray("\xef\xbf\xbf") << true;
        QTest::newRow("last code point") << QByteArray("\xf4\x8f\xbf\xbf") << true;
        QTest::newRow("overlong") << QByteArray("\xc0\xaf") << false;
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
        QTest::newRow("beyond the last") << QByteArray("\xf4\x90\x80\x80") << false;
        QTest::newRow("cut short") << QByteArray("\xe2\x86") << false;
        QTest::newRow("lone continuation") << QByteArray("\x80") << false;
    }
    void refusesFilesThatAreNotUtf8()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        // In a text value of a line between two good ones, and at the file's end.
        const QByteArray good = line("2026-01-31T10:00:00Z");
        const QByteArray odd = "{\"d\":\"" + text + "\",\"eventType\":\"x\",\"ts\":\"2026-01-31T11:00:00Z\"}";
        // The second file ends with the raw bytes as a last line that is not JSON. A valid
        // encoding then yields only the first record, because a line that does not parse is
        // skipped without failing the file.
        for (const QByteArray &file : {good + "\n" + odd + "\n" + good, good + "\n" + text}) {
            QList<EventRecord> events;
            QCOMPARE(EventLogReader::appendEvents(file, events), valid);
            // For valid bytes: three records when the text sits inside the middle line, which ends
            // in good; one when it is the bare last line. For invalid bytes: nothing.
            QCOMPARE(events.size(), valid ? (file.endsWith(good) ? 3 : 1) : 0);
        }
    }

    // Two workspace folders feed one task key. The test checks the merge order, which files are
    // skipped, and the fingerprint bookkeeping for the same folders.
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
        // bad.jsonl holds no acceptable line, so it gives no task key, but it still gets a
        // fingerprint.
        LogFolders::write(one + QStringLiteral("/bad.jsonl"), "not json\n{\"ts\":\"2026-01-31\"}\n");
        // Hidden files, other extensions, .jsonl.bak, and files in subfolders are ignored; only
        // *.jsonl directly in a folder is read, and the extension is matched without regard to
        // case.
        LogFolders::write(one + QStringLiteral("/.hidden.jsonl"), line("2026-01-31T10:00:00Z") + "\n");
        LogFolders::write(one + QStringLiteral("/x.jsonl.bak"), line("2026-01-31T10:00:00Z") + "\n");
        LogFolders::write(one + QStringLiteral("/t.stdout.log"), line("2026-01-31T10:00:00Z") + "\n");
        QDir().mkpath(one + QStringLiteral("/sub"));
        LogFolders::write(one + QStringLiteral("/sub/deep.jsonl"), line("2026-01-31T10:00:00Z") + "\n");

        // A folder that does not exist is passed in the middle and must be skipped without error.
        const QString missing = logs.data.filePath(QStringLiteral("task-logs/none"));
        const EventsByTask events = EventLogReader::loadEventRecordsByTask({one, missing, two});
        // Keys start with the data root (the directory above task-logs), cleaned and lower-cased,
        // then "::". The task key is the file's base name lower-cased, so ABC.JSONL and abc.jsonl
        // share one key.
        const QString prefix = QDir::cleanPath(logs.data.path()).toLower() + QStringLiteral("::");
        QCOMPARE(events.keys(), QList<QString>({prefix + QStringLiteral("abc")}));
        QStringList order;
        for (const EventRecord &event : events.value(prefix + QStringLiteral("abc")))
            order.append(event.eventType);
        // Records are ordered by time across both files (09:00, 10:00, 12:00). The two 12:00
        // records keep their file order, so the sort must be stable.
        QCOMPARE(order, QStringList({"first", "between", "second", "third"}));

        const Fingerprints fingerprints = EventLogReader::logFileFingerprints({one, missing, two});
        // Fingerprint keys keep the lower-cased file name with its extension, so the two abc files
        // share one key.
        QCOMPARE(fingerprints.keys(),
            QList<QString>({prefix + QStringLiteral("abc.jsonl"), prefix + QStringLiteral("bad.jsonl")}));
        const QFileInfo info(two + QStringLiteral("/abc.jsonl")); // the later folder's file wins
        // Because two comes after one in the folder list, its file's fingerprint replaces the
        // first. A fingerprint is "<last-modified seconds since the epoch>:<size in bytes>".
        QCOMPARE(fingerprints.value(prefix + QStringLiteral("abc.jsonl")),
            QStringLiteral("%1:%2").arg(info.lastModified().toSecsSinceEpoch()).arg(info.size()));
        // The signature joins key=value pairs with '|' in key order; an empty map gives an empty
        // string.
        QCOMPARE(EventLogReader::fingerprintSignature(fingerprints),
            prefix + QStringLiteral("abc.jsonl=") + fingerprints.first() + u'|' + prefix + QStringLiteral("bad.jsonl=")
                + fingerprints.last());
        QCOMPARE(EventLogReader::fingerprintSignature({}), QString());
    }

    // The third field of BL_Workspace is the name and the fourth the root path; the id is given so
    // the two sort in the opposite order to their names.
    void signsWorkspacesByIdAndRootPath()
    {
        BL_Workspace a {QUuid::fromString(u"{B0000000-0000-0000-0000-000000000001}"), {}, "A", "/w/a", {}, {}};
        BL_Workspace b {QUuid::fromString(u"{A0000000-0000-0000-0000-000000000002}"), {}, "B", "/w/b", {}, {}};
        const QString signature = EventLogReader::workspaceSignature({a, b});
        // Each workspace appears as lower-case id without braces, ':' and root path, sorted by id,
        // so b's a0000000… id comes first.
        QCOMPARE(signature,
            QStringLiteral("a0000000-0000-0000-0000-000000000002:/w/b|b0000000-0000-0000-0000-000000000001:/w/a"));
        b.name = QStringLiteral("renamed");
        // The name plays no part in the signature, and the order of the input list does not
        // matter.
        QCOMPARE(EventLogReader::workspaceSignature({b, a}), signature);
        // The log folder is <data>/task-logs/<lower-case id without braces>.
        QCOMPARE(EventLogReader::logFolder(QStringLiteral("/data"), a.id),
            QStringLiteral("/data/task-logs/b0000000-0000-0000-0000-000000000001"));
        // The prefix drops the task-logs/<folder> tail and lower-cases the rest, matching the key
        // prefix built in readsFilesByTaskKey.
        QCOMPARE(EventLogReader::folderPrefix(QStringLiteral("/Data/App/task-logs/x")), QStringLiteral("/data/app"));
    }
};

// The tests run under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestEventLogReader)
#include "tst_eventlogreader.moc"
