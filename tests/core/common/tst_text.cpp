/*
 * Tests the Text helpers with data-driven Qt Test cases: trimming that also strips Unicode spaces
 * and line breaks, cutting and tailing text by grapheme cluster rather than by code unit, and
 * single-quoting for a shell. The grapheme cases use multi-code-point clusters (joined emoji, a
 * skin-tone modifier, regional-indicator flags, a combining accent), so a cut by UTF-16 unit or by
 * code point would give a different string than expected. Shell quoting is checked through a real
 * zsh when one is installed.
 */
#include "core/common/Text.h"

#include <QProcess>
#include <QtTest>

class TextTest : public QObject
{
    Q_OBJECT

private slots:
    void trimming_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ascii") << " \t a b \r\n"
                               << "a b";
        // No-break space, em space, line separator and ideographic space all count as white space
        // at the ends.
        QTest::newRow("unicode spaces") << QString::fromUtf8("\u00a0\u2003x\u2028\u3000") << "x";
        QTest::newRow("next line") << QString::fromUtf8("\u0085y\u0085") << "y";
        QTest::newRow("blank") << " \n "
                               << "";
        QTest::newRow("inner kept") << "a\n b"
                                    << "a\n b";
    }
    void trimming()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(Text::trimmed(input), expected);
        // trimmedOrNothing turns a blank result into nullopt and passes an absent input through as
        // nullopt.
        QCOMPARE(Text::trimmedOrNothing(input), expected.isEmpty() ? std::nullopt : std::optional<QString>(expected));
        QCOMPARE(Text::trimmedOrNothing(std::nullopt), std::nullopt);
    }

    void cutsCountGraphemes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("expected");
        const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one grapheme
        const QString thumb = QString::fromUtf8("\U0001F44D\U0001F3FD"); // emoji + skin tone
        const QString flag = QString::fromUtf8("\U0001F1E9\U0001F1EA");
        const QString accent = QString::fromUtf8("e\u0301");
        // Limits count graphemes, and the suffix is appended only when something was cut.
        QTest::newRow("short") << "abc" << 5 << "…"
                               << "abc";
        QTest::newRow("exact") << "abcde" << 5 << "…"
                               << "abcde";
        QTest::newRow("ascii cut") << "abcdef" << 3 << "..."
                                   << "abc...";
        // Three emoji joined by zero-width joiners form one grapheme, so a limit of 1 keeps all
        // five code points, and the empty suffix adds nothing.
        QTest::newRow("zwj family kept whole") << (family + family + "x") << 1 << "" << family;
        QTest::newRow("skin tone kept") << (thumb + thumb) << 1 << "!" << (thumb + "!");
        QTest::newRow("flag kept") << (flag + flag) << 1 << "" << flag;
        QTest::newRow("combining accent kept") << (accent + accent) << 1 << "" << accent;
        // Only the head of a text is looked at, grown while it holds too few.
        const QString longCluster = QStringLiteral("e") + QString(300, QChar(0x0301));
        // "e" plus 300 combining accents is a single grapheme of 301 code units, and a limit of 1
        // must keep all of it.
        QTest::newRow("cluster longer than the head") << (longCluster + "x") << 1 << "" << longCluster;
        // With a limit of 3, only "aaa" and the ellipsis remain of a million characters.
        QTest::newRow("long text") << QString(1000000, u'a') << 3 << QString(QChar(0x2026))
                                   << ("aaa" + QString(QChar(0x2026)));
    }
    void cutsCountGraphemes()
    {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(QString, suffix);
        QFETCH(QString, expected);
        QCOMPARE(Text::cutToGraphemes(text, limit, suffix), expected);
    }

    // The tail is found walking back from the end of the text.
    void lastGraphemesKeepsWholeCharacters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("expected");
        const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        const QString flag = QString::fromUtf8("\U0001F1E9\U0001F1EA");
        QTest::newRow("none") << "abc" << 0 << "";
        QTest::newRow("all") << "abc" << 3 << "abc";
        QTest::newRow("more than all") << (family + flag) << 5 << (family + flag);
        QTest::newRow("family at the end") << ("x" + family) << 1 << family;
        QTest::newRow("flags") << (flag + flag + flag) << 2 << (flag + flag);
        // CR LF is a single grapheme, so the last two are 'b' and the pair.
        QTest::newRow("crlf is one") << "ab\r\n" << 2 << "b\r\n";
    }
    void lastGraphemesKeepsWholeCharacters()
    {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(QString, expected);
        QCOMPARE(Text::lastGraphemes(text, limit), expected);
        // Ties lastGraphemes to graphemeCount: the result holds exactly the limit or, when the
        // text is shorter, every grapheme.
        QCOMPARE(Text::graphemeCount(expected), qsizetype(std::min<qsizetype>(limit, Text::graphemeCount(text))));
    }

    void cutsFourThousandOneEmojiToFourThousand()
    {
        const QString thumb = QString::fromUtf8("\U0001F44D\U0001F3FD");
        QString text;
        // Index 0 and every even index add 'a', and every odd index adds a thumb: 2001 'a's and
        // 2000 thumbs, giving 4001 graphemes in 10001 UTF-16 units.
        for (int i = 0; i < 4001; ++i)
            text += (i % 2) ? thumb : QStringLiteral("a");
        QCOMPARE(Text::graphemeCount(text), 4001);
        const QString cut = Text::cutToGraphemes(text, 4000);
        QCOMPARE(Text::graphemeCount(cut), 4000);
        QVERIFY(text.startsWith(cut));
        // Index 4000 is even, so the text ends with 'a', preceded by a thumb at index 3999.
        QCOMPARE(Text::lastGraphemes(text, 1), QStringLiteral("a"));
        QCOMPARE(Text::lastGraphemes(text, 2), thumb + QStringLiteral("a"));
    }

    void shellQuotingSurvivesZsh_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::newRow("plain") << "hello";
        QTest::newRow("single quote") << "/tmp/it's";
        QTest::newRow("expansions stay literal") << "$(touch x) `id` ${HOME} \"q\" \\";
        QTest::newRow("empty") << "";
    }
    void shellQuotingSurvivesZsh()
    {
        QFETCH(QString, argument);
        // Without zsh the row is skipped rather than failed.
        if (QStandardPaths::findExecutable(QStringLiteral("zsh")).isEmpty())
            QSKIP("zsh is not installed");
        QProcess zsh;
        // -f skips zsh's start-up files, and printf %s prints the quoted argument unchanged, so
        // any expansion or lost quote shows up in the output.
        zsh.start(QStringLiteral("zsh"),
            {QStringLiteral("-fc"), QStringLiteral("printf %s ") + Text::shellSingleQuoted(argument)});
        QVERIFY(zsh.waitForFinished());
        QCOMPARE(QString::fromUtf8(zsh.readAllStandardOutput()), argument);
        // Each single quote inside closes the quoted run, adds the quote inside double quotes, and
        // reopens, so it's becomes 'it'"'"'s'.
        QCOMPARE(Text::shellSingleQuoted(QStringLiteral("it's")), QStringLiteral("'it'\"'\"'s'"));
    }
};

QTEST_GUILESS_MAIN(TextTest)
#include "tst_text.moc"
