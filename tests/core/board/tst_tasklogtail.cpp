/*
 * Tests TaskLogTail, which turns a log's text into a trimmed tail of at most a fixed number of
 * characters, counted as graphemes, with an ellipsis in front when text was cut, or into no value
 * when nothing is left. Each rule row runs through both fromText and read on a file of the same
 * UTF-8 bytes, and the two must agree. Further tests cover invalid UTF-8, a missing file, a
 * planted symbolic link, readCached following appends and removal, and reads through small
 * trailing windows, which must give the whole-file result. Every fixture file goes into the one
 * temporary directory the test object holds.
 */
#include "core/board/TaskLogTail.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// Joins times copies of piece; zero or fewer times gives an empty string.
QString repeat(const QString &piece, int times)
{
    QString text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

} // namespace

class TestTaskLogTail : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Writes bytes to a new file and returns its path; a fixture that cannot be fully written
    // stops the whole run.
    QString write(const QByteArray &bytes)
    {
        // The static counter gives log1, log2 and so on across every test function, so no file is
        // overwritten or reused by a later row.
        static int n = 0;
        const QString path = m_dir.filePath(QStringLiteral("log%1.stdout.log").arg(++n));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the log fixture");
        return path;
    }

private slots:
    void rule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // null: no tail
        // Text of only white space, line breaks included, gives no value at all, not an empty one.
        QTest::newRow("blank") << QStringLiteral(" \n\t \r\n") << QString();
        QTest::newRow("trimmed") << QStringLiteral("\n  done \n") << QStringLiteral("done");
        // Exactly 2000 characters come back whole, so 2000 is the most a tail holds without
        // cutting.
        QTest::newRow("2000 characters") << repeat("a", 2000) << repeat("a", 2000);
        // At 2001 characters the first one, "b", is dropped and an ellipsis takes its place, so
        // the kept 2000 are the end of the text.
        QTest::newRow("2001 characters") << "b" + repeat("a", 2000) << QStringLiteral("\u2026") + repeat("a", 2000);
        // A character is a grapheme: "e" with a combining accent counts once.
        QTest::newRow("combining marks") << repeat(QStringLiteral("e\u0301"), 2001)
                                         << QStringLiteral("\u2026") + repeat(QStringLiteral("e\u0301"), 2000);
        // No-break, ideographic and line-separator spaces are trimmed as well as ASCII white
        // space.
        QTest::newRow("unicode spaces trimmed") << QStringLiteral("\u00a0x\u3000\u2028") << QStringLiteral("x");
    }

    void rule()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const std::optional<QString> fromText = TaskLogTail::fromText(text);
        const std::optional<QString> fromFile = TaskLogTail::read(write(text.toUtf8()));
        QCOMPARE(fromText.value_or(QString()), expected);
        // A null expected value stands for no tail, so the optional must be empty exactly when
        // expected is null.
        QCOMPARE(fromText.has_value(), !expected.isNull());
        // The file is written from the same text as UTF-8, so reading it must give exactly what
        // fromText gives.
        QCOMPARE(fromFile, fromText);
    }

    void unreadable_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The bad byte lies 1,048,576 bytes before the end, and the file is still refused, so the
        // whole file is checked, not only its tail.
        QTest::newRow("bad byte far before the end") << QByteArray("\xff") + QByteArray(1 << 20, 'a');
        // The remaining rows are invalid UTF-8 of other kinds, as their names say: an overlong
        // form, an encoded surrogate, and a sequence cut off at the end.
        QTest::newRow("overlong form") << QByteArray("ok \xc0\xaf ok");
        QTest::newRow("surrogate") << QByteArray("ok \xed\xa0\x80 ok");
        QTest::newRow("cut at the end") << QByteArray("ok \xe2\x82");
    }

    void unreadable()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(!TaskLogTail::read(write(bytes)));
    }

    // readCached must show the file as it is now: an append changes the tail, and removal leaves
    // no value.
    void cachedTailFollowsTheFile()
    {
        const QString path = write("first\n");
        QCOMPARE(TaskLogTail::readCached(path), std::optional<QString>("first"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        file.write("second\n");
        file.close();
        // The appended line shows up, so a cached tail is not served once the file has changed.
        QCOMPARE(TaskLogTail::readCached(path), std::optional<QString>("first\nsecond"));
        QVERIFY(QFile::remove(path));
        QVERIFY(!TaskLogTail::readCached(path));
    }

    // A path with no file gives no value instead of an error.
    void missingFile() { QVERIFY(!TaskLogTail::read(m_dir.filePath(QStringLiteral("none.log")))); }

    // A link planted at a log's path is not followed, by either reader.
    void plantedLinkIsNotFollowed()
    {
        const QString target = write("a secret from elsewhere\n");
        const QString link = m_dir.filePath(QStringLiteral("planted.log"));
        QVERIFY(QFile::link(target, link));
        QVERIFY(!TaskLogTail::read(link));
        QVERIFY(!TaskLogTail::readCached(link));
        // The target read directly gives its text, so the refusals above come from the link and
        // not from the file.
        QCOMPARE(TaskLogTail::read(target), std::optional<QString>("a secret from elsewhere"));
    }

    // A trailing window, however small, gives the whole-file result.
    void windowEdges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("window");
        // The existing note marks the ZWJ family as one character; the flag is one character made
        // of two regional indicators.
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one character
        const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");
        // Window sizes such as 4, 17, 33 and 37 are small and odd so window edges land inside
        // multi-byte characters and grapheme clusters.
        QTest::newRow("mostly white space") << "head " + repeat("x", 2500) + repeat(" \n", 400000) << 64;
        QTest::newRow("content then spaces, big window") << repeat("y", 3000) + repeat("\n", 100000) << 65536;
        QTest::newRow("zwj sequences") << repeat(family, 2100) << 37;
        QTest::newRow("combining") << repeat(QStringLiteral("a\u0301\u0302"), 2300) << 33;
        // One lone indicator in front shifts how the flag pairs line up, so a window edge cannot
        // count on pairs starting at even places.
        QTest::newRow("flags, odd lead") << "\U0001F1EB" + repeat(flag, 2100) << 64;
        QTest::newRow("flags, even") << repeat(flag, 2100) << 64;
        QTest::newRow("short file, small window") << QStringLiteral("  short log  ") << 4;
        QTest::newRow("multibyte at every edge") << repeat(QStringLiteral("\u00e9\u4e2d\U0001F600"), 900) << 17;
    }

    void windowEdges()
    {
        QFETCH(QString, text);
        QFETCH(int, window);
        const QString path = write(text.toUtf8());
        // The third argument is the trailing window; whatever its size, the result must equal
        // decoding the full text.
        QCOMPARE(TaskLogTail::read(path, TaskLogTail::kDefaultMaxCharacters, window), TaskLogTail::fromText(text));
    }
};

QTEST_GUILESS_MAIN(TestTaskLogTail)
#include "tst_tasklogtail.moc"
