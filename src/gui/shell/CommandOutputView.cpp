#include "gui/shell/CommandOutputView.h"

#include "core/terminal/FallbackCommandRunner.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace {

// Characters a text document takes as a paragraph break of its own; shown
// as U+FFFD so that every block break in the document is one of ours.
bool breaksParagraph(QChar c)
{
    return c == QChar::ParagraphSeparator || c == QChar(0xfdd0) || c == QChar(0xfdd1);
}

} // namespace

CommandOutputView::CommandOutputView(QWidget *parent) : QPlainTextEdit(parent)
{
    // Read, never edited: no undo history, which would hold every character
    // that ever streamed through.
    document()->setUndoRedoEnabled(false);
}

void CommandOutputView::showOutput(const QString &text, qint64 dropped)
{
    if (dropped == m_dropped && text == m_shown)
        return;
    QScrollBar *bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum() - 2;
    if (!follow(text, dropped))
        reset(text);
    m_shown = text;
    m_dropped = dropped;
    if (atEnd)
        bar->setValue(bar->maximum());
}

bool CommandOutputView::follow(const QString &text, qint64 dropped)
{
    const qint64 lost = dropped - m_dropped;
    const QStringView now(text);
    const QStringView was(m_shown);
    if (lost < 0)
        return false;
    if (lost == 0) {
        if (!now.startsWith(was))
            return false;
        append(now.mid(was.size()));
        return true;
    }
    // The oldest text gave way: the echo line stays, the marker follows it
    // (added on the first cut), then what is kept and what is new.
    const qsizetype echoEnd = was.indexOf(u'\n') + 1;
    const QString &marker = FallbackCommandRunner::droppedOutputMarker();
    if (echoEnd == 0 || !now.startsWith(was.left(echoEnd)) || !now.mid(echoEnd).startsWith(marker))
        return false;
    const bool marked = was.mid(echoEnd).startsWith(marker);
    const qsizetype restStart = echoEnd + (marked ? marker.size() : 0);
    const QStringView rest = was.mid(restStart);
    const QStringView tail = now.mid(echoEnd + marker.size());
    if (lost > rest.size() || !tail.startsWith(rest.mid(lost)))
        return false;
    QTextBlock first = blockAtOffset(restStart);
    if (!first.isValid())
        return false;
    if (!marked) {
        const int position = first.position();
        const int ending = first.userState();
        QTextCursor cursor(document());
        cursor.beginEditBlock();
        cursor.setPosition(position);
        cursor.insertText(marker);
        cursor.endEditBlock();
        QTextBlock markerBlock = document()->findBlock(position);
        markerBlock.setUserState(lineFeed);
        first = markerBlock.next();
        first.setUserState(ending);
    }
    if (!dropFrom(first, lost))
        return false;
    append(tail.mid(rest.size() - lost));
    return true;
}

void CommandOutputView::reset(const QString &text)
{
    document()->clear();
    document()->setUndoRedoEnabled(false);
    document()->firstBlock().setUserState(none);
    append(text);
}

void CommandOutputView::append(QStringView text)
{
    if (text.isEmpty())
        return;
    QTextDocument *document = this->document();
    const QTextBlock last = document->lastBlock();
    qsizetype i = 0;
    // A carriage return that ended the previous piece of output, and the line
    // feed that now follows it, are one line break.
    if (text.front() == u'\n' && last.length() == 1 && last.previous().isValid()
        && last.previous().userState() == carriageReturn) {
        last.previous().setUserState(carriageReturnLineFeed);
        i = 1;
    }
    QString shown;
    shown.reserve(text.size() + text.size() / pieceLength + 1);
    QList<int> endings;
    qsizetype column = last.length() - 1;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        int ending = none;
        if (c == u'\n') {
            ending = lineFeed;
        } else if (c == u'\r') {
            ending = i + 1 < text.size() && text[i + 1] == u'\n' ? carriageReturnLineFeed : carriageReturn;
            if (ending == carriageReturnLineFeed)
                ++i;
        }
        if (ending != none) {
            shown += u'\n';
            endings.append(ending);
            column = 0;
            continue;
        }
        // A long line goes on in the next block; a surrogate pair stays whole.
        if (column >= pieceLength && !c.isLowSurrogate()) {
            shown += u'\n';
            endings.append(continued);
            column = 0;
        }
        shown += breaksParagraph(c) ? QChar(QChar::ReplacementCharacter) : c;
        ++column;
    }
    const int start = last.position();
    // Each edit in an edit block of its own: its cursor then does not lay out
    // the block it stands in (a piece of up to pieceLength characters to
    // shape) to learn where it is, and the change stays the edit's alone.
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(shown);
    cursor.endEditBlock();
    QTextBlock block = document->findBlock(start);
    for (const int ending : std::as_const(endings)) {
        block.setUserState(ending);
        block = block.next();
    }
    block.setUserState(none);
}

bool CommandOutputView::dropFrom(QTextBlock first, qint64 count)
{
    const int from = first.position();
    QTextBlock block = first;
    qint64 left = count;
    int to = from;
    int survivorEnding = block.userState();
    while (left > 0) {
        const qint64 whole = outputLength(block);
        const QTextBlock next = block.next();
        if (left >= whole && next.isValid()) {
            left -= whole;
            block = next;
            to = block.position();
            survivorEnding = block.userState();
            continue;
        }
        if (left > whole)
            return false;
        // The cut falls inside this block (or inside its CR LF).
        const qint64 textLength = block.length() - 1;
        const qint64 taken = std::min(left, textLength);
        to = block.position() + int(taken);
        survivorEnding = left > taken ? lineFeed : block.userState();
        left = 0;
    }
    if (to == from)
        return true;
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.endEditBlock();
    document()->findBlock(from).setUserState(survivorEnding);
    return true;
}

QTextBlock CommandOutputView::blockAtOffset(qint64 offset) const
{
    qint64 at = 0;
    for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next()) {
        if (at == offset)
            return block;
        if (at > offset)
            break;
        at += outputLength(block);
    }
    return {};
}

qint64 CommandOutputView::outputLength(const QTextBlock &block)
{
    const qint64 text = block.length() - 1;
    switch (block.userState()) {
    case lineFeed:
    case carriageReturn:
        return text + 1;
    case carriageReturnLineFeed:
        return text + 2;
    default:
        return text;
    }
}

QString CommandOutputView::shownText() const
{
    QString text;
    for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next()) {
        text += block.text();
        switch (block.userState()) {
        case lineFeed:
            text += u'\n';
            break;
        case carriageReturnLineFeed:
            text += QStringLiteral("\r\n");
            break;
        case carriageReturn:
            text += u'\r';
            break;
        default:
            break;
        }
    }
    return text;
}
