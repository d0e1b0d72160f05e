#include "termlib/TermInputFilter.h"

#include <QChar>
#include <algorithm>
#include <cstring>

namespace termlib {

namespace {

    constexpr unsigned char kEsc = 0x1b;
    constexpr unsigned char kBel = 0x07;
    constexpr unsigned char kCan = 0x18;
    constexpr unsigned char kSub = 0x1a;
    constexpr unsigned char kDel = 0x7f;
    constexpr unsigned char kShiftOut = 0x0e;
    constexpr unsigned char kShiftIn = 0x0f;
    constexpr const char *kReplacement = "\xef\xbf\xbd";

    // What libvterm merges into the cell before it: marks, format characters
    // and the Hangul vowels and finals that join a syllable. A few more than
    // its own table, never fewer.
    bool isCombining(uint32_t codepoint)
    {
        if ((codepoint >= 0x1160 && codepoint <= 0x11FF) || (codepoint >= 0xD7B0 && codepoint <= 0xD7FF))
            return true;
        switch (QChar::category(char32_t(codepoint))) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Mark_Enclosing:
        case QChar::Other_Format:
            return true;
        default:
            return false;
        }
    }

    // Marks in the wide East Asian blocks: libvterm gives each two columns on
    // top of its character's, which makes a glyph wider than a narrow grid.
    bool isWideMark(uint32_t codepoint)
    {
        return (codepoint >= 0x2E80 && codepoint <= 0xA4CF) || (codepoint >= 0xAC00 && codepoint <= 0xD7A3)
            || (codepoint >= 0xF900 && codepoint <= 0xFAFF) || (codepoint >= 0xFE30 && codepoint <= 0xFE6F)
            || (codepoint >= 0xFF00 && codepoint <= 0xFF60) || (codepoint >= 0xFFE0 && codepoint <= 0xFFE6)
            || (codepoint >= 0x1F000 && codepoint <= 0x1FAFF) || (codepoint >= 0x20000 && codepoint <= 0x3FFFD);
    }

    // Bytes that follow a UTF-8 lead byte; 0 for a byte that starts nothing.
    int continuationBytes(unsigned char lead)
    {
        if (lead >= 0xC2 && lead <= 0xDF)
            return 1;
        if (lead >= 0xE0 && lead <= 0xEF)
            return 2;
        if (lead >= 0xF0 && lead <= 0xF4)
            return 3;
        return 0;
    }

    bool isContinuation(unsigned char c)
    {
        return (c & 0xC0) == 0x80;
    }

    uint32_t decode(const char *bytes, int length)
    {
        uint32_t codepoint = uint8_t(bytes[0]) & (0x3F >> (length - 1));
        for (int i = 1; i < length; ++i)
            codepoint = (codepoint << 6) | (uint8_t(bytes[i]) & 0x3F);
        return codepoint;
    }

    bool isValid(const char *bytes, int length)
    {
        const uint32_t codepoint = decode(bytes, length);
        static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        return codepoint >= smallest[length] && codepoint <= 0x10FFFF && (codepoint < 0xD800 || codepoint > 0xDFFF);
    }

    // The status requests libvterm answers; any other goes through its faulty
    // reply format.
    bool isAnsweredStatusRequest(std::string_view body)
    {
        return body == "$qm" || body == "$qr" || body == "$qs" || body == "$q q" || body == "$q\"q";
    }

} // namespace

void TermInputFilter::write(const char *bytes, size_t length)
{
    const char *p = bytes;
    const char *const end = bytes + length;
    if (m_heldLength && p < end)
        completeHeldCharacter(p, end);
    while (p < end) {
        switch (m_state) {
        case State::Ground:
            p = text(p, end);
            continue;
        case State::Osc:
        case State::Dcs:
        case State::IgnoredString:
            if (!m_stringEscape) {
                // The body of a string in one go, up to its next control.
                const char *stop = p;
                while (stop < end && uint8_t(*stop) >= 0x20 && uint8_t(*stop) != kDel)
                    ++stop;
                if (stop != p) {
                    const size_t count = size_t(stop - p);
                    const size_t cap = m_state == State::Osc ? kMaxOscLength
                        : m_state == State::Dcs              ? kMaxDcsLength
                                                             : 0;
                    if (m_string.size() < cap)
                        m_string.append(p, std::min(count, cap - m_string.size()));
                    m_stringLength += count;
                    p = stop;
                    continue;
                }
            }
            break;
        default:
            break;
        }
        if (step(uint8_t(*p)))
            ++p;
    }
}

void TermInputFilter::completeHeldCharacter(const char *&from, const char *end)
{
    while (m_heldNeeded && from < end && isContinuation(uint8_t(*from))) {
        m_held[m_heldLength++] = *from++;
        --m_heldNeeded;
    }
    if (m_heldNeeded && from == end)
        return; // still cut: wait for the next write
    // Whole, or broken by a byte that does not continue it.
    const int length = m_heldLength;
    const bool whole = m_heldNeeded == 0;
    m_heldLength = 0;
    m_heldNeeded = 0;
    if (!whole || !isValid(m_held, length))
        replacementCharacter();
    else if (countCharacter(m_held, length))
        m_sink.parserInput(m_held, size_t(length), false);
}

void TermInputFilter::replacementCharacter()
{
    // What the parser would show; it never sees a broken sequence, so its
    // decoder never holds part of one that later bytes could complete.
    m_combiningMarks = 0;
    m_lastCharacter.assign(kReplacement);
    m_sink.parserInput(kReplacement, 3, false);
}

const char *TermInputFilter::text(const char *from, const char *end)
{
    const char *run = from;
    const char *p = from;
    while (p < end) {
        const unsigned char c = uint8_t(*p);
        if (c == kEsc) {
            flushText(run, p);
            enterEscape();
            return p + 1;
        }
        if (c < 0x80) {
            if (c >= 0x20 && c != kDel) {
                m_combiningMarks = 0;
                if (c == '_' && m_specialGraphics) {
                    // libvterm shows it as an underscore.
                    flushText(run, p);
                    m_sink.parserInput(" ", 1, false);
                    m_lastCharacter.assign(1, ' ');
                    run = ++p;
                    continue;
                }
                m_lastCharacter.assign(1, char(c));
            } else if (c == kShiftOut || c == kShiftIn) {
                shiftIn(c == kShiftOut ? 1 : 0);
            }
            ++p;
            continue;
        }
        const int needed = continuationBytes(c);
        if (!needed) {
            flushText(run, p);
            replacementCharacter(); // a stray byte
            run = ++p;
            continue;
        }
        const char *next = p + 1;
        while (next < end && next - p <= needed && isContinuation(uint8_t(*next)))
            ++next;
        if (next - p <= needed) {
            if (next == end) {
                // Cut by the end of this write: held until the rest comes.
                flushText(run, p);
                m_heldLength = int(next - p);
                m_heldNeeded = needed + 1 - m_heldLength;
                memcpy(m_held, p, size_t(m_heldLength));
                return end;
            }
            flushText(run, p);
            replacementCharacter(); // a broken sequence
            run = p = next;
            continue;
        }
        if (!isValid(p, int(next - p))) {
            flushText(run, p);
            replacementCharacter(); // an overlong form, a surrogate or past the last character
            run = p = next;
            continue;
        }
        if (!countCharacter(p, int(next - p))) {
            flushText(run, p);
            run = next;
        }
        p = next;
    }
    flushText(run, end);
    return end;
}

void TermInputFilter::flushText(const char *from, const char *to)
{
    if (to > from)
        m_sink.parserInput(from, size_t(to - from), false);
}

bool TermInputFilter::countCharacter(const char *bytes, int length)
{
    const uint32_t codepoint = decode(bytes, length);
    if (codepoint >= 0x80 && codepoint <= 0x9F)
        return false; // C1 controls written as characters: libvterm moves the cursor back for each
    if (!isCombining(codepoint)) {
        m_combiningMarks = 0;
        m_lastCharacter.assign(bytes, size_t(length));
        return true;
    }
    if (m_combiningMarks >= kMaxCombiningMarks || isWideMark(codepoint))
        return false; // the cell is full (libvterm would only slow down on it), or the mark would widen it
    ++m_combiningMarks;
    if (!m_lastCharacter.empty())
        m_lastCharacter.append(bytes, size_t(length));
    return true;
}

void TermInputFilter::enterEscape()
{
    m_state = State::Escape;
    m_stringEscape = false;
    m_intermediates.clear();
    m_escapeTooLong = false;
}

bool TermInputFilter::step(unsigned char c)
{
    if (m_state == State::Osc || m_state == State::Dcs || m_state == State::IgnoredString) {
        if (m_stringEscape) {
            m_stringEscape = false;
            if (c == '\\') {
                endString();
                return true;
            }
            // Any other sequence cuts the string off and starts itself.
            enterEscape();
            return step(c);
        }
        if (c == kEsc) {
            m_stringEscape = true;
        } else if (c == kBel) {
            endString();
        } else if (c == kCan || c == kSub) {
            m_state = State::Ground;
        }
        // Other controls inside a string mean nothing and are left out.
        return true;
    }

    if (c == kEsc) {
        enterEscape();
        return true;
    }
    if (c == kCan || c == kSub) {
        m_state = State::Ground; // the sequence is cancelled
        return true;
    }
    if (c < 0x20) {
        // Controls inside a sequence act at once, as on any terminal.
        const char control = char(c);
        m_sink.parserInput(&control, 1, false);
        if (c == kShiftOut || c == kShiftIn)
            shiftIn(c == kShiftOut ? 1 : 0);
        return true;
    }
    if (c == kDel)
        return true;
    if (c >= 0x80) {
        // Not part of any sequence: the sequence ends and the byte is text.
        m_state = State::Ground;
        return false;
    }
    if (m_state == State::Escape)
        escapeByte(c);
    else
        csiByte(c);
    return true;
}

void TermInputFilter::escapeByte(unsigned char c)
{
    if (c >= 0x20 && c <= 0x2F) {
        if (m_intermediates.size() < kMaxIntermediates)
            m_intermediates += char(c);
        else
            m_escapeTooLong = true;
        return;
    }
    if (m_intermediates.empty() && !m_escapeTooLong) {
        switch (c) {
        case '[':
            m_state = State::Csi;
            m_privateMarkers.clear();
            m_parameters.clear();
            m_parameterCount = 0;
            m_csiInIntermediates = false;
            return;
        case ']':
        case 'P':
        case 'X':
        case '^':
        case '_':
            m_state = c == ']' ? State::Osc : c == 'P' ? State::Dcs : State::IgnoredString;
            m_string.clear();
            m_stringLength = 0;
            m_stringEscape = false;
            return;
        default:
            break;
        }
    }
    // libvterm opens a control sequence or a string on these finals whatever
    // came before them; after intermediates they mean nothing anywhere.
    const bool opensSomething = c == '[' || c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_';
    if (!m_escapeTooLong && !opensSomething) {
        m_out.assign(1, char(kEsc));
        m_out += m_intermediates;
        m_out += char(c);
        emitSequence();
        followEscape(m_intermediates, c);
    }
    m_state = State::Ground;
}

void TermInputFilter::followEscape(std::string_view intermediates, unsigned char final)
{
    if (intermediates.size() == 1) {
        static constexpr std::string_view kDesignators = "()*+-./";
        const size_t designator = kDesignators.find(intermediates.front());
        if (designator != std::string_view::npos && final >= 0x30) {
            const size_t set = designator < 4 ? designator : designator - 3;
            m_charsets.designations[set][0] = intermediates.front();
            m_charsets.designations[set][1] = char(final);
            shiftIn(m_charsets.gl);
        }
        return;
    }
    if (!intermediates.empty())
        return;
    switch (final) {
    case '7':
        saveCharsets();
        break;
    case '8':
        restoreCharsets();
        break;
    case 'c':
        m_charsets = m_savedCharsets = Charsets {};
        m_leftRightMarginMode = false;
        shiftIn(0);
        break;
    case 'n':
        shiftIn(2);
        break;
    case 'o':
        shiftIn(3);
        break;
    case '~':
        m_charsets.gr = 1;
        break;
    case '}':
        m_charsets.gr = 2;
        break;
    case '|':
        m_charsets.gr = 3;
        break;
    default:
        break;
    }
}

void TermInputFilter::shiftIn(uint8_t set)
{
    m_charsets.gl = set;
    m_specialGraphics = m_charsets.designations[set][1] == '0' && m_charsets.designations[set][0] != '-'
        && m_charsets.designations[set][0] != '.' && m_charsets.designations[set][0] != '/';
}

void TermInputFilter::restoreCharsets()
{
    const Charsets target = m_savedCharsets;
    char designate[3] = {char(kEsc), 0, 0};
    for (int set = 0; set < 4; ++set) {
        if (m_charsets.designations[set][0] == target.designations[set][0]
            && m_charsets.designations[set][1] == target.designations[set][1])
            continue;
        designate[1] = target.designations[set][0];
        designate[2] = target.designations[set][1];
        emitSequence({designate, 3});
    }
    if (m_charsets.gl != target.gl) {
        static constexpr std::string_view kLockingShifts[] = {"\x0f", "\x0e", "\x1bn", "\x1bo"};
        const std::string_view shift = kLockingShifts[target.gl & 3];
        if (shift.size() == 1)
            m_sink.parserInput(shift.data(), 1, false);
        else
            emitSequence(shift);
    }
    if (m_charsets.gr != target.gr && target.gr >= 1 && target.gr <= 3) {
        static constexpr std::string_view kRightShifts[] = {"", "\x1b~", "\x1b}", "\x1b|"};
        emitSequence(kRightShifts[target.gr]);
    }
    m_charsets = target;
    shiftIn(m_charsets.gl);
}

void TermInputFilter::followPrivateModes(bool set)
{
    for (const Parameter &parameter : m_parameters) {
        switch (parameter.value) {
        case 69:
            m_leftRightMarginMode = set;
            break;
        case 1048:
        case 1049:
            // The cursor saved and restored as by ESC 7 and ESC 8.
            if (set)
                saveCharsets();
            else
                restoreCharsets();
            break;
        default:
            break;
        }
    }
}

void TermInputFilter::csiByte(unsigned char c)
{
    if (m_state == State::CsiIgnore) {
        if (c >= 0x40 && c <= 0x7E)
            m_state = State::Ground;
        return;
    }
    if (c >= 0x40 && c <= 0x7E) {
        dispatchCsi(c);
        m_state = State::Ground;
        return;
    }
    if (c >= 0x20 && c <= 0x2F) {
        if (m_intermediates.size() >= kMaxIntermediates) {
            m_state = State::CsiIgnore;
            return;
        }
        m_intermediates += char(c);
        m_csiInIntermediates = true;
        return;
    }
    // Parameter bytes, 0x30 to 0x3F; none may follow an intermediate.
    if (m_csiInIntermediates) {
        m_state = State::CsiIgnore;
        return;
    }
    if (c >= 0x3C) {
        // A private marker comes before every parameter.
        if (m_parameterCount || m_privateMarkers.size() >= kMaxPrivateMarkers)
            m_state = State::CsiIgnore;
        else
            m_privateMarkers += char(c);
        return;
    }
    if (m_parameterCount == 0) {
        m_parameters.push_back({-1, 0});
        m_parameterCount = 1;
    }
    if (c == ';' || c == ':') {
        ++m_parameterCount;
        if (m_parameters.size() < kMaxSequenceParameters)
            m_parameters.push_back({-1, char(c)});
        return;
    }
    if (m_parameterCount > m_parameters.size())
        return; // past what is kept
    int32_t &value = m_parameters.back().value;
    const int32_t digit = c - '0';
    value = value < 0 ? digit : std::min<int32_t>(int32_t(kMaxParameterValue), value * 10 + digit);
}

void TermInputFilter::dispatchCsi(unsigned char final)
{
    if (m_parameterCount > kMaxSequenceParameters)
        return;
    if (m_privateMarkers.empty() && m_intermediates.empty()) {
        // libvterm takes "CSI s" for margins and "CSI u" for nothing; they
        // save and restore the cursor as ESC 7 and ESC 8 do, and "CSI 3 J"
        // erases the lines kept above the screen.
        if ((final == 's' && !m_leftRightMarginMode) || final == 'u') {
            emitSequence(final == 's' ? "\x1b"
                                        "7"
                                      : "\x1b"
                                        "8");
            followEscape({}, final == 's' ? '7' : '8');
            return;
        }
        if (final == 'J' && !m_parameters.empty() && m_parameters.front().value == 3) {
            m_sink.eraseSavedLines();
            return;
        }
    }
    if (final == 'b' && m_privateMarkers.empty() && m_intermediates.empty()) {
        // libvterm's repeat loops forever when there is no character to repeat
        // or it has no width, and writes past the row for a wide one at its
        // end; the character is printed again instead, as xterm does.
        if (m_lastCharacter.empty())
            return;
        const int32_t asked = m_parameters.empty() ? -1 : m_parameters.front().value;
        const size_t count = std::min<size_t>(asked < 1 ? 1 : size_t(asked), kMaxRepeat);
        m_out.clear();
        for (size_t i = 0; i < count; ++i)
            m_out += m_lastCharacter;
        m_sink.parserInput(m_out.data(), m_out.size(), false);
        return;
    }
    const size_t kept = m_parameters.size();
    if (kept <= kMaxParameters) {
        emitCsi(0, kept, final);
        if ((final == 'h' || final == 'l') && m_privateMarkers == "?" && m_intermediates.empty())
            followPrivateModes(final == 'h');
        return;
    }
    const bool attributes = final == 'm' && m_privateMarkers.empty() && m_intermediates.empty();
    if (!attributes) {
        emitCsi(0, kMaxParameters, final); // the rest is dropped
        return;
    }
    // A long list of attributes goes out as several sequences, cut between
    // attributes, never inside a colour.
    size_t chunkStart = 0, chunkCount = 0;
    for (size_t i = 0; i < kept;) {
        size_t group = 1;
        while (i + group < kept && m_parameters[i + group].separator == ':')
            ++group;
        const int32_t value = m_parameters[i].value;
        if (group == 1 && (value == 38 || value == 48 || value == 58) && i + 1 < kept) {
            const int32_t mode = m_parameters[i + 1].value;
            group = std::min(kept - i, mode == 5 ? size_t(3) : mode == 2 ? size_t(5) : size_t(2));
        }
        if (group > kMaxParameters) {
            if (chunkCount)
                emitCsi(chunkStart, chunkCount, final);
            i += group;
            chunkStart = i;
            chunkCount = 0;
            continue;
        }
        if (chunkCount + group > kMaxParameters) {
            emitCsi(chunkStart, chunkCount, final);
            chunkStart = i;
            chunkCount = 0;
        }
        chunkCount += group;
        i += group;
    }
    if (chunkCount)
        emitCsi(chunkStart, chunkCount, final);
}

void TermInputFilter::emitCsi(size_t first, size_t count, unsigned char final)
{
    m_out.assign("\x1b[");
    m_out += m_privateMarkers;
    for (size_t i = 0; i < count; ++i) {
        const Parameter &parameter = m_parameters[first + i];
        if (i)
            m_out += parameter.separator ? parameter.separator : ';';
        if (parameter.value >= 0)
            m_out += std::to_string(parameter.value);
    }
    m_out += m_intermediates;
    m_out += char(final);
    emitSequence();
}

void TermInputFilter::endString()
{
    const State state = m_state;
    m_state = State::Ground;
    if (state == State::Osc) {
        m_sink.operatingSystemCommand(m_string, m_stringLength);
    } else if (state == State::Dcs && m_stringLength == m_string.size() && isAnsweredStatusRequest(m_string)) {
        m_out.assign("\x1bP");
        m_out += m_string;
        m_out += "\x1b\\";
        emitSequence();
    }
    m_string.clear();
    if (m_string.capacity() > 4096)
        m_string.shrink_to_fit();
    m_stringLength = 0;
}

void TermInputFilter::emitSequence()
{
    m_sink.parserInput(m_out.data(), m_out.size(), true);
}

void TermInputFilter::emitSequence(std::string_view sequence)
{
    m_sink.parserInput(sequence.data(), sequence.size(), true);
}

} // namespace termlib
