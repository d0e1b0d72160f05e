/*
 * Holds the fixed shortcut menu table and helpers that turn key events into a plain chord and
 * recognise terminal shortcuts. KeyChord::from reduces an event to key, modifiers and a printable
 * character string; isTerminalShortcut reads that string. A widget property marks terminal views,
 * and any descendant of a marked widget counts as one.
 */
#include "gui/common/KeyTable.h"

#include <QKeyEvent>
#include <QVariant>
#include <QWidget>

namespace KeyTable {

const QList<MenuItem> &shortcutsMenu()
{
    // Built once on first use and returned by reference afterwards.
    static const QList<MenuItem> items = [] {
        // Default-constructed entries divide the menu into groups.
        QList<MenuItem> list {
            {QStringLiteral("Left Sidebar"), QStringLiteral("leftSidebarAction"), QKeySequence(Qt::CTRL | Qt::Key_B),
                MenuCommand::leftSidebar},
            {QStringLiteral("Terminal"), QStringLiteral("terminalAction"), QKeySequence(Qt::CTRL | Qt::Key_I),
                MenuCommand::terminal},
            {QStringLiteral("New Terminal Tab"), QStringLiteral("newTerminalTabAction"),
                QKeySequence(Qt::CTRL | Qt::Key_T), MenuCommand::newTerminalTab},
            {},
        };
        // Nine numbered entries: n = 3 gives "Terminal Tab 3", Ctrl+3 and 3 as the item's number;
        // Key_0 + n works because the digit keys are consecutive.
        for (int n = 1; n <= 9; ++n)
            list.append({QStringLiteral("Terminal Tab %1").arg(n), QStringLiteral("terminalTab%1Action").arg(n),
                QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + n)), MenuCommand::terminalTab, n});
        list += QList<MenuItem> {
            {QStringLiteral("Web Preview"), QStringLiteral("webPreviewAction"), QKeySequence(Qt::CTRL | Qt::Key_P),
                MenuCommand::webPreview},
            {QStringLiteral("Focus Web Address Bar"), QStringLiteral("focusWebAddressBarAction"),
                QKeySequence(Qt::CTRL | Qt::Key_L), MenuCommand::focusWebAddressBar},
            {QStringLiteral("Refresh Web Preview"), QStringLiteral("refreshWebPreviewAction"),
                QKeySequence(Qt::CTRL | Qt::Key_R), MenuCommand::refreshWebPreview},
            {},
            {QStringLiteral("Next Workspace"), QStringLiteral("nextWorkspaceAction"),
                QKeySequence(Qt::CTRL | Qt::Key_BracketRight), MenuCommand::nextWorkspace},
            {QStringLiteral("Previous Workspace"), QStringLiteral("previousWorkspaceAction"),
                QKeySequence(Qt::CTRL | Qt::Key_BracketLeft), MenuCommand::previousWorkspace},
        };
        return list;
    }();
    return items;
}

KeyChord KeyChord::from(const QKeyEvent &event)
{
    KeyChord chord;
    chord.key = event.key();
    chord.autoRepeat = event.isAutoRepeat();
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    chord.shift = modifiers.testFlag(Qt::ShiftModifier);
    chord.control = modifiers.testFlag(Qt::ControlModifier);
    chord.option = modifiers.testFlag(Qt::AltModifier);
    chord.meta = modifiers.testFlag(Qt::MetaModifier);
    // Letter key codes run A to Z in order, so Key_C gives "c", or "C" with Shift held.
    if (chord.key >= Qt::Key_A && chord.key <= Qt::Key_Z) {
        const QChar letter(u'a' + (chord.key - Qt::Key_A));
        chord.characters = chord.shift ? letter.toUpper() : letter;
    } else if (chord.key >= Qt::Key_Space && chord.key <= Qt::Key_AsciiTilde) {
        chord.characters = QChar(chord.key);
    } else if (const QString text = event.text(); !text.isEmpty() && text.at(0).isPrint()) {
        chord.characters = text;
    }
    return chord;
}

bool isTerminalShortcut(const KeyChord &chord)
{
    // Only chords with Control count.
    if (!chord.control)
        return false;
    if (chord.characters == QStringLiteral("i") || chord.characters == QStringLiteral("t"))
        return true;
    // A single digit from 1 to 9 matches the terminal tab shortcuts; 0 does not.
    return chord.characters.size() == 1 && chord.characters.at(0) >= u'1' && chord.characters.at(0) <= u'9';
}

static const char *const kTerminalViewProperty = "tessaronTerminalView";

void markAsTerminalView(QWidget &widget)
{
    widget.setProperty(kTerminalViewProperty, true);
}

bool isTerminalView(const QWidget *widget)
{
    // Walks up the parent chain, so a widget nested inside a marked view also counts.
    for (const QWidget *w = widget; w; w = w->parentWidget())
        if (w->property(kTerminalViewProperty).toBool())
            return true;
    return false;
}

} // namespace KeyTable
