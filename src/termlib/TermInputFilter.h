// Stands between a program's output and libvterm's parser. libvterm 0.1.4
// holds 16 parameters per control sequence and writes past them, buffers a
// string cut between two writes into 64 bytes, breaks on an "ESC \" split
// between two writes, answers unknown status requests through a faulty
// format, loops forever or writes past the row repeating a character, moves
// the cursor off the grid for C1 controls written as UTF-8 characters, and
// spends quadratic time on long runs of combining marks. The
// filter parses every sequence itself, across any cut of the output, and hands
// the parser only whole sequences that it takes safely: bounded parameters,
// whole operating system commands as one string, known status requests, whole
// UTF-8 characters and at most a cell's worth of combining marks.
//
// It also does what libvterm leaves out: the character sets are saved and
// restored with the cursor (ESC 7 and ESC 8, "CSI s" and "CSI u", modes 1048
// and 1049), 0x5F of the DEC special graphics is a blank, and "CSI 3 J"
// reaches the screen, which keeps the lines above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace termlib {

class TermInputFilter
{
public:
    class Sink
    {
    public:
        // Bytes for the parser: text and controls, or exactly one whole
        // escape sequence (`sequence`).
        virtual void parserInput(const char *bytes, size_t length, bool sequence) = 0;
        // An operating system command: what came between "ESC ]" and its end,
        // without controls. `length` is its whole length; when it is more than
        // the body's, only the first kMaxOscLength bytes were kept.
        virtual void operatingSystemCommand(std::string_view body, size_t length) = 0;
        // "CSI 3 J": the lines kept above the screen are erased.
        virtual void eraseSavedLines() = 0;

    protected:
        ~Sink() = default;
    };

    // libvterm 0.1.4 keeps 16 parameters of a control sequence.
    static constexpr size_t kMaxParameters = 16;
    // Larger numbers mean nothing to a terminal and reach libvterm's flag bits.
    static constexpr uint32_t kMaxParameterValue = 65535;
    // Parameters a control sequence may have: a longer attribute list is
    // split into several sequences up to this, and a sequence with more,
    // whatever its final byte, is dropped whole (no query is answered).
    static constexpr size_t kMaxSequenceParameters = 256;
    static constexpr size_t kMaxPrivateMarkers = 2;
    static constexpr size_t kMaxIntermediates = 2;
    // Room for a clipboard copy of 1 MiB of base64 and its "52;c;" prefix.
    static constexpr size_t kMaxOscLength = (size_t(1) << 20) + 256;
    // A device control string libvterm answers is a few bytes long.
    static constexpr size_t kMaxDcsLength = 64;
    // A cell holds its character and five combining marks.
    static constexpr int kMaxCombiningMarks = 5;
    // Repeats of one character printed for one repeat sequence: more than a
    // row ever holds.
    static constexpr size_t kMaxRepeat = 1024;

    explicit TermInputFilter(Sink &sink) : m_sink(sink) { }
    TermInputFilter(const TermInputFilter &) = delete;
    TermInputFilter &operator=(const TermInputFilter &) = delete;

    void write(const char *bytes, size_t length);

    // What libvterm does not keep with a saved cursor: which character set
    // each of G0 to G3 holds (the designating intermediate and final byte)
    // and which of them are shifted into GL and GR.
    struct Charsets
    {
        char designations[4][2] = {{'(', 'B'}, {')', 'B'}, {'*', 'B'}, {'+', 'B'}};
        uint8_t gl = 0, gr = 1;
        bool operator==(const Charsets &) const = default;
    };

private:
    enum class State {
        Ground,
        Escape,
        Csi,
        CsiIgnore,
        Osc,
        Dcs,
        IgnoredString, // SOS, PM and APC strings: no terminal shows them
    };

    // Steps one byte outside the ground state; false when the byte ended the
    // sequence and belongs to the text after it.
    bool step(unsigned char c);
    // Text from `from` up to `end` in the ground state; returns where it stopped.
    const char *text(const char *from, const char *end);
    void completeHeldCharacter(const char *&from, const char *end);
    void flushText(const char *from, const char *to);
    void replacementCharacter();
    // Counts one whole character; false when it is left out.
    bool countCharacter(const char *bytes, int length);

    void enterEscape();
    void escapeByte(unsigned char c);
    void csiByte(unsigned char c);
    void dispatchCsi(unsigned char final);
    void emitCsi(size_t first, size_t count, unsigned char final);
    void endString();
    void emitSequence();
    void emitSequence(std::string_view sequence);
    // Follows what an escape sequence (intermediates and final) did to the
    // character sets.
    void followEscape(std::string_view intermediates, unsigned char final);
    void followPrivateModes(bool set);
    void shiftIn(uint8_t set);
    void saveCharsets() { m_savedCharsets = m_charsets; }
    // Puts libvterm's character sets back to the saved ones, after it
    // restored the cursor.
    void restoreCharsets();

    Sink &m_sink;
    State m_state = State::Ground;
    bool m_stringEscape = false; // an ESC arrived inside a string

    // A UTF-8 character cut by the end of a write, held until it is whole.
    char m_held[4] = {};
    int m_heldLength = 0;
    int m_heldNeeded = 0;
    int m_combiningMarks = 0;
    // The last character printed with its marks, for repeating it.
    std::string m_lastCharacter;

    // The sequence being read.
    std::string m_intermediates;
    std::string m_privateMarkers;
    struct Parameter
    {
        int32_t value; // -1: left out
        char separator; // ';' or ':' before it, 0 for the first
    };
    std::vector<Parameter> m_parameters;
    size_t m_parameterCount = 0; // including those not kept
    bool m_csiInIntermediates = false;
    bool m_escapeTooLong = false;
    std::string m_string;
    size_t m_stringLength = 0;
    std::string m_out;

    Charsets m_charsets;
    Charsets m_savedCharsets;
    // GL holds the DEC special graphics: its 0x5F is a blank.
    bool m_specialGraphics = false;
    // DECLRMM: "CSI s" sets the left and right margins instead of saving the cursor.
    bool m_leftRightMarginMode = false;
};

} // namespace termlib
