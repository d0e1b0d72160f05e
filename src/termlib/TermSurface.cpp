#include "termlib/TermSurface.h"

#include "termlib/TermApp.h"
#include "termlib/TermLogging.h"
#include "termlib/TermView.h"

#include <QApplication>
#include <QFont>
#include <QFontMetricsF>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace termlib {

namespace {

    const QFont &terminalFont()
    {
        static const QFont font = [] {
            QFont f(QStringLiteral("JetBrains Mono"));
            f.setStyleHint(QFont::Monospace);
            f.setFixedPitch(true);
            f.setPointSizeF(12);
            // One character per cell: no ligatures ("<=" stays two cells'
            // worth of glyphs) and no contextual alternates.
            f.setStyleStrategy(QFont::PreferNoShaping);
            return f;
        }();
        return font;
    }

    std::string base64Encode(const std::string &bytes)
    {
        return QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())).toBase64().toStdString();
    }

    std::string base64Decode(const std::string &text)
    {
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text));
        return decoded ? decoded.decoded.toStdString() : std::string();
    }

    void appendUtf8(std::string &out, uint32_t c)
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

    void trimRight(std::string &text)
    {
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
    }

    // The classes of a double click's word: letters and digits of any
    // script, the underscore, and the characters paths are made of ("/",
    // ".", "-", "~") are one class, blanks another, and every other
    // character is a class of its own.
    constexpr int kBlankClass = ' ';
    constexpr int kWordClass = '0';
    constexpr uint32_t kRightHalf = uint32_t(-1); // the cell a wide character's right half takes

    int characterClass(uint32_t c)
    {
        if (c == 0 || c == ' ')
            return kBlankClass;
        if (c < 0x80) {
            const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            return alphanumeric || c == '_' || c == '/' || c == '.' || c == '-' || c == '~' ? kWordClass : int(c);
        }
        if (QChar::isLetterOrNumber(char32_t(c)))
            return kWordClass;
        return QChar::isSpace(char32_t(c)) ? kBlankClass : int(c);
    }

    bool isControl(char c)
    {
        return uint8_t(c) < 0x20 || c == 0x7F;
    }

} // namespace

TermSurface::TermSurface(TermApp *app, const tessaron_term_surface_config &config) : m_app(app), m_config(config)
{
    if (config.working_directory)
        m_workingDirectory = config.working_directory;
    if (config.command)
        m_command = config.command;
    for (size_t i = 0; config.env_vars && i < config.env_var_count; ++i) {
        if (config.env_vars[i].key && config.env_vars[i].value)
            m_environment.emplace_back(config.env_vars[i].key, config.env_vars[i].value);
    }
    m_config.working_directory = nullptr;
    m_config.command = nullptr;
    m_config.env_vars = nullptr;
    m_scale = config.scale_factor > 0 ? config.scale_factor : 1.0;

    if (QGuiApplication::instance()) {
        QFont font = terminalFont();
        if (config.font_size > 0)
            font.setPointSizeF(config.font_size);
        const QFontMetricsF metrics(font);
        m_cellWidth = std::max(1.0, metrics.horizontalAdvance(QLatin1Char('M')));
        m_cellHeight = std::max(1.0, std::ceil(metrics.height()));
    }

    m_vt = vterm_new(m_rows, m_columns);
    vterm_set_utf8(m_vt, 1);
    vterm_output_set_callback(m_vt, &TermSurface::onOutput, this);
    m_screen = vterm_obtain_screen(m_vt);
    static const VTermScreenCallbacks callbacks = {
        &TermSurface::onDamage,
        &TermSurface::onMoveRect,
        &TermSurface::onMoveCursor,
        &TermSurface::onTermProp,
        &TermSurface::onBell,
        nullptr,
        &TermSurface::onPushLine,
        &TermSurface::onPopLine,
    };
    vterm_screen_set_callbacks(m_screen, &callbacks, this);
    vterm_screen_enable_altscreen(m_screen, 1);
    // Every damage and every move of rows as it happens, in order with the
    // text around it: rows take their wrap marks along when they move, and
    // lose them when their end is erased.
    vterm_screen_set_damage_merge(m_screen, VTERM_DAMAGE_CELL);
    VTermState *state = vterm_obtain_state(m_vt);
    VTermColor fg, bg;
    vterm_color_rgb(&fg, 0xE6, 0xE6, 0xE6);
    vterm_color_rgb(&bg, 0x00, 0x00, 0x00);
    vterm_state_set_default_colors(state, &fg, &bg);
    vterm_state_set_bold_highbright(state, 1);
    vterm_screen_reset(m_screen, 1);

    if (config.platform_tag == TESSARON_TERM_PLATFORM_QT_WIDGET && config.platform_view
        && qobject_cast<QApplication *>(QCoreApplication::instance())) {
        m_view = new TermView(this, static_cast<QWidget *>(config.platform_view));
    }
}

TermSurface::~TermSurface()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_spaceFreed.notify_all();
    if (m_child > 0)
        kill(-m_child, SIGHUP);
    if (m_wakePipe[1] >= 0) {
        const char byte = 1;
        (void)!write(m_wakePipe[1], &byte, 1);
    }
    if (m_reader.joinable())
        m_reader.join();
    if (m_child > 0 && !m_childExited) {
        if (waitpid(m_child, nullptr, WNOHANG) == 0) {
            kill(-m_child, SIGKILL);
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
    }
    for (int fd : {m_master, m_wakePipe[0], m_wakePipe[1]}) {
        if (fd >= 0)
            close(fd);
    }
    for (ClipboardRequest *request : m_requests)
        delete request;
    if (m_view) {
        m_view->detach();
        delete m_view.data();
    }
    if (m_vt)
        vterm_free(m_vt);
}

bool TermSurface::start()
{
    // Everything the child needs is prepared before the fork.
    if (m_childEnvironment.empty()) {
        auto overridden = [this](const char *entry) {
            const char *equals = strchr(entry, '=');
            const std::string key(entry, equals ? size_t(equals - entry) : strlen(entry));
            if (key == "TERM" || key == "COLORTERM")
                return true;
            return std::any_of(
                m_environment.begin(), m_environment.end(), [&](auto &pair) { return pair.first == key; });
        };
        for (char **entry = environ; entry && *entry; ++entry) {
            if (!overridden(*entry))
                m_childEnvironment.emplace_back(*entry);
        }
        m_childEnvironment.emplace_back("TERM=xterm-256color");
        m_childEnvironment.emplace_back("COLORTERM=truecolor");
        for (const auto &[key, value] : m_environment)
            m_childEnvironment.push_back(key + '=' + value);
    }
    std::vector<char *> envp;
    for (std::string &entry : m_childEnvironment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program = "/bin/sh";
    std::vector<std::string> arguments;
    if (!m_command.empty()) {
        arguments = {"sh", "-c", m_command};
    } else {
        const char *shell = getenv("SHELL");
        if (shell && shell[0] == '/' && access(shell, X_OK) == 0)
            program = shell;
        arguments = {program};
    }
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const char *directory = m_workingDirectory.empty() ? nullptr : m_workingDirectory.c_str();
    static const char kNoFolder[] = "The working folder could not be entered.\r\n";

    if (pipe2(m_wakePipe, O_CLOEXEC) != 0)
        return false;
    struct winsize size = {};
    size.ws_row = (unsigned short)m_rows;
    size.ws_col = (unsigned short)m_columns;
    const pid_t child = forkpty(&m_master, nullptr, nullptr, &size);
    if (child < 0)
        return false;
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
            ::signal(signal, SIG_DFL);
        closefrom(3);
        if (directory && chdir(directory) != 0)
            (void)!write(STDERR_FILENO, kNoFolder, sizeof(kNoFolder) - 1);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    m_child = child;
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_reader = std::thread([this] { readerLoop(); });
    return true;
}

namespace {

    // The child's exit as a descriptor that polls readable when it comes; -1
    // where the kernel has none (the reader then asks now and then).
    int openExitDescriptor(pid_t child)
    {
#ifdef SYS_pidfd_open
        return int(syscall(SYS_pidfd_open, child, 0));
#else
        (void)child;
        return -1;
#endif
    }

    int exitCodeOf(int status)
    {
        return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
    }

} // namespace

bool TermSurface::deliver(const char *bytes, size_t length)
{
    {
        std::unique_lock lock(m_mutex);
        m_spaceFreed.wait(lock, [this] { return m_stopping || m_pendingBytes + m_carryBytes < m_backlog.limit(); });
        if (m_stopping)
            return false;
        m_pending.emplace_back(bytes, length);
        m_pendingBytes += length;
    }
    requestWakeup();
    return true;
}

size_t TermSurface::readRoom(size_t buffer)
{
    // No more than the backlog may still take (a little at least, so a
    // hang-up is still seen).
    std::lock_guard lock(m_mutex);
    const size_t waiting = m_pendingBytes + m_carryBytes;
    const size_t limit = m_backlog.limit();
    return std::clamp<size_t>(limit > waiting ? limit - waiting : 0, 4096, buffer);
}

void TermSurface::endReading(int code)
{
    {
        std::lock_guard lock(m_mutex);
        m_childExited = true;
        m_exitCode = code;
    }
    requestWakeup();
}

void TermSurface::readerLoop()
{
    std::vector<char> buffer(64 * 1024);
    // The session ends when the program exits, whatever it left running on
    // the terminal (a job started with `&` keeps the terminal open).
    const int exitFd = openExitDescriptor(m_child);
    struct CloseOnReturn
    {
        int fd;
        ~CloseOnReturn()
        {
            if (fd >= 0)
                close(fd);
        }
    } closeExitFd {exitFd};
    while (true) {
        struct pollfd fds[3] = {{m_master, short(POLLIN | (m_wantWrite ? POLLOUT : 0)), 0}, {m_wakePipe[0], POLLIN, 0},
            {exitFd, POLLIN, 0}};
        const int timeout = m_wantWrite ? 50 : exitFd >= 0 ? -1 : int(kExitPollInterval.count());
        if (poll(fds, exitFd >= 0 ? 3 : 2, timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
        }
        if (fds[1].revents & POLLIN) {
            // A wake-up's bytes are read, or the pipe stays readable and
            // every later poll returns at once.
            char wakeups[64];
            (void)!read(m_wakePipe[0], wakeups, sizeof wakeups);
        }
        if (fds[0].revents & POLLOUT) {
            m_wantWrite = false;
            requestWakeup();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t count = read(m_master, buffer.data(), readRoom(buffer.size()));
            if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
                // The program and everything it started closed the terminal.
                int status = 0;
                endReading(waitpid(m_child, &status, 0) == m_child ? exitCodeOf(status) : 0);
                return;
            }
            if (count > 0 && !deliver(buffer.data(), size_t(count)))
                return;
        }
        int status = 0;
        if (exitFd >= 0 ? (fds[2].revents & POLLIN) != 0 : waitpid(m_child, &status, WNOHANG) == m_child) {
            if (exitFd >= 0 && waitpid(m_child, &status, 0) != m_child)
                status = 0;
            if (drainAfterExit(buffer))
                endReading(exitCodeOf(status));
            return;
        }
    }
}

bool TermSurface::drainAfterExit(std::vector<char> &buffer)
{
    // What the program wrote last may still be on its way through the
    // terminal when its exit is seen: read until the terminal stays quiet
    // for a moment, and no longer than a moment more if a job left behind
    // keeps writing (its output after that is not shown).
    const auto deadline = std::chrono::steady_clock::now() + kExitDrainTime;
    while (true) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        struct pollfd fd = {m_master, POLLIN, 0};
        const int ready = poll(&fd, 1, int(std::min(left, kExitQuietTime).count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return true;
        const ssize_t count = read(m_master, buffer.data(), readRoom(buffer.size()));
        if (count < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (count <= 0)
            return true;
        if (!deliver(buffer.data(), size_t(count)))
            return false;
    }
}

void TermSurface::showEnd(int exitCode)
{
    m_ended = true;
    // Whatever the program left unfinished is cancelled, a full-screen
    // program's screen goes, and so do the modes it set: the mouse and
    // the keys work as in a plain terminal until Return.
    static constexpr std::string_view kCancel = "\x18";
    static constexpr std::string_view kLeaveFullScreen = "\x1b[?1049l";
    static constexpr std::string_view kPlainModes = "\x1b[!p\x1b(B\x0f\x1b[0m\x1b[?1000l\x1b[?1002l\x1b[?1003l"
                                                    "\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?2004l\x1b[?69l";
    m_filter.write(kCancel.data(), kCancel.size());
    if (m_altScreen)
        m_filter.write(kLeaveFullScreen.data(), kLeaveFullScreen.size());
    m_filter.write(kPlainModes.data(), kPlainModes.size());
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(m_vt), &cursor);
    std::string note = cursor.col > 0 ? "\r\n" : "";
    note += "Process ended with exit status " + std::to_string(exitCode)
        + ". Press Return to start a new shell.\x1b[?25l";
    m_filter.write(note.data(), note.size());
    vterm_screen_flush_damage(m_screen);
    if (m_scrollOffset) {
        m_scrollOffset = 0;
        repaintAll();
    }
}

void TermSurface::closeTerminal()
{
    // The reader returned when the program ended. Closing the terminal hangs
    // it up for whatever the program left running on it.
    if (m_reader.joinable())
        m_reader.join();
    for (int *fd : {&m_master, &m_wakePipe[0], &m_wakePipe[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    // Reaped: the number may belong to another process from now on.
    m_child = -1;
}

void TermSurface::restart()
{
    closeTerminal();
    {
        std::lock_guard lock(m_mutex);
        m_pending.clear();
        m_pendingBytes = 0;
        m_pendingFrontOffset = 0;
        m_carryBytes = 0;
        m_wakeupRequested = false;
        m_childExited = false;
        m_exitCode = 0;
    }
    m_carry.clear();
    m_toChild.clear();
    m_wantWrite = false;
    m_exitReported = false;
    m_ended = false;
    static constexpr std::string_view kNewLine = "\x1b[?25h\r\n";
    m_filter.write(kNewLine.data(), kNewLine.size());
    if (start()) {
        qCInfo(lcTermLibrary).noquote() << "the program ended; Return started it again in"
                                        << QString::fromStdString(m_workingDirectory);
    } else {
        qCWarning(lcTermLibrary) << "the program could not be started again";
        static constexpr std::string_view kNotStarted = "The shell could not be started.\r\n";
        m_filter.write(kNotStarted.data(), kNotStarted.size());
        m_ended = true;
        m_exitReported = true;
    }
    vterm_screen_flush_damage(m_screen);
    repaint();
}

void TermSurface::receiveOutput(const char *bytes, size_t length)
{
    if (!bytes || !length)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_pending.emplace_back(bytes, length);
        m_pendingBytes += length;
    }
    requestWakeup();
}

void TermSurface::requestWakeup()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_wakeupRequested)
            return;
        m_wakeupRequested = true;
    }
    if (m_app->runtime.wakeup_cb)
        m_app->runtime.wakeup_cb(m_app->runtime.userdata);
}

void TermSurface::tick()
{
    std::string slice = std::move(m_carry);
    m_carry.clear();
    bool more = false, exited = false;
    int exitCode = 0;
    size_t fed = 0;
    {
        std::lock_guard lock(m_mutex);
        const size_t before = slice.size();
        while (!m_pending.empty() && slice.size() < kTickSlice) {
            std::string &front = m_pending.front();
            const size_t take = std::min(kTickSlice - slice.size(), front.size() - m_pendingFrontOffset);
            slice.append(front, m_pendingFrontOffset, take);
            m_pendingFrontOffset += take;
            if (m_pendingFrontOffset == front.size()) {
                m_pending.pop_front();
                m_pendingFrontOffset = 0;
            }
        }
        m_pendingBytes -= slice.size() - before;
        more = !m_pending.empty();
        exited = m_childExited;
        exitCode = m_exitCode;
    }
    m_spaceFreed.notify_all();

    if (!slice.empty()) {
        // Fed in small pieces and only for a few milliseconds, so a flood of
        // output never holds the GUI thread; the rest waits for the next tick.
        const auto start = std::chrono::steady_clock::now();
        while (fed < slice.size()) {
            const size_t piece = std::min(kFeedPiece, slice.size() - fed);
            m_filter.write(slice.data() + fed, piece);
            fed += piece;
            if (std::chrono::steady_clock::now() - start > kTickBudget)
                break;
        }
        vterm_screen_flush_damage(m_screen);
        if (fed < slice.size())
            m_carry.assign(slice, fed, std::string::npos);
    }
    more = more || !m_carry.empty();
    exited = exited && !more;
    {
        std::lock_guard lock(m_mutex);
        // While output waits the surface asks for its own next tick; once it is
        // all fed, the reader asks again when more arrives. An exit that came
        // after this tick read the state found a wakeup still pending (this
        // one) and asked for none: passing it on is this tick's job.
        const bool exitUnseen = m_childExited && !exited && !m_exitReported;
        m_wakeupRequested = more || !m_pending.empty() || exitUnseen;
        more = m_wakeupRequested;
        m_carryBytes = m_carry.size();
        m_backlog.tickEnded(fed, !m_carry.empty() || !m_pending.empty(), std::chrono::steady_clock::now());
    }
    m_spaceFreed.notify_all();
    if (exited && !m_exitReported)
        showEnd(exitCode);
    flushToChild();
    if (m_dirty)
        dropSelectionIfChanged();
    repaint();

    auto actions = std::move(m_actions);
    m_actions.clear();
    auto titles = std::move(m_titles);
    m_titles.clear();
    size_t titleIndex = 0;
    for (tessaron_term_action &action : actions) {
        if (action.tag == TESSARON_TERM_ACTION_SET_TITLE)
            action.payload.title = titles[titleIndex++].c_str();
        sendAction(action);
    }
    auto clipboard = std::move(m_deferredClipboard);
    m_deferredClipboard.clear();
    for (const DeferredClipboard &item : clipboard) {
        const int32_t kind = (item.target == 'p' || item.target == 's') ? TESSARON_TERM_CLIPBOARD_SELECTION
                                                                        : TESSARON_TERM_CLIPBOARD_STANDARD;
        if (item.read) {
            auto *request = new ClipboardRequest {ClipboardRequest::ProgramRead, item.target};
            m_requests.insert(request);
            if (m_app->runtime.read_clipboard_cb)
                m_app->runtime.read_clipboard_cb(m_app->runtime.userdata, kind, request);
        } else if (m_app->runtime.write_clipboard_cb && !item.bytes.empty()) {
            m_app->runtime.write_clipboard_cb(m_app->runtime.userdata, kind, item.bytes.data(), item.bytes.size());
        }
    }

    if (exited && !m_exitReported) {
        m_exitReported = true;
        closeTerminal();
        tessaron_term_action action = {};
        action.tag = TESSARON_TERM_ACTION_CHILD_EXITED;
        action.payload.child_exit_code = uint32_t(exitCode);
        sendAction(action);
        if (m_app->runtime.close_surface_cb)
            m_app->runtime.close_surface_cb(m_app->runtime.userdata, false);
    }
    if (more && m_app->runtime.wakeup_cb)
        m_app->runtime.wakeup_cb(m_app->runtime.userdata);
}

void TermSurface::sendAction(const tessaron_term_action &action)
{
    if (!m_app->runtime.action_cb)
        return;
    const tessaron_term_target target = {1, this};
    m_app->runtime.action_cb(m_app, target, &action);
}

void TermSurface::queueToChild(const char *bytes, size_t length)
{
    m_toChild.append(bytes, length);
}

void TermSurface::flushToChild()
{
    while (!m_toChild.empty() && m_master >= 0) {
        const ssize_t written = write(m_master, m_toChild.data(), m_toChild.size());
        if (written > 0) {
            m_toChild.erase(0, size_t(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EAGAIN) {
            // The program reads slowly: the reader asks for a tick once it can take more.
            m_wantWrite = true;
            if (m_wakePipe[1] >= 0) {
                const char byte = 0;
                (void)!write(m_wakePipe[1], &byte, 1);
            }
        } else {
            m_toChild.clear(); // the terminal is gone
        }
        break;
    }
}

void TermSurface::damage(VTermRect rect)
{
    m_dirty = true;
    m_damage.start_row = std::min(m_damage.start_row, rect.start_row);
    m_damage.end_row = std::max(m_damage.end_row, rect.end_row);
    m_damage.start_col = std::min(m_damage.start_col, rect.start_col);
    m_damage.end_col = std::max(m_damage.end_col, rect.end_col);
}

void TermSurface::damageCell(VTermPos cell)
{
    // The cell, and its neighbours a wide character may share.
    damage(VTermRect {cell.row, cell.row + 1, std::max(0, cell.col - 1), cell.col + 2});
}

void TermSurface::repaintAll()
{
    m_dirty = true;
    m_repaintAll = true;
}

void TermSurface::repaint()
{
    if (m_dirty && m_view) {
        if (m_repaintAll || m_scrollOffset) {
            m_view->update();
        } else {
            // Only the cells that changed, and a cell more at each side for
            // glyphs that reach past their own.
            const int left = std::max(0, m_damage.start_col - 1), right = std::min(m_columns, m_damage.end_col + 1);
            const int top = std::max(0, m_damage.start_row), bottom = std::min(m_rows, m_damage.end_row);
            if (bottom > top && right > left)
                m_view->update(QRectF(
                    left * m_cellWidth, top * m_cellHeight, (right - left) * m_cellWidth, (bottom - top) * m_cellHeight)
                                   .toAlignedRect());
        }
    }
    m_dirty = false;
    m_repaintAll = false;
    m_damage = kNoDamage;
}

void TermSurface::resizeGrid()
{
    if (!m_pixelWidth || !m_pixelHeight)
        return;
    const double width = m_pixelWidth / m_scale, height = m_pixelHeight / m_scale;
    // Two columns at least: libvterm fails on a wide character in a single one.
    const int columns = std::clamp(int(width / m_cellWidth), 2, kMaxColumns);
    const int rows = std::clamp(int(height / m_cellHeight), 1, kMaxRows);
    if (columns == m_columns && rows == m_rows)
        return;
    m_columns = columns;
    m_rows = rows;
    resizeScreen(rows, columns);
    vterm_screen_flush_damage(m_screen);
    m_scrollOffset = std::min<long>(m_scrollOffset, long(m_scrollback.size()));
    dropSelectionIfChanged();
    if (m_master >= 0) {
        struct winsize size = {};
        size.ws_row = (unsigned short)rows;
        size.ws_col = (unsigned short)columns;
        size.ws_xpixel = (unsigned short)std::min<uint32_t>(m_pixelWidth, USHRT_MAX);
        size.ws_ypixel = (unsigned short)std::min<uint32_t>(m_pixelHeight, USHRT_MAX);
        ioctl(m_master, TIOCSWINSZ, &size);
    }
    repaintAll();
    repaint();
}

void TermSurface::resizeScreen(int rows, int columns)
{
    // One side at a time: libvterm fails on a grid that gets narrower while it
    // takes rows back from the scrollback.
    int oldRows = 0, oldColumns = 0;
    vterm_get_size(m_vt, &oldRows, &oldColumns);
    m_resizing = true;
    if (columns != oldColumns)
        resizeScreenOnce(oldRows, columns);
    if (rows != oldRows)
        resizeScreenOnce(rows, columns);
    m_resizing = false;
    m_linesPushed = 0;
}

void TermSurface::resizeScreenOnce(int rows, int columns)
{
    int oldRows = 0, oldColumns = 0;
    vterm_get_size(m_vt, &oldRows, &oldColumns);
    if (rows >= oldRows && columns >= oldColumns) {
        vterm_set_size(m_vt, rows, columns);
        return;
    }
    // libvterm keeps scroll margins that lie past a smaller grid and then
    // moves rows and columns that are not there. The margins go back to the
    // whole screen, as xterm does on every resize (this puts the cursor home).
    VTermState *state = vterm_obtain_state(m_vt);
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    cursor.row = std::clamp(cursor.row, 0, oldRows - 1);
    cursor.col = std::clamp(cursor.col, 0, oldColumns - 1);
    static const char kWholeScreen[] = "\x1b[r\x1b[s";
    vterm_input_write(m_vt, kWholeScreen, sizeof(kWholeScreen) - 1);

    // Fewer rows: libvterm pushes rows into the scrollback until the last one
    // holding text fits, and moves the cursor up as far. With text below the
    // cursor that can be farther than the cursor's row, which leaves it above
    // the grid. It stands on that last row while libvterm resizes and goes
    // back to its own line, or the top one, after.
    int standIn = cursor.row;
    if (!m_altScreen && rows < oldRows) {
        int last = oldRows - 1;
        while (last >= rows && last != cursor.row && vterm_screen_is_eol(m_screen, VTermPos {last, 0}))
            --last;
        standIn = std::max(cursor.row, last);
    }
    const auto place = [this](int row, int column) {
        const std::string move = "\x1b[" + std::to_string(row + 1) + ';' + std::to_string(column + 1) + 'H';
        vterm_input_write(m_vt, move.data(), move.size());
    };
    place(standIn, cursor.col);
    vterm_set_size(m_vt, rows, columns);
    VTermPos moved;
    vterm_state_get_cursorpos(state, &moved);
    place(std::clamp(cursor.row - (standIn - moved.row), 0, rows - 1), std::min(cursor.col, columns - 1));
}

void TermSurface::keepCursorOnGrid()
{
    // A cursor restored from before a resize can lie past the grid, where
    // libvterm would write; any cursor movement brings it back inside.
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(m_vt), &cursor);
    int rows = 0, columns = 0;
    vterm_get_size(m_vt, &rows, &columns);
    std::string move;
    if (cursor.row >= rows)
        move += "\x1b[" + std::to_string(cursor.row - rows + 1) + 'A';
    else if (cursor.row < 0)
        move += "\x1b[" + std::to_string(-cursor.row) + 'B';
    if (cursor.col >= columns)
        move += "\x1b[" + std::to_string(cursor.col - columns + 1) + 'D';
    else if (cursor.col < 0)
        move += "\x1b[" + std::to_string(-cursor.col) + 'C';
    if (!move.empty())
        vterm_input_write(m_vt, move.data(), move.size());
}

void TermSurface::parserInput(const char *bytes, size_t length, bool sequence)
{
    if (sequence) {
        vterm_input_write(m_vt, bytes, length);
        keepCursorOnGrid();
        return;
    }
    // Text apart from controls: the rows a run of text goes past are rows it
    // wrapped over, and those a control leaves (a line feed) ended a line.
    for (size_t at = 0; at < length;) {
        const bool control = isControl(bytes[at]);
        size_t end = at + 1;
        while (end < length && isControl(bytes[end]) == control)
            ++end;
        m_run = control ? Run::Controls : Run::Text;
        m_runRow = cursorRow();
        vterm_input_write(m_vt, bytes + at, end - at);
        followLineEnds(cursorRow(), lineOf(0));
        m_run = Run::None;
        at = end;
    }
}

int TermSurface::cursorRow() const
{
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(m_vt), &cursor);
    return cursor.row;
}

void TermSurface::followLineEnds(int row, long firstLine)
{
    // A full-screen program's screen goes away with it: it keeps no lines.
    if (m_altScreen || row <= m_runRow)
        return;
    const long from = firstLine + m_runRow, to = firstLine + row;
    if (m_run == Run::Controls) {
        m_wrappedLines.erase(m_wrappedLines.lower_bound(from), m_wrappedLines.lower_bound(to));
    } else {
        for (long line = from; line < to; ++line)
            m_wrappedLines.insert(m_wrappedLines.end(), line);
    }
}

void TermSurface::moveWrapMarks(VTermRect dest, VTermRect src)
{
    const long pushed = std::exchange(m_linesPushed, 0);
    // Characters moved along their row (inserted or deleted) take no row anywhere.
    if (m_altScreen || m_resizing || dest.start_row == src.start_row)
        return;
    // The lines the rows had before the scroll: the rows it pushed into the
    // scrollback kept theirs, and the screen's first line is that many on.
    const long firstLine = lineOf(0), oldFirstLine = firstLine - pushed;
    const int shift = src.start_row - dest.start_row; // rows the text went up; down when negative
    const int top = std::min(dest.start_row, src.start_row), bottom = std::max(dest.end_row, src.end_row);
    if (m_run != Run::None) {
        // Inside a run only a line feed or a wrap at the foot of the region
        // scrolls it: the rows the run went past up to there, the cursor's
        // row too, ended or wrapped before their text moved.
        const int row = cursorRow();
        followLineEnds(row + 1, oldFirstLine);
        m_runRow = row;
    }
    const auto lines = [this](long from, long to) {
        return std::make_pair(m_wrappedLines.lower_bound(from), m_wrappedLines.lower_bound(to));
    };
    if (dest.start_col != 0 || dest.end_col != m_columns) {
        // Part of each row moved (left and right margins): what the rows go
        // on into is not known any more.
        for (const long first : {oldFirstLine, firstLine}) {
            const auto [from, to] = lines(first + top, first + bottom);
            m_wrappedLines.erase(from, to);
        }
        return;
    }
    if (shift == pushed && top == 0) {
        // The rows at the top went into the scrollback and the others of the
        // region followed them up: every one of them kept its line. The rows
        // below the region stayed where they were, a line further on each
        // pushed row, and the rows emptied at the region's foot have none.
        const auto [from, to] = lines(oldFirstLine + bottom, LONG_MAX);
        std::vector<long> below(from, to);
        m_wrappedLines.erase(from, to);
        for (const long line : below) {
            if (line < oldFirstLine + m_rows)
                m_wrappedLines.insert(m_wrappedLines.end(), line + pushed);
        }
        return;
    }
    // The screen's rows by their old lines, each to its new row: moved with
    // the text in the region, gone where the text was scrolled out.
    const auto [from, to] = lines(oldFirstLine + pushed, LONG_MAX);
    std::vector<long> marked(from, to);
    m_wrappedLines.erase(from, to);
    for (const long line : marked) {
        int row = int(line - oldFirstLine);
        if (row >= m_rows)
            continue;
        if (row >= top && row < bottom) {
            if (row < src.start_row || row >= src.end_row)
                continue; // scrolled out
            row -= shift;
        }
        m_wrappedLines.insert(firstLine + row);
    }
}

void TermSurface::forgetErasedWraps(int fromRow, int toRow)
{
    if (m_altScreen || m_resizing)
        return;
    for (int row = std::max(0, fromRow); row < std::min(toRow, m_rows); ++row) {
        VTermScreenCell last;
        if (vterm_screen_get_cell(m_screen, VTermPos {row, m_columns - 1}, &last) && last.chars[0] == 0)
            m_wrappedLines.erase(lineOf(row));
    }
}

void TermSurface::dropSavedLines(long count)
{
    m_droppedLines += count;
    m_wrappedLines.erase(m_wrappedLines.begin(), m_wrappedLines.lower_bound(m_droppedLines));
    // Every row moved up: so does the selection, off the top when it was there.
    m_selectionAnchorRow -= count;
    m_selectionEndRow -= count;
    m_unitStart.row -= count;
    m_unitEnd.row -= count;
    m_selectedTextFromRow = std::max(0L, m_selectedTextFromRow - count);
    if (std::min(m_selectionAnchorRow, m_selectionEndRow) < 0)
        m_hasSelection = false;
}

void TermSurface::setSize(uint32_t width, uint32_t height)
{
    m_pixelWidth = width;
    m_pixelHeight = height;
    resizeGrid();
}

void TermSurface::setContentScale(double x, double)
{
    m_scale = x > 0 ? x : 1.0;
    resizeGrid();
}

void TermSurface::setFocus(bool focused)
{
    if (focused == m_focused)
        return;
    m_focused = focused;
    VTermState *state = vterm_obtain_state(m_vt);
    if (focused)
        vterm_state_focus_in(state);
    else
        vterm_state_focus_out(state);
    flushToChild();
    damageCell(m_cursor);
    repaint();
}

bool TermSurface::key(const tessaron_term_key &key)
{
    if (key.action != TESSARON_TERM_KEY_PRESS && key.action != TESSARON_TERM_KEY_REPEAT)
        return false;
    const int32_t mods = key.mods
        & (TESSARON_TERM_MOD_SHIFT | TESSARON_TERM_MOD_CTRL | TESSARON_TERM_MOD_ALT | TESSARON_TERM_MOD_SUPER);
    if (mods == TESSARON_TERM_MOD_SHIFT && (key.keycode == kPageUpKeyCode || key.keycode == kPageDownKeyCode)) {
        const long half = std::max(1, m_rows / 2);
        scrollBack(key.keycode == kPageUpKeyCode ? half : -half);
        return true;
    }
    if (mods == TESSARON_TERM_MOD_SHIFT && key.keycode == kInsertKeyCode)
        return requestPaste(TESSARON_TERM_CLIPBOARD_SELECTION_PASTE);
    if ((mods & ~TESSARON_TERM_MOD_SHIFT) == TESSARON_TERM_MOD_SUPER) {
        const uint32_t letter = key.unshifted_codepoint | 0x20;
        if (key.keycode == 8 || letter == 'c') {
            const std::string text = selectionText();
            if (text.empty() || !m_app->runtime.write_clipboard_cb)
                return false;
            m_app->runtime.write_clipboard_cb(
                m_app->runtime.userdata, TESSARON_TERM_CLIPBOARD_STANDARD, text.data(), text.size());
            return true;
        }
        if (key.keycode == 9 || letter == 'v')
            return requestPaste(TESSARON_TERM_CLIPBOARD_STANDARD);
        return false;
    }
    if (m_ended) {
        // Nothing reaches a program that ended; Return starts it again.
        if (key.keycode == kReturnKeyCode || key.keycode == kKeypadEnterKeyCode)
            restart();
        return true;
    }
    std::string direct;
    if (!encodeKey(m_vt, m_app->keybinds, key, direct))
        return false;
    queueToChild(direct.data(), direct.size());
    if (m_scrollOffset) {
        m_scrollOffset = 0;
        repaintAll();
        repaint();
    }
    flushToChild();
    return true;
}

void TermSurface::text(const char *bytes, size_t length)
{
    if (!bytes || !length || m_ended)
        return;
    queueToChild(bytes, length);
    m_scrollOffset = 0;
    flushToChild();
}

void TermSurface::scroll(double, double dy, int32_t mods)
{
    const bool precise = mods & TESSARON_TERM_SCROLL_PRECISE;
    if (m_mouseMode != VTERM_PROP_MOUSE_NONE) {
        m_wheelRemainder += precise ? dy / m_cellHeight : dy;
        const long notches = long(m_wheelRemainder);
        m_wheelRemainder -= double(notches);
        reportWheel(notches);
        return;
    }
    const int linesPerNotch = qobject_cast<QApplication *>(QCoreApplication::instance())
        ? QApplication::wheelScrollLines()
        : kDefaultWheelScrollLines;
    m_scrollRemainder += precise ? dy / m_cellHeight : dy * linesPerNotch;
    const long lines = long(m_scrollRemainder);
    if (!lines)
        return;
    m_scrollRemainder -= double(lines);
    scrollBack(lines);
}

void TermSurface::reportWheel(long notches)
{
    if (!notches)
        return;
    // The pointer's cell goes into the wheel's reports; libvterm would also
    // report the move itself to a program that follows every motion, which
    // the host does not pass on.
    const size_t before = m_toChild.size();
    vterm_mouse_move(
        m_vt, std::clamp(m_pointerRow, 0, m_rows - 1), std::clamp(m_pointerColumn, 0, m_columns - 1), VTERM_MOD_NONE);
    m_toChild.resize(std::min(before, m_toChild.size()));
    const int button = notches > 0 ? 4 : 5;
    for (long i = std::min(std::labs(notches), kMaxWheelReports); i > 0; --i)
        vterm_mouse_button(m_vt, button, true, VTERM_MOD_NONE);
    flushToChild();
}

void TermSurface::scrollBack(long lines)
{
    const long offset = std::clamp<long>(m_scrollOffset + lines, 0, long(m_scrollback.size()));
    if (offset != m_scrollOffset) {
        m_scrollOffset = offset;
        repaintAll();
        repaint();
    }
}

void TermSurface::pasteText(const std::string &text)
{
    if (text.empty() || m_ended)
        return;
    const size_t before = m_toChild.size();
    vterm_keyboard_start_paste(m_vt);
    const bool bracketed = m_toChild.size() != before;
    std::string body;
    body.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\x1b') {
            // A pasted text never ends the bracket early or starts its own escapes.
            continue;
        }
        if (!bracketed && c == '\n') {
            if (!(i > 0 && text[i - 1] == '\r'))
                body += '\r';
            continue;
        }
        body += c;
    }
    queueToChild(body.data(), body.size());
    vterm_keyboard_end_paste(m_vt);
    m_scrollOffset = 0;
    flushToChild();
}

bool TermSurface::requestPaste(int32_t clipboardKind)
{
    if (!m_app->runtime.read_clipboard_cb)
        return false;
    // The request's target names the clipboard only in a program's answer,
    // which a paste never gets.
    auto *request = new ClipboardRequest {ClipboardRequest::Paste, 'c'};
    m_requests.insert(request);
    m_app->runtime.read_clipboard_cb(m_app->runtime.userdata, clipboardKind, request);
    return true;
}

void TermSurface::pasteSelection()
{
    requestPaste(TESSARON_TERM_CLIPBOARD_SELECTION_PASTE);
}

void TermSurface::completeClipboardRequest(const char *text, void *state, bool)
{
    auto *request = static_cast<ClipboardRequest *>(state);
    if (!m_requests.count(request))
        return;
    const std::string value = text ? text : "";
    switch (request->phase) {
    case ClipboardRequest::Paste:
        m_requests.erase(request);
        delete request;
        pasteText(value);
        break;
    case ClipboardRequest::ProgramRead:
        // A program's read goes through the confirm callback before it gets anything.
        request->phase = ClipboardRequest::ProgramConfirm;
        if (m_app->runtime.confirm_read_clipboard_cb) {
            m_app->runtime.confirm_read_clipboard_cb(
                m_app->runtime.userdata, value.c_str(), request, TESSARON_TERM_CLIPBOARD_REQUEST_OSC52_READ);
        } else {
            completeClipboardRequest("", request, false);
        }
        break;
    case ClipboardRequest::ProgramConfirm: {
        const std::string reply = std::string("\x1b]52;") + request->target + ';' + base64Encode(value) + "\x07";
        m_requests.erase(request);
        delete request;
        queueToChild(reply.data(), reply.size());
        flushToChild();
        break;
    }
    }
}

long TermSurface::absoluteRow(int viewportRow) const
{
    return long(m_scrollback.size()) - m_scrollOffset + viewportRow;
}

TermSurface::Cell TermSurface::cellAt(int row, int column) const
{
    return cellAtRow(absoluteRow(row), column);
}

int TermSurface::rowWidth(long absolute) const
{
    if (absolute >= 0 && absolute < long(m_scrollback.size()))
        return int(m_scrollback[size_t(absolute)].size());
    return m_columns;
}

TermSurface::Cell TermSurface::cellAtRow(long absolute, int column) const
{
    Cell cell = {};
    if (absolute < 0 || absolute >= rowCount()) {
        cell.width = 1;
        return cell;
    }
    if (absolute < long(m_scrollback.size())) {
        const auto &line = m_scrollback[size_t(absolute)];
        if (column < int(line.size())) {
            const VTermScreenCell &source = line[size_t(column)];
            std::copy(std::begin(source.chars), std::end(source.chars), cell.chars);
            cell.width = source.width;
            cell.attrs = source.attrs;
            cell.fg = source.fg;
            cell.bg = source.bg;
        } else {
            cell.width = 1;
            vterm_state_get_default_colors(vterm_obtain_state(m_vt), &cell.fg, &cell.bg);
            cell.fg.type |= VTERM_COLOR_DEFAULT_FG;
            cell.bg.type |= VTERM_COLOR_DEFAULT_BG;
        }
        return cell;
    }
    VTermScreenCell source = {};
    vterm_screen_get_cell(m_screen, VTermPos {int(absolute - long(m_scrollback.size())), column}, &source);
    std::copy(std::begin(source.chars), std::end(source.chars), cell.chars);
    cell.width = source.width;
    cell.attrs = source.attrs;
    cell.fg = source.fg;
    cell.bg = source.bg;
    return cell;
}

bool TermSurface::cursor(int &row, int &column) const
{
    if (!m_cursorVisible || m_scrollOffset)
        return false;
    row = m_cursor.row;
    column = m_cursor.col;
    return true;
}

const QFont &TermSurface::font() const
{
    return terminalFont();
}

QColor TermSurface::rgb(VTermColor color) const
{
    vterm_screen_convert_color_to_rgb(m_screen, &color);
    return QColor(color.rgb.red, color.rgb.green, color.rgb.blue);
}

std::string TermSurface::lineText(long absolute) const
{
    std::string out;
    if (absolute < 0)
        return out;
    if (absolute < long(m_scrollback.size())) {
        for (const VTermScreenCell &cell : m_scrollback[size_t(absolute)]) {
            if (cell.chars[0] == uint32_t(-1))
                continue;
            if (!cell.chars[0])
                out += ' ';
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i)
                appendUtf8(out, cell.chars[i]);
        }
    } else {
        const int row = int(absolute - long(m_scrollback.size()));
        if (row >= m_rows)
            return out;
        std::vector<char> buffer(size_t(m_columns) * 4 * VTERM_MAX_CHARS_PER_CELL + 1);
        const size_t length
            = vterm_screen_get_text(m_screen, buffer.data(), buffer.size(), VTermRect {row, row + 1, 0, m_columns});
        out.assign(buffer.data(), length);
    }
    trimRight(out);
    return out;
}

bool TermSurface::readText(tessaron_term_text *text) const
{
    if (!text)
        return false;
    std::string all;
    for (int row = 0; row < m_rows; ++row) {
        if (row)
            all += '\n';
        all += lineText(absoluteRow(row));
    }
    char *copy = static_cast<char *>(malloc(all.size() + 1));
    if (!copy)
        return false;
    memcpy(copy, all.data(), all.size() + 1);
    text->text = copy;
    text->text_len = all.size();
    text->reserved = nullptr;
    return true;
}

bool TermSurface::isSelected(int row, int column) const
{
    if (!m_hasSelection)
        return false;
    long startRow = m_selectionAnchorRow, endRow = m_selectionEndRow;
    int startColumn = m_selectionAnchorColumn, endColumn = m_selectionEndColumn;
    if (std::tie(endRow, endColumn) < std::tie(startRow, startColumn)) {
        std::swap(startRow, endRow);
        std::swap(startColumn, endColumn);
    }
    const long absolute = absoluteRow(row);
    return std::tie(startRow, startColumn) <= std::tie(absolute, column)
        && std::tie(absolute, column) <= std::tie(endRow, endColumn);
}

void TermSurface::beginSelection(int row, int column)
{
    m_selectionUnit = SelectionUnit::Character;
    m_selectionAnchorRow = m_selectionEndRow = absoluteRow(row);
    m_selectionAnchorColumn = m_selectionEndColumn = column;
    m_hasSelection = false;
    repaintAll();
    repaint();
}

void TermSurface::selectWord(int row, int column)
{
    selectUnit(SelectionUnit::Word, absoluteRow(row), column);
}

void TermSurface::selectLine(int row)
{
    selectUnit(SelectionUnit::Line, absoluteRow(row), 0);
}

void TermSurface::selectUnit(SelectionUnit unit, long row, int column)
{
    m_selectionUnit = unit;
    unitAround(unit, {row, column}, m_unitStart, m_unitEnd);
    showSelection(m_unitStart, m_unitEnd);
}

void TermSurface::showSelection(Place anchor, Place end)
{
    m_selectionAnchorRow = anchor.row;
    m_selectionAnchorColumn = anchor.column;
    m_selectionEndRow = end.row;
    m_selectionEndColumn = end.column;
    m_hasSelection = true;
    rememberSelectedText();
    repaintAll();
    repaint();
}

void TermSurface::extendSelection(int row, int column)
{
    if (m_selectionUnit == SelectionUnit::Character) {
        showSelection({m_selectionAnchorRow, m_selectionAnchorColumn}, {absoluteRow(row), column});
        return;
    }
    // The first word or line stays whole; the one under the pointer joins it.
    Place start, end;
    unitAround(m_selectionUnit, {absoluteRow(row), column}, start, end);
    const bool before = start < m_unitStart;
    showSelection(before ? m_unitEnd : m_unitStart, before ? start : std::max(end, m_unitEnd));
}

bool TermSurface::continues(long absolute) const
{
    if (m_altScreen || absolute < 0 || absolute + 1 >= rowCount() || !m_wrappedLines.count(absolute + m_droppedLines))
        return false;
    // Erased since: nothing in its last cell any more (but for a wide
    // character that did not fit there and went on to the next row).
    return cellAtRow(absolute, rowWidth(absolute) - 1).chars[0] != 0 || cellAtRow(absolute + 1, 0).width == 2;
}

int TermSurface::wordClass(Place at) const
{
    Cell cell = cellAtRow(at.row, at.column);
    if (cell.chars[0] == kRightHalf && at.column > 0)
        cell = cellAtRow(at.row, at.column - 1);
    return characterClass(cell.chars[0]);
}

void TermSurface::unitAround(SelectionUnit unit, Place at, Place &start, Place &end) const
{
    if (unit == SelectionUnit::Line) {
        start = end = at;
        while (continues(start.row - 1))
            --start.row;
        while (continues(end.row))
            ++end.row;
        start.column = 0;
        end.column = std::max(0, rowWidth(end.row) - 1);
        return;
    }
    if (at.column > 0 && cellAtRow(at.row, at.column).chars[0] == kRightHalf)
        --at.column;
    const int kind = wordClass(at);
    start = at;
    while (true) {
        Place previous = start;
        if (previous.column > 0) {
            --previous.column;
        } else if (continues(previous.row - 1)) {
            --previous.row;
            previous.column = rowWidth(previous.row) - 1;
        } else {
            break;
        }
        if (wordClass(previous) != kind)
            break;
        start = previous;
    }
    end = at;
    while (true) {
        Place next = end;
        if (next.column + 1 < rowWidth(next.row)) {
            ++next.column;
        } else if (continues(next.row)) {
            ++next.row;
            next.column = 0;
        } else {
            break;
        }
        if (wordClass(next) != kind)
            break;
        end = next;
    }
}

void TermSurface::clearSelection()
{
    m_hasSelection = false;
    repaintAll();
    repaint();
}

void TermSurface::publishSelection()
{
    if (!m_app->runtime.supports_selection_clipboard || !m_app->runtime.write_clipboard_cb)
        return;
    const std::string text = selectionText();
    if (!text.empty())
        m_app->runtime.write_clipboard_cb(
            m_app->runtime.userdata, TESSARON_TERM_CLIPBOARD_SELECTION, text.data(), text.size());
}

void TermSurface::setPointer(int row, int column)
{
    m_pointerRow = row;
    m_pointerColumn = column;
}

void TermSurface::rememberSelectedText()
{
    m_selectedTextFromRow = long(m_scrollback.size());
    m_selectedText = selectionText(m_selectedTextFromRow);
}

void TermSurface::dropSelectionIfChanged()
{
    if (m_hasSelection && selectionText(m_selectedTextFromRow) != m_selectedText) {
        m_hasSelection = false;
        repaintAll();
    }
}

std::string TermSurface::selectionText(long fromRow) const
{
    if (!m_hasSelection)
        return {};
    long startRow = m_selectionAnchorRow, endRow = m_selectionEndRow;
    int startColumn = m_selectionAnchorColumn, endColumn = m_selectionEndColumn;
    if (std::tie(endRow, endColumn) < std::tie(startRow, startColumn)) {
        std::swap(startRow, endRow);
        std::swap(startColumn, endColumn);
    }
    if (fromRow > startRow) {
        startRow = fromRow;
        startColumn = 0;
    }
    std::string out;
    for (long row = startRow; row <= endRow; ++row) {
        // Cut by cells: a wide character is taken whole from either half.
        int from = row == startRow ? startColumn : 0;
        int to = row == endRow ? endColumn + 1 : rowWidth(row);
        if (from > 0 && cellAtRow(row, from).chars[0] == kRightHalf)
            --from;
        // A line's trailing blanks are not its text; a row that wrapped has none.
        const bool wrapped = continues(row);
        if (!wrapped) {
            int textEnd = rowWidth(row);
            while (textEnd > 0) {
                const uint32_t c = cellAtRow(row, textEnd - 1).chars[0];
                if (c != 0 && c != ' ')
                    break;
                --textEnd;
            }
            to = std::min(to, textEnd);
        }
        // A row that wrapped goes on in the next without a line break.
        if (row != startRow && !continues(row - 1))
            out += '\n';
        for (int column = from; column < to; ++column) {
            const Cell cell = cellAtRow(row, column);
            if (cell.chars[0] == kRightHalf)
                continue;
            if (!cell.chars[0])
                out += ' ';
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i)
                appendUtf8(out, cell.chars[i]);
        }
    }
    return out;
}

int TermSurface::onDamage(VTermRect rect, void *user)
{
    auto *self = static_cast<TermSurface *>(user);
    self->damage(rect);
    // Printed characters are never empty: an empty cell at the end is erased.
    if (rect.end_col >= self->m_columns)
        self->forgetErasedWraps(rect.start_row, rect.end_row);
    return 1;
}

int TermSurface::onMoveRect(VTermRect dest, VTermRect src, void *user)
{
    auto *self = static_cast<TermSurface *>(user);
    self->damage(dest);
    self->moveWrapMarks(dest, src);
    return 1;
}

int TermSurface::onMoveCursor(VTermPos pos, VTermPos, int visible, void *user)
{
    auto *self = static_cast<TermSurface *>(user);
    self->damageCell(self->m_cursor);
    self->m_cursor = pos;
    self->m_cursorVisible = visible;
    self->damageCell(pos);
    return 1;
}

int TermSurface::onTermProp(VTermProp prop, VTermValue *value, void *user)
{
    auto *self = static_cast<TermSurface *>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) {
        self->m_cursorVisible = value->boolean;
        self->damageCell(self->m_cursor);
    } else if (prop == VTERM_PROP_ALTSCREEN) {
        self->m_altScreen = value->boolean;
    } else if (prop == VTERM_PROP_MOUSE) {
        self->m_mouseMode = value->number;
    } else if (prop == VTERM_PROP_TITLE) {
        self->m_titles.emplace_back(value->string ? value->string : "");
        tessaron_term_action action = {};
        action.tag = TESSARON_TERM_ACTION_SET_TITLE;
        self->m_actions.push_back(action);
    }
    return 1;
}

int TermSurface::onBell(void *user)
{
    tessaron_term_action action = {};
    action.tag = TESSARON_TERM_ACTION_RING_BELL;
    static_cast<TermSurface *>(user)->m_actions.push_back(action);
    return 1;
}

int TermSurface::onPushLine(int columns, const VTermScreenCell *cells, void *user)
{
    auto *self = static_cast<TermSurface *>(user);
    ++self->m_linesPushed;
    self->m_scrollback.emplace_back(cells, cells + columns);
    if (self->m_scrollback.size() > kScrollbackLines) {
        self->m_scrollback.pop_front();
        self->dropSavedLines(1);
    } else if (self->m_scrollOffset) {
        ++self->m_scrollOffset; // keep the lines the user looks at in place
    }
    return 1;
}

int TermSurface::onPopLine(int columns, VTermScreenCell *cells, void *user)
{
    auto *self = static_cast<TermSurface *>(user);
    if (self->m_scrollback.empty())
        return 0;
    const auto &line = self->m_scrollback.back();
    VTermScreenCell blank = {};
    blank.width = 1;
    vterm_state_get_default_colors(vterm_obtain_state(self->m_vt), &blank.fg, &blank.bg);
    blank.fg.type |= VTERM_COLOR_DEFAULT_FG;
    blank.bg.type |= VTERM_COLOR_DEFAULT_BG;
    for (int i = 0; i < columns; ++i)
        cells[i] = i < int(line.size()) ? line[size_t(i)] : blank;
    // A line kept at another width may hold a wide character that no longer
    // fits, or only its right half: libvterm takes neither.
    for (int i = 0; i < columns; ++i) {
        const bool rightHalf = cells[i].chars[0] == uint32_t(-1);
        const bool leftHalf = cells[i].width == 2;
        if ((rightHalf && (i == 0 || cells[i - 1].width != 2)) || (leftHalf && i + 1 >= columns))
            cells[i] = blank;
        else if (cells[i].width < 1 || cells[i].width > 2)
            cells[i].width = 1;
    }
    self->m_scrollback.pop_back();
    self->m_scrollOffset = std::min<long>(self->m_scrollOffset, long(self->m_scrollback.size()));
    return 1;
}

void TermSurface::eraseSavedLines()
{
    const long erased = long(m_scrollback.size());
    if (!erased)
        return;
    m_scrollback.clear();
    m_scrollOffset = 0;
    // A selection on the screen stays on its lines; one that reached above it goes.
    dropSavedLines(erased);
    repaintAll();
}

void TermSurface::operatingSystemCommand(std::string_view text, size_t length)
{
    if (text == "133;D" || text.substr(0, 6) == "133;D;") {
        // The shell's mark of a finished command, with its status when given.
        tessaron_term_action action = {};
        action.tag = TESSARON_TERM_ACTION_COMMAND_FINISHED;
        action.payload.command_exit_code = -1;
        if (text.size() > 6 && length == text.size()) {
            const std::string code(text.substr(6, text.find(';', 6) - 6));
            char *end = nullptr;
            const long value = strtol(code.c_str(), &end, 10);
            if (end && end != code.c_str() && *end == '\0' && value >= 0)
                action.payload.command_exit_code = int16_t(std::min<long>(value, INT16_MAX));
        }
        m_actions.push_back(action);
        return;
    }
    if (text.substr(0, 3) == "52;") {
        const size_t split = text.find(';', 3);
        if (split == std::string_view::npos)
            return;
        const std::string_view targets = text.substr(3, split - 3);
        const char target = targets.empty() ? 'c' : targets[0];
        const size_t encoded = length - split - 1;
        if (encoded > kClipboardCap) {
            qCWarning(lcTermLibrary).nospace() << "refused a program's clipboard copy of " << encoded
                                               << " bytes of base64: more than the limit of " << kClipboardCap;
            return;
        }
        const std::string_view data = text.substr(split + 1);
        if (data == "?")
            m_deferredClipboard.push_back({true, target, {}});
        else
            m_deferredClipboard.push_back({false, target, base64Decode(std::string(data))});
        return;
    }
    if (length > kForwardedCommandCap) {
        qCInfo(lcTermLibrary) << "left out an operating system command of" << length << "bytes";
        return;
    }
    // Titles and the rest go to libvterm whole, in one piece.
    std::string command;
    command.reserve(text.size() + 3);
    command.append("\x1b]").append(text).append(1, '\x07');
    vterm_input_write(m_vt, command.data(), command.size());
}

void TermSurface::onOutput(const char *bytes, size_t length, void *user)
{
    auto *self = static_cast<TermSurface *>(user);
    // A program that floods queries and never reads the answers gets no more of them.
    if (self->m_toChild.size() + length <= kMaxUnsentAnswers)
        self->queueToChild(bytes, length);
}

void TermApp::tick()
{
    const auto current = surfaces;
    for (TermSurface *surface : current)
        surface->tick();
}

} // namespace termlib
