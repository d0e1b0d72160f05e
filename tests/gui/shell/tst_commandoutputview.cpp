#include "TestSupport.h"
#include "core/platform/SettingsStore.h"
#include "core/terminal/FallbackCommandRunner.h"
#include "gui/shell/CommandLinePanel.h"
#include "gui/shell/CommandOutputView.h"

#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

namespace {

// The output as the pane can hold it: the characters a text document takes
// as paragraph breaks of its own are shown as U+FFFD.
QString asShown(QString output)
{
    for (const char16_t c : {u'\u2029', u'\ufdd0', u'\ufdd1'})
        output.replace(QChar(c), QChar(QChar::ReplacementCharacter));
    return output;
}

} // namespace

// The command line's output pane over the real runner and real commands:
// whatever streams in, the pane shows the runner's output exactly, and what
// it keeps is never removed and inserted again nor held in one huge block
// (each costs a new layout of all that text on every piece of output).
class CommandOutputViewTest : public QObject
{
    Q_OBJECT

private slots:
    void followsTheOutput_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("short lines past the cap") << "seq 1 400000";
        QTest::newRow("NUL bytes, one long line") << "head -c 3000000 /dev/zero";
        QTest::newRow("binary bytes") << "python3 -c 'import random, sys; random.seed(7); "
                                         "sys.stdout.buffer.write(random.randbytes(3000000))'";
        QTest::newRow("a long line of surrogate pairs past the cap")
            << "python3 -c 'import sys; sys.stdout.buffer.write((\"a\" + \"\\U0001F600\" * 700000).encode())'";
        QTest::newRow("line breaks of every kind, split across pieces")
            << "printf 'a\\r\\nb\\rc\\n\\r'; sleep 0.3; printf '\\nd\\r'; sleep 0.3; printf 'e\\r'; sleep 0.3; "
               "printf '\\r\\n\\342\\200\\251f'";
    }

    void followsTheOutput()
    {
        QFETCH(QString, command);
        QTemporaryDir folder;
        MemorySettingsStore settings;
        FallbackCommandRunner runner(settings);
        const BL_Workspace workspace {QUuid::createUuid(), std::nullopt, QStringLiteral("w"), folder.path(), {}, {}};
        CommandLinePanel panel(runner);
        panel.resize(900, 400);
        panel.bind(workspace.id, folder.path(), QString());
        panel.show();
        auto *view = panel.findChild<CommandOutputView *>(QStringLiteral("commandLineOutput"));
        QVERIFY(view);

        // Connected after the panel: each check sees the pane as updated.
        int changes = 0;
        int mismatches = 0;
        qint64 longestPiece = 0;
        qint64 removed = 0;
        qint64 largestRead = 0;
        qint64 streamed = 0;
        connect(view->document(), &QTextDocument::contentsChange, this,
            [&](int, int charsRemoved, int) { removed += charsRemoved; });
        connect(&runner, &FallbackCommandRunner::outputChanged, this, [&] {
            ++changes;
            const QString output = runner.output(workspace.id);
            if (view->shownText() != asShown(output) && ++mismatches == 1)
                qWarning("change %d: the pane differs from the output", changes);
            for (QTextBlock block = view->document()->firstBlock(); block.isValid(); block = block.next())
                longestPiece = std::max<qint64>(longestPiece, block.length() - 1);
            const qint64 total = output.size() + runner.droppedOutputSize(workspace.id);
            largestRead = std::max(largestRead, total - streamed);
            streamed = total;
        });
        runner.setInput(workspace.id, command);
        runner.runIntegratedCommand(workspace);
        QVERIFY(TestSupport::waitUntil([&] { return !runner.isRunning(workspace.id); }, 120000));
        TestSupport::drainMainThread();

        const QString output = runner.output(workspace.id);
        QVERIFY2(output.endsWith(QStringLiteral("[exit 0]")), qPrintable(output.right(200)));
        QCOMPARE(mismatches, 0);
        QCOMPARE(view->shownText(), asShown(output));
        QVERIFY2(longestPiece <= CommandOutputView::pieceLength + 1, qPrintable(QString::number(longestPiece)));
        // Only what the cap gave way is taken out again (and the breaks
        // between the pieces of its long lines).
        const qint64 dropped = runner.droppedOutputSize(workspace.id);
        QVERIFY2(removed <= dropped + dropped / CommandOutputView::pieceLength + 1,
            qPrintable(QStringLiteral("%1 removed for %2 dropped").arg(removed).arg(dropped)));
        // A child that writes as fast as it is read still hands its output
        // over in bounded pieces, so the window (and Stop) stay responsive.
        // (The marker comes in with the first cut.)
        QVERIFY2(largestRead <= 64 * 1024 + FallbackCommandRunner::droppedOutputMarker().size() + 1,
            qPrintable(QString::number(largestRead)));
    }

    void showsLineBreaksAsLines()
    {
        CommandOutputView view;
        view.showOutput(QStringLiteral("$ x\na\r\nb\rc"), 0);
        QCOMPARE(view.toPlainText(), QStringLiteral("$ x\na\nb\nc"));
        view.showOutput(QStringLiteral("$ x\na\r\nb\rc") + QString(CommandOutputView::pieceLength + 3, u'z'), 0);
        QCOMPARE(view.document()->blockCount(), 5);
        QCOMPARE(view.document()->lastBlock().text(), QStringLiteral("zzzz"));
        // Another output altogether is shown anew.
        view.showOutput(QStringLiteral("$ y\n"), 0);
        QCOMPARE(view.shownText(), QStringLiteral("$ y\n"));
        QCOMPARE(view.toPlainText(), QStringLiteral("$ y\n"));
    }
};

QTEST_MAIN(CommandOutputViewTest)
#include "tst_commandoutputview.moc"
