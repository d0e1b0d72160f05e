/*
 * Turns key records from the bridge into terminal input through a fixed order of checks. A
 * composing key or any Super chord yields nothing. A text binding from Keybinds wins next. Named
 * keys then go to libvterm as key events, and Control and Alt chords go as modified characters. A
 * lone control character goes straight into the caller's direct buffer, and any other text goes
 * through libvterm one character at a time. Keybinds::load parses configuration lines with trim
 * and parseTrigger, and find applies the same masking and lower-casing so that lookups meet the
 * stored keys.
 */
#include "termlib/KeyEncoder.h"

#include <cctype>
#include <vterm.h>

namespace termlib {

namespace {

    // Only these four bits count. Any other bits in a record's mods are dropped before lookups and
    // encoding, so stored and looked-up triggers compare on the same bits.
    constexpr int32_t kModifierMask
        = TESSARON_TERM_MOD_SHIFT | TESSARON_TERM_MOD_CTRL | TESSARON_TERM_MOD_ALT | TESSARON_TERM_MOD_SUPER;

    // Strips spaces, tabs, CR and LF from both ends; an empty string, or one made only of these
    // characters, yields an empty string.
    std::string trim(const std::string &text)
    {
        const auto begin = text.find_first_not_of(" \t\r\n");
        if (begin == std::string::npos)
            return {};
        const auto end = text.find_last_not_of(" \t\r\n");
        return text.substr(begin, end - begin + 1);
    }

    // Splits on '+'. Every part but the last must be a lower-case modifier name (matching is
    // case-sensitive), and the last must be exactly one byte, stored lower-cased. For
    // "ctrl+shift+A", mods gets CTRL|SHIFT and character 'a'. "ctrl+" fails on its empty last
    // part, "hyper+a" fails on the unknown name, and a multi-byte UTF-8 character fails on its
    // length.
    bool parseTrigger(const std::string &trigger, int32_t &mods, uint32_t &character)
    {
        mods = 0;
        size_t start = 0;
        while (true) {
            const size_t plus = trigger.find('+', start);
            const std::string part
                = trigger.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
            // No '+' is left, so this part is the key itself and ends the trigger.
            if (plus == std::string::npos) {
                if (part.size() != 1)
                    return false;
                character = uint32_t(std::tolower(static_cast<unsigned char>(part[0])));
                return true;
            }
            if (part == "ctrl" || part == "control")
                mods |= TESSARON_TERM_MOD_CTRL;
            else if (part == "shift")
                mods |= TESSARON_TERM_MOD_SHIFT;
            else if (part == "alt" || part == "opt" || part == "option")
                mods |= TESSARON_TERM_MOD_ALT;
            else if (part == "super" || part == "cmd" || part == "command")
                mods |= TESSARON_TERM_MOD_SUPER;
            else
                return false;
            start = plus + 1;
        }
    }

    // The special keys by the key codes of the key records.
    bool specialKey(uint32_t keycode, VTermKey &key)
    {
        // Codes not listed return false, so encodeKey goes on to the character paths; both Return
        // codes send the same Enter.
        switch (keycode) {
        case kReturnKeyCode:
            key = VTERM_KEY_ENTER;
            return true;
        case kKeypadEnterKeyCode:
            key = VTERM_KEY_ENTER;
            return true; // keypad Enter counts as Return
        case 48:
            key = VTERM_KEY_TAB;
            return true;
        case 51:
            key = VTERM_KEY_BACKSPACE;
            return true;
        case 53:
            key = VTERM_KEY_ESCAPE;
            return true;
        case 117:
            key = VTERM_KEY_DEL;
            return true;
        case 114:
            key = VTERM_KEY_INS;
            return true;
        case 115:
            key = VTERM_KEY_HOME;
            return true;
        case 119:
            key = VTERM_KEY_END;
            return true;
        case kPageUpKeyCode:
            key = VTERM_KEY_PAGEUP;
            return true;
        case kPageDownKeyCode:
            key = VTERM_KEY_PAGEDOWN;
            return true;
        case 123:
            key = VTERM_KEY_LEFT;
            return true;
        case 124:
            key = VTERM_KEY_RIGHT;
            return true;
        case 125:
            key = VTERM_KEY_DOWN;
            return true;
        case 126:
            key = VTERM_KEY_UP;
            return true;
        case 122:
            key = VTermKey(VTERM_KEY_FUNCTION(1));
            return true;
        case 120:
            key = VTermKey(VTERM_KEY_FUNCTION(2));
            return true;
        case 99:
            key = VTermKey(VTERM_KEY_FUNCTION(3));
            return true;
        case 118:
            key = VTermKey(VTERM_KEY_FUNCTION(4));
            return true;
        case 96:
            key = VTermKey(VTERM_KEY_FUNCTION(5));
            return true;
        case 97:
            key = VTermKey(VTERM_KEY_FUNCTION(6));
            return true;
        case 98:
            key = VTermKey(VTERM_KEY_FUNCTION(7));
            return true;
        case 100:
            key = VTermKey(VTERM_KEY_FUNCTION(8));
            return true;
        case 101:
            key = VTermKey(VTERM_KEY_FUNCTION(9));
            return true;
        case 109:
            key = VTermKey(VTERM_KEY_FUNCTION(10));
            return true;
        case 103:
            key = VTermKey(VTERM_KEY_FUNCTION(11));
            return true;
        case 111:
            key = VTermKey(VTERM_KEY_FUNCTION(12));
            return true;
        default:
            return false;
        }
    }

    // Super has no counterpart here; encodeKey returns before any call with it set.
    VTermModifier vtermModifiers(int32_t mods)
    {
        int result = VTERM_MOD_NONE;
        if (mods & TESSARON_TERM_MOD_SHIFT)
            result |= VTERM_MOD_SHIFT;
        if (mods & TESSARON_TERM_MOD_CTRL)
            result |= VTERM_MOD_CTRL;
        if (mods & TESSARON_TERM_MOD_ALT)
            result |= VTERM_MOD_ALT;
        return VTermModifier(result);
    }

    // Decodes UTF-8; invalid bytes become U+FFFD.
    std::u32string decodeUtf8(const char *text)
    {
        std::u32string out;
        const auto *p = reinterpret_cast<const unsigned char *>(text);
        while (*p) {
            uint32_t c = *p;
            // The lead byte sets how many continuation bytes follow: none under 0x80, one for
            // 110xxxxx, two for 1110xxxx, three for 11110xxx. Anything else, such as a stray
            // continuation byte, gives -1.
            int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
            if (extra < 0) {
                out.push_back(0xFFFD);
                ++p;
                continue;
            }
            // Keeps the lead byte's payload bits, and each continuation byte then adds six more.
            // For "é" (C3 A9), value goes from 0x03 to 0x03<<6 | 0x29 = 0xE9.
            uint32_t value = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
            int i = 1;
            for (; i <= extra; ++i) {
                if ((p[i] & 0xC0) != 0x80)
                    break;
                value = (value << 6) | (p[i] & 0x3F);
            }
            // A sequence cut short, including by the terminating NUL, yields one U+FFFD. Decoding
            // resumes at the byte that broke it, so that byte is decoded afresh.
            if (i <= extra) {
                out.push_back(0xFFFD);
                p += i;
                continue;
            }
            out.push_back(value);
            p += extra + 1;
        }
        return out;
    }

} // namespace

// Only "keybind = TRIGGER=text:BYTES" lines are kept. The first '=' separates the keyword, and the
// next one separates the trigger from the action. The action is not trimmed on the left, so it
// must begin with "text:" right after that '='. A later line for the same trigger replaces an
// earlier one.
void Keybinds::load(const std::string &text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = trim(text.substr(start, end - start));
        // start moves past the newline before any continue, so skipped lines still advance the
        // loop. A final line without a newline leaves start past the end.
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos || trim(line.substr(0, equals)) != "keybind")
            continue;
        const std::string binding = trim(line.substr(equals + 1));
        const size_t split = binding.find('=');
        if (split == std::string::npos)
            continue;
        const std::string action = binding.substr(split + 1);
        if (action.rfind("text:", 0) != 0)
            continue;
        int32_t mods = 0;
        uint32_t character = 0;
        if (!parseTrigger(trim(binding.substr(0, split)), mods, character))
            continue;
        // Drops the five-character "text:" prefix and stores the escape-decoded bytes.
        m_bindings[{mods, character}] = decodeBoundText(action.substr(5));
    }
}

// Lower-cases ASCII only, matching how parseTrigger stored the key, so a record with unshifted 'A'
// meets an "a" binding. Other characters must match exactly.
const std::string *Keybinds::find(int32_t mods, uint32_t character) const
{
    if (character < 0x80)
        character = uint32_t(std::tolower(int(character)));
    const auto it = m_bindings.find({mods & kModifierMask, character});
    // The pointer refers into the map and stays valid until that binding is replaced or the
    // Keybinds is destroyed.
    return it == m_bindings.end() ? nullptr : &it->second;
}

std::string decodeBoundText(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text is copied as is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); };
        // \x needs two hex digits after it. "\x1b" becomes byte 0x1B, and i skips the digits.
        // "\x1" or "\xg0" falls through to the last branch, which keeps the backslash and the 'x'.
        if (next == 'x' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (next == 'n') {
            out += '\n';
        } else if (next == 'r') {
            out += '\r';
        } else if (next == 't') {
            out += '\t';
        } else if (next == 'e') {
            out += '\x1b';
        } else if (next == '\\') {
            out += '\\';
        } else {
            // Unknown escapes are kept verbatim, backslash included.
            out += '\\';
            out += next;
        }
    }
    return out;
}

bool encodeKey(VTerm *vt, const Keybinds &keybinds, const tessaron_term_key &key, std::string &direct)
{
    // Keys marked composing produce nothing and return false.
    if (key.composing)
        return false;
    const int32_t mods = key.mods & kModifierMask;
    // Super (the terminal's Command) sends nothing to the program itself.
    if (mods & TESSARON_TERM_MOD_SUPER)
        return false;

    // Bindings are looked up by the unshifted character with the masked modifiers and take
    // precedence over everything below. The bound bytes replace direct's contents.
    if (key.unshifted_codepoint) {
        if (const std::string *bound = keybinds.find(mods, key.unshifted_codepoint)) {
            direct = *bound;
            return true;
        }
    }

    VTermKey special;
    // Named keys go to libvterm as key events with their modifiers, and libvterm chooses the
    // escape sequence.
    if (specialKey(key.keycode, special)) {
        vterm_keyboard_key(vt, special, vtermModifiers(mods));
        return true;
    }

    const std::u32string text = key.text ? decodeUtf8(key.text) : std::u32string();
    // True when the text is exactly one C0 control character or DEL.
    const bool controlText = text.size() == 1 && (text[0] < 0x20 || text[0] == 0x7F);
    // Taken when Control or Alt is held, the key has an unshifted character, and the text is
    // empty, is a control character, or Control is held. Ctrl+C with text "\x03" sends 'c' with
    // CTRL. Alt+E with text "é" and no Control skips this branch, so "é" is typed below with Alt.
    if ((mods & (TESSARON_TERM_MOD_CTRL | TESSARON_TERM_MOD_ALT)) && key.unshifted_codepoint
        && (text.empty() || controlText || (mods & TESSARON_TERM_MOD_CTRL))) {
        // Control and Option chords encode the unshifted key with the modifiers.
        uint32_t c = key.unshifted_codepoint;
        // With Shift held and printable text, the shifted character replaces the unshifted one:
        // Ctrl+Shift+A with text "A" sends 'A'.
        if ((mods & TESSARON_TERM_MOD_SHIFT) && !text.empty() && !controlText)
            c = text[0];
        vterm_keyboard_unichar(vt, c, vtermModifiers(mods));
        return true;
    }
    if (text.empty())
        return false;
    // A lone control character without a chord is copied byte for byte into direct, bypassing
    // libvterm.
    if (controlText) {
        direct.push_back(char(text[0]));
        return true;
    }
    // Only Alt is passed for plain text, since Shift is already reflected in the text itself.
    const VTermModifier alt = (mods & TESSARON_TERM_MOD_ALT) ? VTERM_MOD_ALT : VTERM_MOD_NONE;
    for (char32_t c : text) {
        if (c >= 0xE000 && c <= 0xF8FF)
            continue; // platform function-key characters carry nothing to type
        vterm_keyboard_unichar(vt, uint32_t(c), alt);
    }
    // Returns true even if every character was in the private-use range and nothing was sent.
    return true;
}

} // namespace termlib
