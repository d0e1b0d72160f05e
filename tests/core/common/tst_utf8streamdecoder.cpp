/*
 * Checks Utf8StreamDecoder, which turns UTF-8 bytes arriving in pieces into text by holding an
 * incomplete character between decode calls and flushing it with finish. Each table row is decoded
 * under every possible split, so the result is shown not to depend on where chunks end. Malformed
 * input must yield U+FFFD marks in fixed counts. A separate test checks that finish drops any held
 * state.
 */
#include "core/common/Utf8StreamDecoder.h"

#include <QtTest>

class Utf8StreamDecoderTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row's bytes are fed whole, cut into three pieces at every pair of
    // points (so every split inside a character), and one byte at a time:
    // the text never depends on the cuts.
    void decodesTheSameWhereverTheStreamIsCut_data()
    {
        // r is U+FFFD, and the expected strings spell out how many marks each malformed sequence
        // yields.
        const QString r(QChar::ReplacementCharacter);
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QByteArray("ls -l\n") << QStringLiteral("ls -l\n");
        QTest::newRow("two-byte") << QByteArray("caf\xc3\xa9!") << QStringLiteral("caf\u00e9!");
        QTest::newRow("three-byte") << QByteArray("\xe2\x82\xac 20") << QStringLiteral("\u20ac 20");
        QTest::newRow("four-byte") << QByteArray("\xf0\x9f\x98\x80 ok") << QStringLiteral("\U0001F600 ok");
        QTest::newRow("mixed") << QByteArray("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z")
                               << QStringLiteral("a\u00e9\u20ac\U0001F600z");
        QTest::newRow("invalid byte") << QByteArray("a\xff"
                                                    "b")
                                      << "a" + r + "b";
        QTest::newRow("stray continuations") << QByteArray("\x80\xbfx") << r + r + "x";
        QTest::newRow("lead without continuation") << QByteArray("\xc3x") << r + "x";
        // A lead and its continuation followed by a byte that cannot continue them give one mark
        // per received byte: two before the A, and two before the complete euro sign.
        QTest::newRow("character broken off by the next") << QByteArray("\xe2\x82"
                                                                        "A\xe2\x82\xe2\x82\xac")
                                                          << r + r + "A" + r + r + QStringLiteral("\u20ac");
        // From here on, bytes that no valid character can contain at that position each become
        // their own mark, so the mark count equals the byte count before the dot or end. This
        // covers overlong forms, surrogates, values past U+10FFFF and impossible leads.
        QTest::newRow("overlong two-byte") << QByteArray("\xc0\xaf.") << r + r + ".";
        QTest::newRow("overlong three-byte") << QByteArray("\xe0\x80\xaf.") << r + r + r + ".";
        QTest::newRow("overlong four-byte") << QByteArray("\xf0\x80\x80\xaf.") << r + r + r + r + ".";
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80.") << r + r + r + ".";
        QTest::newRow("surrogate pair") << QByteArray("\xed\xa0\x80\xed\xb0\x80") << r + r + r + r + r + r;
        QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80.") << r + r + r + r + ".";
        QTest::newRow("no lead at all") << QByteArray("\xf5\x80\x80\x80.") << r + r + r + r + ".";
        // A byte order mark is kept as ordinary text, at the start and in the middle alike.
        QTest::newRow("byte order marks kept") << QByteArray("\xef\xbb\xbf"
                                                             "a\xef\xbb\xbf"
                                                             "b")
                                               << QStringLiteral("\ufeffa\ufeffb");
        // A character the end cuts off is one mark, whatever arrived of it.
        QTest::newRow("cut off: two-byte") << QByteArray("x\xc3") << "x" + r;
        QTest::newRow("cut off: three-byte") << QByteArray("x\xe2\x82") << "x" + r;
        QTest::newRow("cut off: four-byte") << QByteArray("\xc3\xa9\xf0\x9f\x98") << QStringLiteral("\u00e9") + r;
        // Bytes at the end that no more bytes could make a character are
        // invalid bytes like any other.
        QTest::newRow("end: overlong start") << QByteArray("x\xe0\x80") << "x" + r + r;
        // Unlike the cut-off rows, no further byte could complete these, so each received byte is
        // its own mark.
        QTest::newRow("end: surrogate start") << QByteArray("x\xed\xa0") << "x" + r + r;
        QTest::newRow("end: past U+10FFFF start") << QByteArray("x\xf4\x90") << "x" + r + r;
        QTest::newRow("end: stray continuation") << QByteArray("\xe2\x82\xac\x80") << QStringLiteral("\u20ac") + r;
    }
    void decodesTheSameWhereverTheStreamIsCut()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        // A fresh decoder per call keeps state from one tried split out of the next.
        const auto decoded = [](const QList<QByteArray> &pieces) {
            Utf8StreamDecoder decoder;
            QString text;
            for (const QByteArray &piece : pieces)
                text += decoder.decode(piece);
            return text + decoder.finish();
        };
        const qsizetype size = bytes.size();
        // Both loops run to size inclusive, so empty first, middle and last pieces are fed too. A
        // row of n bytes is decoded (n+1)(n+2)/2 times, for instance 28 times for the six-byte
        // plain row.
        for (qsizetype i = 0; i <= size; ++i) {
            for (qsizetype j = i; j <= size; ++j) {
                const QString text = decoded({bytes.first(i), bytes.sliced(i, j - i), bytes.sliced(j)});
                // The message names both cut points, so a failing split can be reproduced.
                QVERIFY2(text == expected, qPrintable(QStringLiteral("cut at %1 and %2").arg(i).arg(j)));
            }
        }
        QList<QByteArray> single;
        // Feeding one byte at a time is the extreme split, cutting every multi-byte character at
        // each boundary.
        for (char byte : bytes)
            single.append(QByteArray(1, byte));
        QCOMPARE(decoded(single), expected);
    }

    // Nothing is held back once a stream has been finished: the decoder
    // starts afresh.
    void finishingStartsAfresh()
    {
        Utf8StreamDecoder decoder;
        // The two bytes of an unfinished euro sign are held back, so only the complete prefix
        // comes out.
        QCOMPARE(decoder.decode("ok\xe2\x82"), QStringLiteral("ok"));
        QCOMPARE(decoder.finish(), QString(QChar::ReplacementCharacter));
        QCOMPARE(decoder.finish(), QString());
        // The byte that would have completed the dropped character now stands alone and becomes a
        // mark, which shows that finish discarded the held bytes.
        QCOMPARE(decoder.decode("\xac"), QString(QChar::ReplacementCharacter));
    }
};

QTEST_GUILESS_MAIN(Utf8StreamDecoderTest)
#include "tst_utf8streamdecoder.moc"
