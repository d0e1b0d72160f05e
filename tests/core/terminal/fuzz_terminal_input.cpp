// Feeds our terminal library's screen hostile output, the way a program's
// output reaches it: through the surface's backlog and ticks, cut into pieces
// anywhere, with resizes, keys, scrolling and clipboard answers in between.
// Built with AddressSanitizer; libvterm itself is not, so its memory lies
// between inaccessible areas and a write past one of its buffers stops the
// run as well.
//
//   fuzz_terminal_input --corpus DIR          every *.txt script in DIR, in three cuts
//   fuzz_terminal_input --seed S --inputs N [--first I] [--quiet] [--script]
//
// --script prints the feeds and resizes of the inputs as a corpus script.
//
// A corpus script has one step per line: "feed TEXT", "repeat COUNT TEXT",
// "cut" (what follows reaches the screen in a later write), "resize ROWS
// COLUMNS", "expect TEXT" (the screen shows it); TEXT takes \e, \a, \r, \n,
// \t, \\ and \xNN. Lines starting with # are comments.
#include "termlib/TermApp.h"
#include "termlib/TermSurface.h"

#include <QColor>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <sanitizer/common_interface_defs.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using termlib::TermApp;
using termlib::TermConfig;
using termlib::TermSurface;
using Clock = std::chrono::steady_clock;

// ---- libvterm's memory between inaccessible areas ----

namespace {

// One accessible body between two inaccessible areas. Freed areas are kept
// for the next allocation of the same size: fresh pages cost a fault each.
struct Mapping
{
    char *base;
    size_t body, guard;
};
// Keyed by the exact address guardedMalloc returned, which may lie inside the body rather than at
// its start, so guardedFree finds a block only by that same pointer.
std::map<void *, Mapping> g_mappings;
// Spare areas grouped by body size; a reused area keeps the guard it was made with, which is the
// same for every area of one body size.
std::map<size_t, std::vector<Mapping>> g_spare;
// Sum of the bodies held in g_spare, kept at most 256 MiB by guardedFree.
size_t g_spareBytes = 0;
// Flipped by every allocation, so consecutive blocks sit alternately against the body's end and
// its start.
bool g_alignToEnd = true;

// Fills the malloc slot of libvterm's allocator table; the second argument is the allocator data,
// which is not used here.
void *guardedMalloc(size_t size, void *)
{
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, at least one: with 4096-byte pages, a request of 0 or 1 byte gets
    // 4096 and one of 5000 bytes gets 8192.
    const size_t body = std::max(page, (size + page - 1) / page * page);
    Mapping mapping {};
    // Looking up g_spare[body] adds an empty list for a new size, so the first block of each size
    // always takes the else branch.
    if (auto &spare = g_spare[body]; !spare.empty()) {
        mapping = spare.back();
        spare.pop_back();
        g_spareBytes -= body;
    } else {
        // Far enough that a row or two past a large grid still lands in them.
        mapping.body = body;
        // With 4096-byte pages, a one-page body gets guards of 16384 + 262144 = 278528 bytes each,
        // so the whole area is 561152 bytes.
        mapping.guard = 4 * body + (256 << 10);
        const size_t length = 2 * mapping.guard + body;
        // The whole area starts inaccessible and without reserved swap; only the body is then
        // opened for reading and writing.
        void *area = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED) {
            perror("fuzz: no room for libvterm's memory");
            abort();
        }
        mapping.base = static_cast<char *>(area);
        if (mprotect(mapping.base + mapping.guard, body, PROT_READ | PROT_WRITE) != 0) {
            perror("fuzz: no room for libvterm's memory");
            abort();
        }
    }
    // Alternately against the end and the start, so overruns and underruns
    // both meet an inaccessible byte at once.
    const size_t rounded = (size + 15) / 16 * 16;
    // Rounding to 16 keeps a block placed against the page-aligned end 16-byte aligned: a 20-byte
    // request rounds to 32 and starts 32 bytes before the end.
    char *block = g_alignToEnd ? mapping.base + mapping.guard + body - rounded : mapping.base + mapping.guard;
    g_alignToEnd = !g_alignToEnd;
    memset(block, 0, size); // libvterm counts on zeroed memory, as fresh pages are
    g_mappings[block] = mapping;
    return block;
}

void guardedFree(void *pointer, void *)
{
    if (!pointer)
        return;
    // A pointer guardedMalloc never returned, or one already freed, is not in g_mappings and stops
    // the run.
    const auto it = g_mappings.find(pointer);
    if (it == g_mappings.end()) {
        fprintf(stderr, "fuzz: libvterm freed memory it never had\n");
        abort();
    }
    const Mapping mapping = it->second;
    g_mappings.erase(it);
    // Areas are kept for reuse while the spare bodies total at most 256 MiB; past that the whole
    // area, both guards included, goes back to the system.
    if (g_spareBytes + mapping.body <= (size_t(256) << 20)) {
        g_spare[mapping.body].push_back(mapping);
        g_spareBytes += mapping.body;
    } else {
        munmap(mapping.base, 2 * mapping.guard + mapping.body);
    }
}

} // namespace

// Every terminal the surface makes goes through here instead of libvterm's own.
extern "C" VTerm *vterm_new(int rows, int cols)
{
    // Static so the table outlives every terminal made with it; the allocator data is nullptr
    // since both functions ignore it.
    static VTermAllocatorFunctions guarded = {&guardedMalloc, &guardedFree};
    return vterm_new_with_allocator(rows, cols, &guarded, nullptr);
}

// ---- the host around one surface ----

namespace {

// Filled ahead of time by setCurrent, so a crash or a hang can report it without formatting
// anything.
char g_where[512] = "fuzz: stopped before any input\n";

// Called before each script cut and each generated input; snprintf shortens a description longer
// than the buffer.
void setCurrent(const std::string &what)
{
    snprintf(g_where, sizeof g_where, "fuzz: stopped in %s\n", what.c_str());
}

// Uses write on the ready buffer instead of stdio, since it runs from the sanitizer's death
// callback and from onHang inside a signal handler.
void sayWhereItBroke()
{
    (void)!write(STDERR_FILENO, g_where, strlen(g_where));
}

// A tick that does not come back within this time hangs the program for its user.
constexpr unsigned kHangSeconds = 30;

// Runs on SIGALRM, which drain arms for kHangSeconds around each tick.
void onHang(int)
{
    static const char message[] = "fuzz: a tick did not come back: the screen hangs\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    sayWhereItBroke();
    // SIGABRT goes back to its default action first, so the abort below ends the process.
    signal(SIGABRT, SIG_DFL);
    abort();
}

// Holds what the surface's callbacks report, so the loop can act on it between writes.
struct Host
{
    // Set by the surface's wakeup callback and cleared by drain before each tick.
    bool wakeup = false;
    // Open clipboard read and confirm requests, kept as opaque pointers until answerClipboard
    // hands them back through completeClipboardRequest.
    std::vector<void *> reads;
    std::vector<void *> confirms;
    size_t actions = 0;
    // Sums values taken from callback data, so each callback reads the text or bytes it is given;
    // nothing checks the total.
    size_t clipboardBytes = 0;
    double longestTick = 0;

    // Lambdas without captures convert to the plain function pointers the config holds; they reach
    // this Host through userdata, and action_cb through the app's runtime, since that callback
    // gets no userdata.
    tessaron_term_runtime_config runtime()
    {
        tessaron_term_runtime_config config {};
        config.userdata = this;
        config.wakeup_cb = [](void *self) { static_cast<Host *>(self)->wakeup = true; };
        config.action_cb = [](tessaron_term_app_t app, tessaron_term_target, const tessaron_term_action *action) {
            auto *self = static_cast<Host *>(static_cast<TermApp *>(app)->runtime.userdata);
            ++self->actions;
            // Taking the title's length reads the whole title string.
            if (action->tag == TESSARON_TERM_ACTION_SET_TITLE && action->payload.title)
                self->clipboardBytes += strlen(action->payload.title) & 1;
            return true;
        };
        config.read_clipboard_cb
            = [](void *self, int32_t, void *request) { static_cast<Host *>(self)->reads.push_back(request); };
        config.confirm_read_clipboard_cb = [](void *self, const char *text, void *request, int32_t) {
            static_cast<Host *>(self)->clipboardBytes += strlen(text);
            static_cast<Host *>(self)->confirms.push_back(request);
        };
        config.write_clipboard_cb = [](void *self, int32_t, const char *bytes, size_t count) {
            size_t sum = 0;
            // Reads every one of the count bytes, so a count longer than the buffer shows up as a
            // read past it.
            for (size_t i = 0; i < count; ++i)
                sum += uint8_t(bytes[i]);
            static_cast<Host *>(self)->clipboardBytes += sum & 1;
        };
        config.close_surface_cb = [](void *, bool) {};
        return config;
    }

    // Runs the ticks the surface asks for, as the main loop would.
    void drain(TermSurface &surface)
    {
        // Loops because a tick may ask for another one: the wakeup callback can set the flag again
        // during surface.tick().
        while (wakeup) {
            wakeup = false;
            const auto start = Clock::now();
            // The alarm(0) after the tick cancels the hang timer; a tick that runs past 30 s never
            // returns here, and onHang stops the run instead.
            alarm(kHangSeconds);
            surface.tick();
            alarm(0);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            longestTick = std::max(longestTick, seconds);
            // A slow tick that still returns also stops the run: one of 6 s passes this check
            // although the alarm never fired.
            if (seconds > 5.0) {
                fprintf(stderr, "fuzz: one tick held the screen for %.1f s\n", seconds);
                sayWhereItBroke();
                abort();
            }
        }
    }

    void answerClipboard(TermSurface &surface, std::mt19937_64 &random)
    {
        // Some questions stay open until the surface goes away.
        auto readsNow = std::move(reads);
        // The lists are moved out first, so a request raised while answering lands in the fresh
        // vectors and waits for the next call; clear makes the moved-from vector certainly empty.
        reads.clear();
        for (void *request : readsNow) {
            // A nonzero remainder answers three reads in four, with text that holds an escape
            // sequence.
            if (random() % 4)
                surface.completeClipboardRequest("clipboard \x1b[31m text", request, false);
        }
        auto confirmsNow = std::move(confirms);
        confirms.clear();
        for (void *request : confirmsNow) {
            // Confirms are also answered three in four, with either text or an empty string.
            if (random() % 4)
                surface.completeClipboardRequest(random() % 2 ? "allowed" : "", request, true);
        }
    }
};

// One terminal without a program; the screen is what is under test.
struct Terminal
{
    // Members start in declaration order: host must exist before runtime copies its callbacks and
    // userdata, and runtime and config before app is built from them.
    Host host;
    tessaron_term_runtime_config runtime = host.runtime();
    TermConfig config;
    TermApp app {runtime, config};
    TermSurface *surface;

    Terminal()
    {
        tessaron_term_surface_config surfaceConfig {};
        surfaceConfig.scale_factor = 1.0;
        // The surface is made only once app is complete, then registered in app.surfaces.
        surface = new TermSurface(&app, surfaceConfig);
        app.surfaces.push_back(surface);
    }
    ~Terminal()
    {
        // The list is emptied before the surface is deleted, so the app never holds the freed
        // pointer.
        app.surfaces.clear();
        delete surface;
    }

    void feed(const std::string &bytes)
    {
        // Each call is one write reaching the screen; the drain after it runs the ticks that write
        // asked for before the next piece arrives.
        surface->receiveOutput(bytes.data(), bytes.size());
        host.drain(*surface);
    }
    void resize(int rows, int columns)
    {
        // Converts rows and columns to pixels by the cell size: with 8 by 16 pixel cells, 24 rows
        // by 80 columns asks for 640 by 384.
        surface->setSize(uint32_t(columns * surface->cellWidth()), uint32_t(rows * surface->cellHeight()));
        host.drain(*surface);
    }
    std::string screen() const
    {
        tessaron_term_text text {};
        // An empty string when readText fails; otherwise the malloc'd text is copied out and freed
        // here.
        if (!surface->readText(&text))
            return {};
        std::string result(text.text, text.text_len);
        free(const_cast<char *>(text.text));
        return result;
    }
    // Reads every cell, the way painting does.
    size_t look() const
    {
        // Touches each cell's first character, width, foreground color and selection, then the
        // cursor position and the full text; the sum is returned but no caller checks it.
        size_t sum = 0;
        for (int row = 0; row < surface->rows(); ++row) {
            for (int column = 0; column < surface->columns(); ++column) {
                const TermSurface::Cell cell = surface->cellAt(row, column);
                sum += cell.chars[0] + size_t(cell.width) + surface->rgb(cell.fg).red()
                    + surface->isSelected(row, column);
            }
        }
        int row, column;
        if (surface->cursor(row, column))
            sum += size_t(row + column);
        return sum + screen().size();
    }
};

// ---- corpus scripts ----

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash as the text's last character is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'e':
            out += '\x1b';
            break;
        case 'a':
            out += '\a';
            break;
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'x':
            // Reads the next two characters as hex, so "\x1b" gives 0x1B; a single digit at the
            // end of the text is read alone, and no hex digit at all makes stoi throw, ending the
            // program.
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        default:
            out += c;
        }
    }
    return out;
}

// One script line: Feed and Expect use bytes, Resize uses rows and columns, and Cut uses neither.
struct Step
{
    enum Kind { Feed, Cut, Resize, Expect } kind;
    std::string bytes;
    int rows = 0, columns = 0;
};

std::vector<Step> readScript(const std::string &path)
{
    // A file that cannot be opened yields no steps.
    std::ifstream file(path);
    std::vector<Step> steps;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        // Everything after the end of the first word, unescaped; every space past the single one
        // after the verb is kept, so "feed hi there" gives "hi there".
        const auto rest = [&] {
            const size_t at = line.find(' ', line.find_first_not_of(' '));
            return at == std::string::npos ? std::string() : unescape(line.substr(at + 1));
        };
        if (verb == "feed") {
            steps.push_back({Step::Feed, rest()});
        } else if (verb == "repeat") {
            // The repeated text is one word read by >>, so a space in it must be written \x20; a
            // count of zero or less, or one that fails to parse, gives an empty feed.
            long count = 0;
            std::string unit;
            words >> count >> unit;
            std::string bytes;
            const std::string once = unescape(unit);
            for (long i = 0; i < count; ++i)
                bytes += once;
            steps.push_back({Step::Feed, bytes});
        } else if (verb == "cut") {
            steps.push_back({Step::Cut, {}});
        } else if (verb == "resize") {
            Step step {Step::Resize, {}};
            words >> step.rows >> step.columns;
            steps.push_back(step);
        } else if (verb == "expect") {
            steps.push_back({Step::Expect, rest()});
        } else {
            // An unknown verb ends the program with status 2, naming the file and line.
            fprintf(stderr, "fuzz: %s:%d: unknown step \"%s\"\n", path.c_str(), number, verb.c_str());
            exit(2);
        }
    }
    return steps;
}

// Cuts: 0 as written, 1 at random places as well, 2 byte by byte.
bool runScript(const std::string &name, const std::vector<Step> &steps, int cuts)
{
    // Each run gets a new terminal of 24 rows by 80 columns, which a resize step may change.
    Terminal terminal;
    terminal.resize(24, 80);
    // Fixed seed, so cut 1 splits a script at the same places on every run.
    std::mt19937_64 random(7);
    // Feed steps only collect bytes; they reach the screen at the next cut, resize or expect, or
    // at the script's end.
    std::string pending;
    const auto flush = [&] {
        if (cuts == 0) {
            terminal.feed(pending);
        } else {
            for (size_t at = 0; at < pending.size();) {
                // Cut 1 writes pieces of 1 to 700 bytes, so 1000 pending bytes might go as 312, 95
                // and 593; substr clamps the last piece at the end.
                const size_t size = cuts == 2 ? 1 : 1 + random() % 700;
                terminal.feed(pending.substr(at, size));
                at += size;
            }
        }
        pending.clear();
    };
    for (const Step &step : steps) {
        switch (step.kind) {
        case Step::Feed:
            pending += step.bytes;
            break;
        case Step::Cut:
            flush();
            break;
        case Step::Resize:
            flush();
            terminal.resize(step.rows, step.columns);
            break;
        case Step::Expect:
            flush();
            // The expected text may appear anywhere in the screen text, as a plain substring.
            if (terminal.screen().find(step.bytes) == std::string::npos) {
                fprintf(stderr, "fuzz: %s (cut %d): the screen does not show \"%s\":\n%s\n", name.c_str(), cuts,
                    step.bytes.c_str(), terminal.screen().c_str());
                return false;
            }
            break;
        }
    }
    flush();
    // Reads the final screen cell by cell, as painting would.
    terminal.look();
    return true;
}

int runCorpus(const std::string &folder)
{
    std::vector<std::string> names;
    // A folder that cannot be opened is treated like an empty one.
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // Only names with at least one character before ".txt"; the sort below runs them in
            // the same order everywhere.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        fprintf(stderr, "fuzz: no scripts in %s\n", folder.c_str());
        return 2;
    }
    int failed = 0;
    for (const std::string &name : names) {
        const std::vector<Step> steps = readScript(folder + "/" + name);
        size_t bytes = 0;
        for (const Step &step : steps)
            bytes += step.bytes.size();
        // Each script runs written whole, in random pieces and byte by byte, each time on a fresh
        // terminal made by runScript.
        for (int cuts = 0; cuts < 3; ++cuts) {
            if (cuts == 2 && bytes > 64 * 1024)
                continue; // byte by byte only for the small ones
            const std::string current = name + " (cut " + std::to_string(cuts) + ")";
            setCurrent(current);
            const auto start = Clock::now();
            // A failed expectation and an overlong run each count once, so one cut can add two
            // failures.
            if (!runScript(name, steps, cuts))
                ++failed;
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // A screen that takes this long on one input hangs the program for its user.
            if (seconds > 60) {
                fprintf(stderr, "fuzz: %s took %.1f s\n", current.c_str(), seconds);
                ++failed;
            }
        }
        printf("%s: ok\n", name.c_str());
    }
    // Status 1 if any cut failed; crashes and hangs end the process before this point.
    return failed ? 1 : 0;
}

// ---- generated inputs ----

class Generator
{
public:
    // The same seed always gives the same sequence of inputs.
    explicit Generator(uint64_t seed) : m_random(seed) { }

    std::mt19937_64 &random() { return m_random; }
    // An n of zero yields 0 rather than a division by zero.
    uint64_t below(uint64_t n) { return n ? m_random() % n : 0; }
    // chance(97) holds for rolls 0 to 96, that is 97 of 100.
    bool chance(int percent) { return below(100) < uint64_t(percent); }

    // One burst of output made of 1 to 12 fragments, each chosen by fragment.
    std::string stream()
    {
        std::string out;
        const int fragments = 1 + int(below(12));
        for (int i = 0; i < fragments; ++i)
            fragment(out);
        return out;
    }

private:
    // Mostly small numbers, sometimes large, rarely huge.
    uint64_t count(uint64_t small, uint64_t large, uint64_t huge)
    {
        // Out of 2000 rolls, one picks from 0 to huge, 99 from 0 to large and 1900 from 0 to
        // small: count(6, 40, 120000) gives at most 6 in 95% of calls.
        const uint64_t roll = below(2000);
        if (roll < 1)
            return below(huge + 1);
        if (roll < 100)
            return below(large + 1);
        return below(small + 1);
    }

    void number(std::string &out)
    {
        // A parameter is left out 15% of the time, is 0 to 9 for 45%, 0 to 299 for 30%, 0 to 99999
        // for 7%, and for the last 3% a run of 1 to 40 copies of one digit.
        const uint64_t roll = below(100);
        if (roll < 15)
            return; // left out
        if (roll < 90)
            out += std::to_string(below(roll < 60 ? 10 : 300));
        else if (roll < 97)
            out += std::to_string(below(100000));
        else
            out += std::string(1 + below(40), char('0' + below(10)));
    }

    // Encodes a code point as 1 to 4 UTF-8 bytes without checking it: 0xE9 becomes 0xC3 0xA9.
    void utf8(std::string &out, uint32_t c)
    {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }

    uint32_t mark()
    {
        static const uint32_t marks[] = {0x301, 0x308, 0x20D7, 0x0E49, 0x093F, 0x200D, 0xFE0F, 0x1160, 0x11A8, 0x302,
            0x1AB0, 0x1DC0, 0x20DD, 0xE0100, 0x0489, 0xFEFF, 0x200B};
        // Picks one entry uniformly; the count comes from the array's size.
        return marks[below(sizeof(marks) / sizeof(marks[0]))];
    }

    void csi(std::string &out)
    {
        // The empty leader fills three of the ten entries, so most sequences have none.
        static const char *const leaders[] = {"", "", "", "?", ">", "<", "=", "??", "?>", "?\?\?"};
        static const char finals[] = "@ABCDEFGHIJKLMPSTXZ`abcdefghilmnpqrstuxz{|}~";
        out += "\x1b[";
        out += leaders[below(10)];
        const uint64_t parameters = count(6, 40, 120000);
        for (uint64_t i = 0; i < parameters; ++i) {
            // Parameters are split by ';' four times in five and by ':' otherwise.
            if (i)
                out += below(5) ? ';' : ':';
            number(out);
        }
        // Intermediate bytes 0x20 to 0x2F: one 10% of the time and a second 2% of the time.
        if (chance(10))
            out += char(0x20 + below(16));
        if (chance(2))
            out += char(0x20 + below(16));
        if (chance(3))
            out += char(below(256)); // anything at all in the middle
        // sizeof(finals) - 1 leaves out the string's terminating zero; 3% of finals come from the
        // whole range 0x40 to 0x7E instead.
        out += chance(97) ? finals[below(sizeof(finals) - 1)] : char(0x40 + below(63));
    }

    // Builds one SGR sequence of mostly 0 to 4 items, mixing true color, 256-color and underline
    // color forms with ';' and ':' separators and values that may lie out of range, such as 300.
    void attributes(std::string &out)
    {
        out += "\x1b[";
        const uint64_t items = count(4, 30, 40000);
        for (uint64_t i = 0; i < items; ++i) {
            if (i)
                out += ';';
            switch (below(6)) {
            case 0:
                out += "38;2;" + std::to_string(below(300)) + ';' + std::to_string(below(256)) + ';'
                    + std::to_string(below(256));
                break;
            case 1:
                out += "48:2::" + std::to_string(below(256)) + ':' + std::to_string(below(256)) + ':'
                    + std::to_string(below(256));
                break;
            case 2:
                out += "38;5;" + std::to_string(below(300));
                break;
            case 3:
                out += "58:5:" + std::to_string(below(256));
                break;
            default:
                out += std::to_string(below(110));
            }
        }
        // 10% of the time ends with a color introducer that has no values after it.
        if (chance(10))
            out += "38;2";
        out += 'm';
    }

    void terminator(std::string &out)
    {
        // Ends a string sequence: none 10%, CAN 10%, an ESC [ that opens a CSI 10%, BEL 30% and ST
        // (ESC \) 40%.
        switch (below(10)) {
        case 0:
            return; // none: whatever follows runs into it
        case 1:
            out += '\x18';
            return;
        case 2:
            out += "\x1b[";
            return;
        case 3:
        case 4:
        case 5:
            out += '\a';
            return;
        default:
            out += "\x1b\\";
        }
    }

    void osc(std::string &out)
    {
        static const char *const commands[] = {"0;", "1;", "2;", "4;1;", "7;file://host/", "8;;", "10;", "11;?",
            "52;c;", "52;;", "52;p;", "52;c;?", "133;A", "133;D;", "133;D", "999;", "", ";", "52"};
        out += "\x1b]";
        const char *command = commands[below(sizeof(commands) / sizeof(commands[0]))];
        out += command;
        // Only commands starting "52;" get a base64 body; "52" alone does not, and gets free text.
        const bool base64 = strncmp(command, "52;", 3) == 0;
        const uint64_t length = count(40, 2000, 1100000);
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
        for (uint64_t i = 0; i < length; ++i) {
            // Free text is any byte 1% of the time, a UTF-8 character from 0x80 to 0x307F for 3%
            // of the rest, and printable ASCII otherwise.
            if (base64)
                out += alphabet[below(sizeof(alphabet) - 1)];
            else if (chance(1))
                out += char(below(256));
            else if (chance(3))
                utf8(out, 0x80 + uint32_t(below(0x3000)));
            else
                out += char(0x20 + below(0x5F));
        }
        terminator(out);
    }

    void dcs(std::string &out)
    {
        static const char *const bodies[] = {"$qm", "$qr", "$qs", "$q q", "$q\"q", "$qa", "$q", "$qmm", "+q544e", "1$r",
            "q#0;2;0;0;0#0~~@@vv", "tmux;\x1b\x1b[1m"};
        out += "\x1bP";
        out += bodies[below(sizeof(bodies) / sizeof(bodies[0]))];
        // Bodies are mostly empty: the small bound here is 0.
        const uint64_t length = count(0, 300, 200000);
        for (uint64_t i = 0; i < length; ++i)
            out += char(0x20 + below(0x5F));
        terminator(out);
    }

    void modes(std::string &out)
    {
        // Adjacent literals such as "\x1b" "7" keep the next character out of the \x escape, which
        // would otherwise take 7, c, D or E as another hex digit.
        static const char *const sequences[] = {"\x1b[?69h", "\x1b[?69l", "\x1b[?6h", "\x1b[?6l", "\x1b[?1049h",
            "\x1b[?1049l", "\x1b[?1047h", "\x1b[?1047l", "\x1b[?1048h", "\x1b[?1048l", "\x1b[?3h", "\x1b[?3l",
            "\x1b[?7l", "\x1b[?7h", "\x1b[4h", "\x1b[4l",
            "\x1b"
            "7",
            "\x1b"
            "8",
            "\x1b#8", "\x1b#3", "\x1b#4", "\x1b#5", "\x1b#6",
            "\x1b"
            "c",
            "\x1b[!p", "\x1b[r", "\x1b[s",
            "\x1b"
            "D",
            "\x1b"
            "E",
            "\x1b"
            "M",
            "\x1b(0", "\x1b(B", "\x1b)0", "\x1b*A",
            "\x1b"
            "N",
            "\x1b"
            "O",
            "\x1b[6n", "\x1b[c", "\x1b[>c", "\x1b[?25l", "\x1b[?25h", "\x1b[?1000h", "\x1b[?1006h", "\x1b[?2004h",
            "\x1b[5n", "\x1b[18t", "\x1b[?69$p", "\x1bH", "\x1b[3g", "\x1b[?1h", "\x1b=", "\x1b>"};
        out += sequences[below(sizeof(sequences) / sizeof(sequences[0]))];
    }

    void region(std::string &out)
    {
        // Each call draws a new value, so the two numbers of a pair differ, as in "\x1b[25;80r".
        const auto value = [&] { return std::to_string(count(30, 600, 70000)); };
        static const char operations[] = "rsHfABCDEFGd`@PXLMSTbIZJK";
        const char operation = operations[below(sizeof(operations) - 1)];
        out += "\x1b[" + value();
        // Operations that take two numbers always get a second; the others get one 10% of the
        // time.
        if (operation == 'r' || operation == 's' || operation == 'H' || operation == 'f' || chance(10))
            out += ';' + value();
        out += operation;
    }

    void text(std::string &out)
    {
        // Nine kinds of equal weight; kind 8 falls to the default plain words.
        switch (below(9)) {
        case 0: {
            const uint64_t length = count(80, 3000, 100000);
            for (uint64_t i = 0; i < length; ++i)
                out += char(0x20 + below(0x5F));
            break;
        }
        case 1: {
            const uint64_t length = count(20, 500, 20000);
            // Indexing the literal reaches its embedded \x00 as an ordinary character, one of the
            // 11 controls.
            for (uint64_t i = 0; i < length; ++i)
                out += "\r\n\t\b\a\v\f\x0e\x0f\x00\x7f"[below(11)];
            break;
        }
        case 2: {
            const uint64_t length = count(30, 1000, 50000);
            for (uint64_t i = 0; i < length; ++i)
                out += char(below(256));
            break;
        }
        case 3: {
            // Combining storms on one base character.
            utf8(out, chance(50) ? 'a' : 0x4E00 + uint32_t(below(100)));
            const uint64_t marks = count(12, 3000, 400000);
            for (uint64_t i = 0; i < marks; ++i)
                utf8(out, mark());
            break;
        }
        case 4: {
            // Wide characters, emoji, symbols and private use.
            const uint64_t length = count(30, 1000, 20000);
            for (uint64_t i = 0; i < length; ++i) {
                static const uint32_t starts[] = {0x4E00, 0x1F600, 0xAC00, 0x2500, 0xE000, 0x10FF00, 0xFF01, 0x0600};
                utf8(out, starts[below(8)] + uint32_t(below(200)));
                if (chance(20))
                    utf8(out, mark());
            }
            break;
        }
        case 5: {
            // Broken UTF-8: stray continuations, cut sequences, overlong forms,
            // surrogates and bytes that never start a character.
            static const char *const broken[]
                = {"\x80", "\xbf\xbf", "\xc2", "\xe2\x82", "\xf0\x9f\x98", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                    "\xf5\x80\x80\x80", "\xff", "\xfe", "\xf8\x88\x80\x80\x80", "\xcc", "\xcd\x81"};
            const uint64_t length = count(20, 500, 20000);
            for (uint64_t i = 0; i < length; ++i)
                out += broken[below(sizeof(broken) / sizeof(broken[0]))];
            break;
        }
        case 6:
            // A run of newlines: at most 5 in most calls, rarely up to 5000.
            out += std::string(count(5, 200, 5000), '\n');
            break;
        case 7: {
            // Escapes and controls inside sequences.
            static const char *const pieces[] = {"\x1b", "\x1b[", "\x1b]", "\x1bP", "\x1b_", "\x1b^", "\x1bX", "\x07",
                "\x18", "\x1a", "\x1b\\", "\x9b", "\x9d", "\x9c", "\x90", "\n", "[", ";", "1", "m", "?"};
            const uint64_t length = count(20, 300, 5000);
            for (uint64_t i = 0; i < length; ++i)
                out += pieces[below(sizeof(pieces) / sizeof(pieces[0]))];
            break;
        }
        default:
            out += "plain words of output ";
        }
    }

    void fragment(std::string &out)
    {
        // Weights out of 20: CSI 3, SGR 1, OSC 2, DCS 1, SOS/PM/APC strings 1, escapes with
        // intermediates 1, mode and fixed sequences 3, cursor and region moves 2, text 6.
        switch (below(20)) {
        case 0:
        case 1:
        case 2:
            csi(out);
            break;
        case 3:
            attributes(out);
            break;
        case 4:
        case 5:
            osc(out);
            break;
        case 6:
            dcs(out);
            break;
        case 7:
            // ESC X, ESC ^ and ESC _ open SOS, PM and APC strings, filled with printable bytes and
            // then ended by terminator.
            out += "\x1b" + std::string(1, "X^_"[below(3)]);
            for (uint64_t i = count(20, 500, 100000); i > 0; --i)
                out += char(0x20 + below(0x5F));
            terminator(out);
            break;
        case 8: {
            // An escape with intermediates.
            out += '\x1b';
            for (uint64_t i = count(2, 6, 50000); i > 0; --i)
                out += char(0x20 + below(16));
            // The final byte lies in 0x30 to 0x7E.
            out += char(0x30 + below(0x4F));
            break;
        }
        case 9:
        case 10:
        case 11:
            modes(out);
            break;
        case 12:
        case 13:
            region(out);
            break;
        default:
            text(out);
        }
    }

    // One generator per input, seeded in runInput.
    std::mt19937_64 m_random;
};

// Writes an input's feeds and resizes as a corpus script, for keeping a
// failure (the other steps are left out).
FILE *g_script = nullptr;

// Writes bytes so unescape reads them back: printable ASCII other than space stays, a backslash
// doubles, and space and every other byte become \xNN, so "a b" is written "a\x20b" and no space
// is lost from a script line.
std::string escaped(const std::string &bytes)
{
    std::string out;
    for (const char c : bytes) {
        const auto byte = uint8_t(c);
        if (byte == '\\')
            out += "\\\\";
        else if (byte > 0x20 && byte < 0x7f)
            out += c;
        else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

void runInput(uint64_t seed, uint64_t index, size_t &bytesFed, double &longestTick)
{
    // Mixes seed and index into one generator seed, so an input is the same whether run in a long
    // series or alone with --first and --inputs 1.
    Generator generate(seed * 0x9E3779B97F4A7C15ull + index);
    Terminal terminal;
    // Starting size of 1 to 60 rows by 1 to 200 columns, drawn before any operation.
    const int rows = int(1 + generate.below(60)), columns = int(1 + generate.below(200));
    if (g_script)
        fprintf(g_script, "resize %d %d\n", rows, columns);
    terminal.resize(rows, columns);
    const int operations = 1 + int(generate.below(8));
    for (int operation = 0; operation < operations; ++operation) {
        // Out of 100 rolls: 65 feed a stream, 20 resize, 5 scroll, 5 select and copy, and 5 send a
        // key and typed text.
        const uint64_t roll = generate.below(100);
        if (roll < 65) {
            const std::string bytes = generate.stream();
            bytesFed += bytes.size();
            // Cut anywhere: one piece, or many of any size.
            for (size_t at = 0; at < bytes.size();) {
                // 30% of pieces ask for bytes.size(), which substr clamps to what remains; the
                // others take 1 to 8 bytes (10%) or 1 to 900.
                const size_t size
                    = generate.chance(30) ? bytes.size() : 1 + generate.below(generate.chance(10) ? 8 : 900);
                // Each piece is followed by cut, so the script replays the same writes under
                // runScript's cut 0.
                if (g_script)
                    fprintf(g_script, "feed %s\ncut\n", escaped(bytes.substr(at, size)).c_str());
                terminal.feed(bytes.substr(at, size));
                at += size;
            }
        } else if (roll < 85) {
            // 2% of resizes go as large as 700 rows by 1200 columns.
            const bool large = generate.chance(2);
            const int rows = int(1 + generate.below(large ? 700 : 70));
            const int columns = int(1 + generate.below(large ? 1200 : 220));
            if (g_script)
                fprintf(g_script, "resize %d %d\n", rows, columns);
            terminal.resize(rows, columns);
        } else if (roll < 90) {
            // A vertical scroll of -100 to 99.
            terminal.surface->scroll(0, double(int(generate.below(200)) - 100), 0);
        } else if (roll < 95) {
            // Within the current grid; an empty grid gives 0, as below(0) does.
            const int row = int(generate.below(uint64_t(terminal.surface->rows())));
            const int column = int(generate.below(uint64_t(terminal.surface->columns())));
            terminal.surface->beginSelection(row, column);
            terminal.surface->extendSelection(int(generate.below(uint64_t(terminal.surface->rows()))),
                int(generate.below(uint64_t(terminal.surface->columns()))));
            // Super+C, sent after each of the three selections so every one of them is copied.
            tessaron_term_key copy {TESSARON_TERM_KEY_PRESS, TESSARON_TERM_MOD_SUPER, 0, 8, "c", 'c', false};
            terminal.surface->key(copy);
            // The cell's word and line, as a double and a triple click take them, dragged across the grid.
            terminal.surface->selectWord(row, column);
            // Drags to the mirrored cell, so the selection may run backwards.
            terminal.surface->extendSelection(
                terminal.surface->rows() - 1 - row, terminal.surface->columns() - 1 - column);
            terminal.surface->key(copy);
            terminal.surface->selectLine(row);
            terminal.surface->extendSelection(0, 0);
            terminal.surface->key(copy);
        } else {
            static const char *const texts[] = {"a", "\r", "\x1b", "é", nullptr, "\x03"};
            // Random modifiers, key codes and code points, with text that may be nullptr.
            tessaron_term_key key {TESSARON_TERM_KEY_PRESS, int32_t(generate.below(16)), 0,
                uint32_t(generate.below(130)), texts[generate.below(6)], uint32_t(generate.below(128)), false};
            terminal.surface->key(key);
            terminal.surface->text("typed", 5);
        }
        // Operations a script cannot replay leave a comment line with their roll.
        if (g_script && roll >= 85)
            fprintf(g_script, "# operation %d\n", int(roll));
        // Answers clipboard requests from this and earlier operations, then runs the ticks those
        // answers ask for.
        terminal.host.answerClipboard(*terminal.surface, generate.random());
        terminal.host.drain(*terminal.surface);
    }
    terminal.look();
    longestTick = std::max(longestTick, terminal.host.longestTick);
}

// Runs inputs first to first + inputs - 1; any failure aborts inside, so the closing line and the
// 0 are reached only when all pass.
int runGenerated(uint64_t seed, uint64_t first, uint64_t inputs, bool quiet)
{
    const auto start = Clock::now();
    size_t bytes = 0;
    double longestTick = 0;
    for (uint64_t index = first; index < first + inputs; ++index) {
        // The stored message names the rerun command for this input, printed if it crashes or
        // hangs.
        setCurrent("input " + std::to_string(index) + " of seed " + std::to_string(seed) + " (rerun: --seed "
            + std::to_string(seed) + " --first " + std::to_string(index) + " --inputs 1)");
        runInput(seed, index, bytes, longestTick);
        // Progress every 10000 inputs, unless --quiet.
        if (!quiet && (index - first + 1) % 10000 == 0) {
            printf("%llu inputs, %.1f MB, %.0f s\n", (unsigned long long)(index - first + 1), bytes / 1e6,
                std::chrono::duration<double>(Clock::now() - start).count());
            fflush(stdout);
        }
    }
    printf("clean: %llu inputs (seed %llu, from %llu), %.1f MB fed, %.1f s, longest tick %.3f s\n",
        (unsigned long long)inputs, (unsigned long long)seed, (unsigned long long)first, bytes / 1e6,
        std::chrono::duration<double>(Clock::now() - start).count(), longestTick);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Every sanitizer report ends with the current script or input.
    __sanitizer_set_death_callback(&sayWhereItBroke);
    // Alarms armed by drain land in onHang.
    signal(SIGALRM, &onHang);
    std::string corpus;
    uint64_t seed = 1, first = 0, inputs = 1000;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the next argument as the flag's value, stopping with status 2 if there is none;
        // stoull throws on a value that is not a number.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "fuzz: %s needs a value\n", argument.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (argument == "--corpus")
            corpus = value();
        else if (argument == "--seed")
            seed = std::stoull(value());
        else if (argument == "--first")
            first = std::stoull(value());
        else if (argument == "--inputs")
            inputs = std::stoull(value());
        else if (argument == "--quiet")
            quiet = true;
        else if (argument == "--script") {
            // Line-buffered, so a crash mid-input still leaves every finished script line written.
            g_script = stdout;
            setvbuf(stdout, nullptr, _IOLBF, 0);
        } else {
            fprintf(stderr, "usage: %s --corpus DIR | --seed S --inputs N [--first I] [--quiet]\n", argv[0]);
            return 2;
        }
    }
    // --corpus takes precedence; seed, first and inputs are then ignored.
    return corpus.empty() ? runGenerated(seed, first, inputs, quiet) : runCorpus(corpus);
}
