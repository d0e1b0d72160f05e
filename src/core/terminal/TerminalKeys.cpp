/*
 * Maps Qt key events to numeric key codes, modifier bit masks and the character a key types
 * without Shift. Two constant tables, one for the main keys and one for the numeric pad, are each
 * turned into a hash keyed by Qt key the first time it is needed. keyCode tries the keypad hash
 * first when the keypad modifier is set and falls back to the main hash, while unshiftedCodepoint
 * reads only the main hash. The functions share nothing but those two static hashes and can be
 * called in any order.
 */
#include "core/terminal/TerminalKeys.h"

#include "core/terminal/tessaron_term_abi.h"

#include <QHash>

namespace TerminalKeys {

namespace {

    // One table row; several rows may share a code, so the code alone does not identify the Qt
    // key, e.g. Key_1 and Key_Exclam both give 18.
    struct Entry
    {
        int qtKey;
        uint32_t code;
        // Looked up only by unshiftedCodepoint; keyCode ignores it.
        uint32_t unshifted; // 0: the key types nothing by itself
    };

    // Physical keys by their key codes; shifted symbols share their key's code.
    constexpr Entry kKeys[] = {
        {Qt::Key_A, 0, 'a'},
        {Qt::Key_S, 1, 's'},
        {Qt::Key_D, 2, 'd'},
        {Qt::Key_F, 3, 'f'},
        {Qt::Key_H, 4, 'h'},
        {Qt::Key_G, 5, 'g'},
        {Qt::Key_Z, 6, 'z'},
        {Qt::Key_X, 7, 'x'},
        {Qt::Key_C, 8, 'c'},
        {Qt::Key_V, 9, 'v'},
        {Qt::Key_B, 11, 'b'},
        {Qt::Key_Q, 12, 'q'},
        {Qt::Key_W, 13, 'w'},
        {Qt::Key_E, 14, 'e'},
        {Qt::Key_R, 15, 'r'},
        {Qt::Key_Y, 16, 'y'},
        {Qt::Key_T, 17, 't'},
        {Qt::Key_1, 18, '1'},
        {Qt::Key_Exclam, 18, '1'},
        {Qt::Key_2, 19, '2'},
        {Qt::Key_At, 19, '2'},
        {Qt::Key_3, 20, '3'},
        {Qt::Key_NumberSign, 20, '3'},
        {Qt::Key_4, 21, '4'},
        {Qt::Key_Dollar, 21, '4'},
        {Qt::Key_6, 22, '6'},
        {Qt::Key_AsciiCircum, 22, '6'},
        {Qt::Key_5, 23, '5'},
        {Qt::Key_Percent, 23, '5'},
        {Qt::Key_Equal, 24, '='},
        {Qt::Key_Plus, 24, '='},
        {Qt::Key_9, 25, '9'},
        {Qt::Key_ParenLeft, 25, '9'},
        {Qt::Key_7, 26, '7'},
        {Qt::Key_Ampersand, 26, '7'},
        {Qt::Key_Minus, 27, '-'},
        {Qt::Key_Underscore, 27, '-'},
        {Qt::Key_8, 28, '8'},
        {Qt::Key_Asterisk, 28, '8'},
        {Qt::Key_0, 29, '0'},
        {Qt::Key_ParenRight, 29, '0'},
        {Qt::Key_BracketRight, 30, ']'},
        {Qt::Key_BraceRight, 30, ']'},
        {Qt::Key_O, 31, 'o'},
        {Qt::Key_U, 32, 'u'},
        {Qt::Key_BracketLeft, 33, '['},
        {Qt::Key_BraceLeft, 33, '['},
        {Qt::Key_I, 34, 'i'},
        {Qt::Key_P, 35, 'p'},
        {Qt::Key_Return, 36, '\r'},
        {Qt::Key_L, 37, 'l'},
        {Qt::Key_J, 38, 'j'},
        {Qt::Key_Apostrophe, 39, '\''},
        {Qt::Key_QuoteDbl, 39, '\''},
        {Qt::Key_K, 40, 'k'},
        {Qt::Key_Semicolon, 41, ';'},
        {Qt::Key_Colon, 41, ';'},
        {Qt::Key_Backslash, 42, '\\'},
        {Qt::Key_Bar, 42, '\\'},
        {Qt::Key_Comma, 43, ','},
        {Qt::Key_Less, 43, ','},
        {Qt::Key_Slash, 44, '/'},
        {Qt::Key_Question, 44, '/'},
        {Qt::Key_N, 45, 'n'},
        {Qt::Key_M, 46, 'm'},
        {Qt::Key_Period, 47, '.'},
        {Qt::Key_Greater, 47, '.'},
        {Qt::Key_Tab, 48, '\t'},
        {Qt::Key_Backtab, 48, '\t'},
        {Qt::Key_Space, 49, ' '},
        {Qt::Key_QuoteLeft, 50, '`'},
        {Qt::Key_AsciiTilde, 50, '`'},
        {Qt::Key_Backspace, 51, 0},
        {Qt::Key_Escape, 53, 0},
        {Qt::Key_Enter, 76, '\r'},
        {Qt::Key_F5, 96, 0},
        {Qt::Key_F6, 97, 0},
        {Qt::Key_F7, 98, 0},
        {Qt::Key_F3, 99, 0},
        {Qt::Key_F8, 100, 0},
        {Qt::Key_F9, 101, 0},
        {Qt::Key_F11, 103, 0},
        {Qt::Key_F13, 105, 0},
        {Qt::Key_F14, 107, 0},
        {Qt::Key_F10, 109, 0},
        {Qt::Key_F12, 111, 0},
        {Qt::Key_F15, 113, 0},
        {Qt::Key_Insert, 114, 0},
        {Qt::Key_Help, 114, 0},
        {Qt::Key_Home, 115, 0},
        {Qt::Key_PageUp, 116, 0},
        {Qt::Key_Delete, 117, 0},
        {Qt::Key_F4, 118, 0},
        {Qt::Key_End, 119, 0},
        {Qt::Key_F2, 120, 0},
        {Qt::Key_PageDown, 121, 0},
        {Qt::Key_F1, 122, 0},
        {Qt::Key_Left, 123, 0},
        {Qt::Key_Right, 124, 0},
        {Qt::Key_Down, 125, 0},
        {Qt::Key_Up, 126, 0},
    };

    // The numeric pad's own keys.
    constexpr Entry kKeypad[] = {
        {Qt::Key_Period, 65, '.'},
        {Qt::Key_Asterisk, 67, '*'},
        {Qt::Key_Plus, 69, '+'},
        {Qt::Key_Clear, 71, 0},
        {Qt::Key_Slash, 75, '/'},
        {Qt::Key_Enter, 76, '\r'},
        {Qt::Key_Minus, 78, '-'},
        {Qt::Key_Equal, 81, '='},
        {Qt::Key_0, 82, '0'},
        {Qt::Key_1, 83, '1'},
        {Qt::Key_2, 84, '2'},
        {Qt::Key_3, 85, '3'},
        {Qt::Key_4, 86, '4'},
        {Qt::Key_5, 87, '5'},
        {Qt::Key_6, 88, '6'},
        {Qt::Key_7, 89, '7'},
        {Qt::Key_8, 91, '8'},
        {Qt::Key_9, 92, '9'},
    };

    // Builds a lookup hash from a table; QHash::insert replaces on a repeated Qt key, so a later
    // row would win over an earlier one.
    template<size_t N> QHash<int, Entry> index(const Entry (&entries)[N])
    {
        QHash<int, Entry> table;
        for (const Entry &entry : entries)
            table.insert(entry.qtKey, entry);
        return table;
    }

    const QHash<int, Entry> &keys()
    {
        // A function-local static: built once on the first call, with initialization that C++
        // makes safe across threads, then reused.
        static const QHash<int, Entry> table = index(kKeys);
        return table;
    }

    const QHash<int, Entry> &keypad()
    {
        // Only consulted by keyCode with the keypad modifier. Key_Clear is listed only here, so
        // without that modifier it has no code.
        static const QHash<int, Entry> table = index(kKeypad);
        return table;
    }

} // namespace

// Example: Key_5 with the keypad modifier is found in the pad table and gives 87; without it the
// main table gives 23. Key_Backspace with the keypad modifier is not in the pad table and falls
// through to 51. A key in neither table gives nullopt.
std::optional<uint32_t> keyCode(int qtKey, Qt::KeyboardModifiers modifiers)
{
    if (modifiers & Qt::KeypadModifier) {
        const auto it = keypad().constFind(qtKey);
        if (it != keypad().constEnd())
            return it->code;
    }
    const auto it = keys().constFind(qtKey);
    if (it == keys().constEnd())
        return std::nullopt;
    return it->code;
}

int32_t modifierBits(Qt::KeyboardModifiers modifiers)
{
    // Each Qt modifier maps to one bit, so Shift plus Control gives the shift bit OR the control
    // bit; Qt modifiers not tested here add nothing.
    int32_t bits = 0;
    if (modifiers & Qt::ShiftModifier)
        bits |= TESSARON_TERM_MOD_SHIFT;
    if (modifiers & Qt::ControlModifier)
        bits |= TESSARON_TERM_MOD_CTRL;
    if (modifiers & Qt::AltModifier)
        bits |= TESSARON_TERM_MOD_ALT;
    if (modifiers & Qt::MetaModifier)
        bits |= TESSARON_TERM_MOD_SUPER;
    if (modifiers & Qt::KeypadModifier)
        bits |= TESSARON_TERM_MOD_NUMPAD;
    return bits;
}

// Table keys give their unshifted character even for shifted symbols (Key_Exclam gives '1') and 0
// for keys that type nothing (Key_Backspace).
uint32_t unshiftedCodepoint(int qtKey)
{
    const auto it = keys().constFind(qtKey);
    if (it != keys().constEnd())
        return it->unshifted;
    // Outside the table, Qt key values from 0x80 up to, but not including, 0x01000000 are
    // character codes; their lower case is returned, so Key_Adiaeresis gives the code of 'ä'. Qt's
    // special keys start at 0x01000000 and, like ASCII values absent from the table, give 0.
    if (qtKey > 0x7F && qtKey < 0x01000000)
        return QChar::toLower(char32_t(qtKey));
    return 0;
}

} // namespace TerminalKeys
