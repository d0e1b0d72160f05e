#pragma once

#include <QPlainTextEdit>
#include <QString>

class QTextBlock;

// The output pane of the process-backed command line. Output streams in at
// the end and, past the runner's cap, the oldest text gives way below the
// command's echo line; both change only the text concerned, so what is kept
// is never laid out again. A long line (a stream of binary bytes may hold
// millions of characters without a line break) is shown in pieces of at
// most `pieceLength` characters, a block each: adding to such a line lays
// out its last piece, not the whole line.
class CommandOutputView final : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit CommandOutputView(QWidget *parent = nullptr);

    // Shows the runner's output `text`, of which `dropped` characters have
    // given way to the dropped-output marker so far. An output that only
    // grew, or lost its oldest text to the cap, is followed by editing the
    // shown text; anything else (another workspace, a new run) is shown anew.
    void showOutput(const QString &text, qint64 dropped);

    // The output as shown, its pieces joined again: equal to the text last
    // passed to showOutput (up to the few characters a text document cannot
    // hold, shown as U+FFFD).
    QString shownText() const;

    static constexpr int pieceLength = 1024;

private:
    // How a block ends: it continues in the next one (a piece of a long
    // line), or by the line break it stands for.
    enum Ending : int { continued = 0, lineFeed = 1, carriageReturnLineFeed = 2, carriageReturn = 3, none = -1 };

    // Edits the shown text into `text`; false when it cannot tell how.
    bool follow(const QString &text, qint64 dropped);
    void reset(const QString &text);
    void append(QStringView text);
    // Removes `count` characters of output from the start of `first` on,
    // whole blocks where it can; false when the shown text is shorter.
    bool dropFrom(QTextBlock first, qint64 count);
    // The block whose text begins `offset` characters of output into the
    // shown text; an invalid block when no block begins there.
    QTextBlock blockAtOffset(qint64 offset) const;
    static qint64 outputLength(const QTextBlock &block);

    QString m_shown;
    qint64 m_dropped = 0;
};
