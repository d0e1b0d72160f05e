// The terminal's clipboard reads on a real X display (run under xvfb-run),
// against xclip as the owner of the text: one that answers, in one piece or
// in many, in UTF-8 or Latin-1 only; one that is stopped and never answers;
// none at all; and the program itself. The GUI thread goes on meanwhile, and
// a stopped owner that goes on again still owns its text.
#include "gui/terminal/TerminalClipboardReader.h"

#include "TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <memory>

namespace {

struct ProcessKiller
{
    void operator()(QProcess *process) const
    {
        ::kill(pid_t(process->processId()), SIGCONT);
        process->kill();
        process->waitForFinished(10000);
        delete process;
    }
};
using Owner = std::unique_ptr<QProcess, ProcessKiller>;

const char *selectionName(QClipboard::Mode mode)
{
    return mode == QClipboard::Selection ? "primary" : "clipboard";
}

// What `xclip -o` reads of the selection, in the form given.
QByteArray xclipOutput(QClipboard::Mode mode, const QByteArray &form)
{
    QProcess out;
    QStringList arguments {QStringLiteral("-o"), QStringLiteral("-selection"), selectionName(mode)};
    if (!form.isEmpty())
        arguments << QStringLiteral("-t") << QString::fromLatin1(form);
    out.start(QStringLiteral("xclip"), arguments);
    // The event loop runs meanwhile: this program may be the owner it asks.
    TestSupport::waitUntil([&] { return out.state() == QProcess::NotRunning; }, 10000);
    return out.readAllStandardOutput();
}

// xclip owning the selection with `bytes`, offered in the form given (its
// own default, UTF-8, when empty).
Owner startOwner(QClipboard::Mode mode, const QByteArray &bytes, const QByteArray &form)
{
    Owner owner(new QProcess);
    QStringList arguments {QStringLiteral("-selection"), selectionName(mode), QStringLiteral("-quiet")};
    if (!form.isEmpty())
        arguments << QStringLiteral("-t") << QString::fromLatin1(form);
    owner->start(QStringLiteral("xclip"), arguments);
    if (!owner->waitForStarted(10000))
        return nullptr;
    owner->write(bytes);
    owner->closeWriteChannel();
    if (!TestSupport::waitUntil([&] { return xclipOutput(mode, form) == bytes; }, 20000))
        return nullptr;
    return owner;
}

QByteArray longText()
{
    QByteArray text;
    for (int line = 0; text.size() < 1024 * 1024; ++line)
        text += "line " + QByteArray::number(line) + " of a long paste ✓ ünïcödé\n";
    return text;
}

} // namespace

class TerminalClipboardReaderTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY2(QProcess::execute(QStringLiteral("sh"), {"-c", "command -v xclip >/dev/null"}) == 0,
            "xclip is missing (scripts/install-deps installs it)");
    }

    void readsTheOwnersText_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("owner"); // xclip, stopped xclip, none, this program
        QTest::addColumn<QByteArray>("form"); // what xclip offers; empty: UTF-8
        QTest::addColumn<QByteArray>("offered");
        QTest::addColumn<bool>("pasted"); // the read gives text
        QTest::addColumn<QByteArray>("read"); // its text
        const int selection = QClipboard::Selection, clipboard = QClipboard::Clipboard;
        const QByteArray text = "echo pasted ✓";
        QTest::newRow("the selection") << selection << "xclip" << QByteArray() << text << true << text;
        QTest::newRow("the clipboard") << clipboard << "xclip" << QByteArray() << text << true << text;
        QTest::newRow("1 MB, in pieces") << selection << "xclip" << QByteArray() << longText() << true << longText();
        QTest::newRow("Latin-1 only") << selection << "xclip" << QByteArray("STRING") << QByteArray("caf\xe9") << true
                                      << QByteArray("café");
        QTest::newRow("a stopped owner of the selection")
            << selection << "stopped xclip" << QByteArray() << text << false << QByteArray();
        QTest::newRow("a stopped owner of the clipboard")
            << clipboard << "stopped xclip" << QByteArray() << text << false << QByteArray();
        QTest::newRow("a stopped owner of 1 MB")
            << selection << "stopped xclip" << QByteArray() << longText() << false << QByteArray();
        QTest::newRow("no owner") << selection << "none" << QByteArray() << QByteArray() << false << QByteArray();
        QTest::newRow("this program") << selection << "this program" << QByteArray() << text << true << text;
        QTest::newRow("this program, 1 MB")
            << clipboard << "this program" << QByteArray() << longText() << true << longText();
    }
    void readsTheOwnersText()
    {
        QFETCH(int, mode);
        QFETCH(QString, owner);
        QFETCH(QByteArray, form);
        QFETCH(QByteArray, offered);
        QFETCH(bool, pasted);
        QFETCH(QByteArray, read);
        const auto clipboardMode = QClipboard::Mode(mode);
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear(clipboardMode);
        Owner process;
        if (owner.endsWith(QStringLiteral("xclip"))) {
            process = startOwner(clipboardMode, offered, form);
            QVERIFY(process);
            if (owner.startsWith(QStringLiteral("stopped")))
                QCOMPARE(::kill(pid_t(process->processId()), SIGSTOP), 0);
        } else if (owner == QStringLiteral("this program")) {
            clipboard->setText(QString::fromUtf8(offered), clipboardMode);
        }

        bool answered = false, turnedWhileWaiting = false;
        std::optional<QByteArray> text;
        QTimer::singleShot(0, this, [&] { turnedWhileWaiting = !answered; });
        TerminalClipboardReader::read(clipboardMode, [&](const std::optional<QByteArray> &utf8) {
            QVERIFY(!answered);
            answered = true;
            text = utf8;
        });
        // The answer comes from the event loop, never within the call.
        QVERIFY(!answered);
        QTRY_VERIFY_WITH_TIMEOUT(answered, 40000);
        QCOMPARE(TerminalClipboardReader::pendingReads(), 0);
        QCOMPARE(text.has_value(), pasted);
        if (pasted) {
            QCOMPARE(text->size(), read.size());
            QVERIFY(*text == read);
        }
        if (owner.startsWith(QStringLiteral("stopped"))) {
            QVERIFY(turnedWhileWaiting);
            // Continued, the owner answers the read that gave up on it and
            // still owns its text after that (the user's selection is not lost).
            QCOMPARE(::kill(pid_t(process->processId()), SIGCONT), 0);
            QVERIFY(TestSupport::waitUntil([&] { return xclipOutput(clipboardMode, form) == offered; }, 20000));
            QCOMPARE(process->state(), QProcess::Running);
        }
    }

    // A read that waits on a stopped owner holds up no other read.
    void aStoppedOwnerHoldsUpNoOtherRead()
    {
        QGuiApplication::clipboard()->clear(QClipboard::Selection);
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
        Owner stopped = startOwner(QClipboard::Selection, "stopped", {});
        QVERIFY(stopped);
        Owner answering = startOwner(QClipboard::Clipboard, "answering", {});
        QVERIFY(answering);
        QCOMPARE(::kill(pid_t(stopped->processId()), SIGSTOP), 0);
        QList<std::optional<QByteArray>> answers;
        for (const QClipboard::Mode mode : {QClipboard::Selection, QClipboard::Clipboard}) {
            TerminalClipboardReader::read(mode, [&](const std::optional<QByteArray> &utf8) { answers.append(utf8); });
        }
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 40000);
        QCOMPARE(answers, (QList<std::optional<QByteArray>> {QByteArray("answering"), std::nullopt}));
    }
};

QTEST_MAIN(TerminalClipboardReaderTest)
#include "terminal_clipboard_reader.moc"
