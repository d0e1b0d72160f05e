// One terminal: a child program on a pseudo-terminal, its screen kept by
// libvterm and painted into the hosting widget.
#pragma once

#include "core/terminal/tessaron_term_abi.h"
#include "termlib/KeyEncoder.h"
#include "termlib/OutputBacklog.h"
#include "termlib/TermInputFilter.h"

#include <QPointer>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <tuple>
#include <vector>
#include <vterm.h>

class QWidget;

namespace termlib {

class TermApp;
class TermView;

class TermSurface final : private TermInputFilter::Sink
{
public:
    TermSurface(TermApp *app, const tessaron_term_surface_config &config);
    ~TermSurface();
    TermSurface(const TermSurface &) = delete;
    TermSurface &operator=(const TermSurface &) = delete;

    TermApp *app() const { return m_app; }

    // Starts the child program; false when the pseudo-terminal or the fork
    // failed. When it exits, even with jobs of its own still on the terminal,
    // the terminal is closed, the screen says so with its exit status, and
    // Return starts it again in the same folder with the same environment.
    bool start();

    // Takes output as the reader does, for drivers that feed a surface
    // without starting its program.
    void receiveOutput(const char *bytes, size_t length);
    // Input for the program that it has not read yet: all of it while no
    // program runs, for the same drivers.
    const std::string &unsentInput() const { return m_toChild; }

    // Feeds one bounded slice of the program's output to the screen and sends
    // what came of it (painting, actions); asks for another tick when more waits.
    void tick();

    void setSize(uint32_t width, uint32_t height);
    void setContentScale(double x, double y);
    void setFocus(bool focused);
    // Shift+PageUp and Shift+PageDown scroll back and forth by half a page;
    // Shift+Insert pastes the selection clipboard.
    bool key(const tessaron_term_key &key);
    void text(const char *bytes, size_t length);
    // A program that asked for mouse reports gets the wheel as buttons 4 and
    // 5 at the cell under the pointer (one report per notch); otherwise the
    // wheel scrolls back by the desktop's wheel setting in lines per notch,
    // and precise deltas by their pixels.
    void scroll(double dx, double dy, int32_t mods);
    void completeClipboardRequest(const char *text, void *state, bool confirmed);
    bool readText(tessaron_term_text *text) const;

    // For the view.
    struct Cell
    {
        uint32_t chars[VTERM_MAX_CHARS_PER_CELL];
        int width;
        VTermScreenCellAttrs attrs;
        VTermColor fg, bg;
    };
    int rows() const { return m_rows; }
    int columns() const { return m_columns; }
    Cell cellAt(int row, int column) const; // viewport coordinates, scrollback included
    bool cursor(int &row, int &column) const; // false when hidden or scrolled away
    bool focused() const { return m_focused; }
    bool hasSelection() const { return m_hasSelection; }
    bool isSelected(int row, int column) const;
    // A press selects from its cell, a double click the word under it and a
    // triple click its line (all of it where it wrapped); a drag then takes
    // in characters, words or lines the same way.
    void beginSelection(int row, int column);
    void selectWord(int row, int column);
    void selectLine(int row);
    void extendSelection(int row, int column);
    void clearSelection();
    // A finished selection becomes the selection clipboard (X11 PRIMARY).
    void publishSelection();
    // Pastes the selection clipboard as Ctrl+Shift+V pastes the clipboard
    // (a middle click, Shift+Insert).
    void pasteSelection();
    // The program asked to be told of mouse buttons (or more): a middle
    // click is then its own, and Shift with it pastes.
    bool reportsMouse() const { return m_mouseMode != VTERM_PROP_MOUSE_NONE; }
    // The cell under the pointer, where wheel reports say the wheel turned.
    void setPointer(int row, int column);
    double cellWidth() const { return m_cellWidth; }
    double cellHeight() const { return m_cellHeight; }
    const QFont &font() const;
    QColor rgb(VTermColor color) const;

    // Scrollback lines kept above the screen.
    static constexpr size_t kScrollbackLines = 10000;
    // Bytes of output fed to the screen in one tick.
    static constexpr size_t kTickSlice = 64 * 1024;
    // Output is fed in pieces of this size until the tick's time is used up:
    // libvterm moves the whole screen for every scrolled line, so pieces stay small.
    static constexpr size_t kFeedPiece = 512;
    static constexpr std::chrono::microseconds kTickBudget {3000};
    // Base64 text of a program's clipboard copy taken whole; a longer copy is refused.
    static constexpr size_t kClipboardCap = size_t(1) << 20;
    // Other operating system commands (titles and the like) handed to libvterm.
    static constexpr size_t kForwardedCommandCap = 64 * 1024;
    // The grid never grows past this, whatever the pixels say.
    static constexpr int kMaxRows = 500;
    static constexpr int kMaxColumns = 1000;
    // Answers to a program's queries held while it does not read them.
    static constexpr size_t kMaxUnsentAnswers = 1024 * 1024;
    // Wheel reports sent for one scroll call, however far a precise delta went.
    static constexpr long kMaxWheelReports = 64;
    // Where the kernel cannot say when the program exits, the reader asks this often.
    static constexpr std::chrono::milliseconds kExitPollInterval {100};
    // After the program exited, output is read until the terminal is quiet
    // this long, for this long at most.
    static constexpr std::chrono::milliseconds kExitQuietTime {20};
    static constexpr std::chrono::milliseconds kExitDrainTime {250};
    // Lines a wheel notch scrolls back where no desktop setting can be read.
    static constexpr int kDefaultWheelScrollLines = 3;

private:
    struct ClipboardRequest
    {
        enum Phase { Paste, ProgramRead, ProgramConfirm } phase;
        char target;
    };
    struct DeferredClipboard
    {
        bool read;
        char target;
        std::string bytes;
    };
    // A cell by its absolute row: the lines kept above the screen, then the screen's.
    struct Place
    {
        long row;
        int column;
        bool operator<(const Place &other) const { return std::tie(row, column) < std::tie(other.row, other.column); }
    };
    enum class SelectionUnit { Character, Word, Line };

    void readerLoop();
    // Hands output to the screen, waiting while the backlog is full; false
    // when the surface is going away.
    bool deliver(const char *bytes, size_t length);
    size_t readRoom(size_t buffer);
    // After the program exited: what is left to read of its output.
    bool drainAfterExit(std::vector<char> &buffer);
    void endReading(int exitCode);
    // Joins the reader that ended and closes the terminal.
    void closeTerminal();
    // The screen says the program ended and keys wait for Return.
    void showEnd(int exitCode);
    // Return after the end: the program again, in a terminal set back to
    // its defaults below what the old one left on the screen.
    void restart();
    void scrollBack(long lines);
    void reportWheel(long notches);
    void requestWakeup();
    void flushToChild();
    void queueToChild(const char *bytes, size_t length);
    void sendAction(const tessaron_term_action &action);
    void resizeGrid();
    void resizeScreen(int rows, int columns);
    void resizeScreenOnce(int rows, int columns);
    void keepCursorOnGrid();
    void parserInput(const char *bytes, size_t length, bool sequence) override;
    void operatingSystemCommand(std::string_view body, size_t length) override;
    void eraseSavedLines() override;
    // The view paints again what changed: the damaged cells, or all of it.
    void repaint();
    void damage(VTermRect rect);
    void damageCell(VTermPos cell);
    void repaintAll();
    void pasteText(const std::string &text);
    // Asks for a clipboard's text to paste; false when nothing can be asked.
    bool requestPaste(int32_t clipboardKind);
    // The selected text from absolute row `fromRow` on.
    std::string selectionText(long fromRow = 0) const;
    void selectUnit(SelectionUnit unit, long row, int column);
    // Selects from `anchor` to `end` and shows it.
    void showSelection(Place anchor, Place end);
    // The word or line around a cell, across the rows it wrapped over.
    void unitAround(SelectionUnit unit, Place at, Place &start, Place &end) const;
    // Cells of one class make a word together: letters, digits and what
    // paths are made of are one class, blanks another, and every other
    // character one of its own.
    int wordClass(Place at) const;
    Cell cellAtRow(long absoluteRow, int column) const;
    int rowWidth(long absoluteRow) const;
    long rowCount() const { return long(m_scrollback.size()) + m_rows; }
    // Whether the row's text went on into the next row (it wrapped there).
    bool continues(long absoluteRow) const;
    // The line number of a row of the screen (see m_wrappedLines).
    long lineOf(int screenRow) const { return m_droppedLines + long(m_scrollback.size()) + screenRow; }
    int cursorRow() const;
    // The rows a run of text went past wrapped there, and those a run of
    // controls left (line feeds) ended a line: the rows of the run from
    // m_runRow up to `row`, on the screen whose first line is `firstLine`.
    void followLineEnds(int row, long firstLine);
    // Rows moved by a scroll (a region scrolled, lines inserted or deleted,
    // the screen scrolled into the lines above it): the marks go with their
    // rows, and those of rows scrolled out or emptied go.
    void moveWrapMarks(VTermRect dest, VTermRect src);
    // Rows whose last cell was erased no longer go on into the next.
    void forgetErasedWraps(int fromRow, int toRow);
    // The lines above the screen that went: rows count from the next one.
    void dropSavedLines(long count);
    // A selection stays only while the cells it covers show what they
    // showed when it was made.
    void rememberSelectedText();
    void dropSelectionIfChanged();
    std::string lineText(long absoluteRow) const;
    long absoluteRow(int viewportRow) const;

    static int onDamage(VTermRect rect, void *user);
    static int onMoveRect(VTermRect dest, VTermRect src, void *user);
    static int onMoveCursor(VTermPos pos, VTermPos old, int visible, void *user);
    static int onTermProp(VTermProp prop, VTermValue *value, void *user);
    static int onBell(void *user);
    static int onPushLine(int columns, const VTermScreenCell *cells, void *user);
    static int onPopLine(int columns, VTermScreenCell *cells, void *user);
    static void onOutput(const char *bytes, size_t length, void *user);

    TermApp *m_app;
    tessaron_term_surface_config m_config;
    std::string m_workingDirectory, m_command;
    std::vector<std::pair<std::string, std::string>> m_environment;

    VTerm *m_vt = nullptr;
    VTermScreen *m_screen = nullptr;
    TermInputFilter m_filter {*this};
    bool m_altScreen = false;
    int m_rows = 24, m_columns = 80;
    std::deque<std::vector<VTermScreenCell>> m_scrollback;
    long m_scrollOffset = 0; // lines scrolled back
    double m_scrollRemainder = 0;
    double m_wheelRemainder = 0; // notches towards the next wheel report
    int m_mouseMode = VTERM_PROP_MOUSE_NONE; // what the program asked to be told of the mouse
    int m_pointerRow = 0, m_pointerColumn = 0;
    VTermPos m_cursor {0, 0};
    bool m_cursorVisible = true;
    bool m_focused = false;
    bool m_dirty = false; // anything shown changed since the last repaint
    bool m_repaintAll = false;
    static constexpr VTermRect kNoDamage {INT_MAX, -1, INT_MAX, -1};
    VTermRect m_damage = kNoDamage; // the screen's cells that changed
    std::vector<tessaron_term_action> m_actions;
    std::vector<std::string> m_titles;
    std::vector<DeferredClipboard> m_deferredClipboard;
    std::set<ClipboardRequest *> m_requests;
    bool m_hasSelection = false;
    long m_selectionAnchorRow = 0, m_selectionEndRow = 0;
    int m_selectionAnchorColumn = 0, m_selectionEndColumn = 0;
    // The selected text from the first line the screen showed when the
    // selection was made (lines above the screen do not change).
    std::string m_selectedText;
    long m_selectedTextFromRow = 0;
    SelectionUnit m_selectionUnit = SelectionUnit::Character;
    // The word or line a double or triple click selected, which a drag keeps.
    Place m_unitStart {0, 0}, m_unitEnd {0, 0};
    // The rows of the main screen whose text wrapped into the next row, by
    // line number: the absolute row plus the lines dropped from above, which
    // stays the row's own while lines scroll away. Rows that move on the
    // screen (a scroll region) take their marks along.
    std::set<long> m_wrappedLines;
    long m_droppedLines = 0;
    // The run of text or of controls being written, and the first of its
    // rows whose end it has not yet marked.
    enum class Run { None, Text, Controls } m_run = Run::None;
    int m_runRow = 0;
    // Lines the screen pushed into the scrollback since it last moved rows.
    long m_linesPushed = 0;
    // While the grid changes size, rows keep their line numbers as they are.
    bool m_resizing = false;

    uint32_t m_pixelWidth = 0, m_pixelHeight = 0;
    double m_scale = 1.0;
    double m_cellWidth = 8, m_cellHeight = 16;
    QPointer<TermView> m_view;

    int m_master = -1;
    pid_t m_child = -1;
    // The program's environment, made at its first start and kept for a restart.
    std::vector<std::string> m_childEnvironment;
    bool m_ended = false; // the end is shown; Return starts the program again
    int m_wakePipe[2] = {-1, -1};
    std::thread m_reader;
    std::string m_toChild;
    std::string m_carry; // taken from the reader but not yet fed

    // Shared with the reader thread.
    std::mutex m_mutex;
    std::condition_variable m_spaceFreed;
    std::deque<std::string> m_pending;
    size_t m_pendingBytes = 0;
    size_t m_carryBytes = 0; // the size of m_carry, for the reader
    OutputBacklog m_backlog; // the reader waits while pending and carry reach its bound
    size_t m_pendingFrontOffset = 0;
    bool m_wakeupRequested = false;
    bool m_stopping = false;
    bool m_childExited = false;
    int m_exitCode = 0;
    std::atomic<bool> m_wantWrite {false};
    bool m_exitReported = false;
};

} // namespace termlib
