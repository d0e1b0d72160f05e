/*
 * Hosts terminal sessions of a bridge library inside Qt widgets and keeps one view per session key
 * alive across panels. A view creates its session only once it is visible, turning its
 * configuration into bridge options and a table of host callbacks whose context is the HostGlue
 * record; the bridge calls back for output, finished commands, clipboard writes and reads, and
 * session end. Key, wheel, focus and resize events are turned into bridge calls, and resizes are
 * debounced by a single-shot timer so that only a settled size is sent. Two file-level globals are
 * shared by every view: the preferred paste target and the flag that lets only one clipboard-read
 * question be open at a time. The cache hands out existing views, detaching them from a previous
 * parent, and deletes every view still alive in a post routine at application shutdown.
 */
#include "gui/terminal/GhosttyEmbeddedTerminalView.h"

#include "core/common/Logging.h"
#include "core/common/Text.h"
#include "core/terminal/TerminalKeys.h"
#include "core/terminal/tessaron_ghostty_bridge.h"
#include "gui/common/KeyTable.h"
#include "gui/terminal/TerminalClipboardReader.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Set by focus, key presses, copy and paste; being a QPointer, it reads null once that view is
// deleted.
QPointer<GhosttyEmbeddedTerminalView> g_preferredPasteTarget;
// A program's clipboard read is put to the user one at a time: reads that
// come while the question is open are refused without asking again.
bool g_clipboardQuestionOpen = false;

QString bufferText(const char *buffer, size_t size)
{
    // The buffer is filled by C code: strnlen stops at the first NUL or at the buffer's end, so an
    // unterminated buffer still yields at most `size` bytes.
    const size_t length = strnlen(buffer, size);
    return QString::fromUtf8(buffer, qsizetype(length)).trimmed();
}

} // namespace

// The host record handed to the bridge points here; the view outlives it.
struct GhosttyEmbeddedTerminalView::HostGlue
{
    // Back pointer each host callback uses to reach the view from the opaque context.
    GhosttyEmbeddedTerminalView *view;
};

// Configuration values are normalized before they are stored, so a later updateConfiguration with
// equivalent text compares equal and keeps the session.
GhosttyEmbeddedTerminalView::GhosttyEmbeddedTerminalView(
    const GhosttyEmbeddedTerminalConfiguration &configuration, QWidget *parent)
    : QWidget(parent),
      m_workingDirectory(normalizedWorkingDirectory(configuration.workingDirectory)),
      m_command(normalizedCommand(configuration.command)),
      m_libraryPathOverride(normalizedCommand(configuration.libraryPathOverride)),
      m_injectedText(normalizedCommand(configuration.injectedText)),
      m_injectedTextToken(configuration.injectedTextToken),
      m_injectedTextShouldSubmit(configuration.injectedTextShouldSubmit),
      m_glue(new HostGlue {this})
{
    setObjectName(QStringLiteral("terminalSurfaceView"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setAutoFillBackground(false);
    KeyTable::markAsTerminalView(*this);
    // Only the callbacks are taken here; the session itself waits for the first show.
    setCallbacks(configuration);
    // The timer is a child of the view, so it goes with it; each resize restarts it, so
    // syncSurfaceSize runs only after kSizeSettleMs without a new size.
    m_sizeSettle = new QTimer(this);
    m_sizeSettle->setSingleShot(true);
    m_sizeSettle->setInterval(kSizeSettleMs);
    connect(m_sizeSettle, &QTimer::timeout, this, &GhosttyEmbeddedTerminalView::syncSurfaceSize);
}

GhosttyEmbeddedTerminalView::~GhosttyEmbeddedTerminalView()
{
    // The session goes before the glue, because the host record handed to the bridge carries the
    // glue as its context.
    destroySession();
    delete m_glue;
}

namespace {

// A callback may lead to new callbacks being set while it runs (the page
// configures its panes again when the state the callback changed is
// announced): it runs from a copy, so its captures live until it returns.
template<typename Callback, typename... Args> void callFromCopy(const Callback &callback, Args &&...args)
{
    // Copying first keeps the callable and its captures alive even if setCallbacks replaces the
    // member while it runs; an empty function is skipped.
    if (const Callback running = callback)
        running(std::forward<Args>(args)...);
}

} // namespace

void GhosttyEmbeddedTerminalView::setCallbacks(const GhosttyEmbeddedTerminalConfiguration &configuration)
{
    m_callbacks.onFailure = configuration.onFailure;
    m_callbacks.onOutputActivity = configuration.onOutputActivity;
    m_callbacks.onUserInputActivity = configuration.onUserInputActivity;
    m_callbacks.onCommandSubmitted = configuration.onCommandSubmitted;
    m_callbacks.onCommandFinished = configuration.onCommandFinished;
}

QString GhosttyEmbeddedTerminalView::normalizedWorkingDirectory(const QString &text)
{
    // Empty or whitespace-only input is returned as given, not trimmed.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return text;
    if (trimmed.contains(QStringLiteral("://")) && QUrl(trimmed, QUrl::StrictMode).isValid())
        return trimmed;
    // cleanPath resolves "." and ".." and merges slashes: "/tmp/../var/" becomes "/var"; a result
    // shorter than two characters, such as "/" or ".", is returned at once.
    QString path = QDir::cleanPath(trimmed);
    if (path.size() < 2)
        return path;
    static const QRegularExpression onlySlashes(QStringLiteral("^/+$"));
    if (onlySlashes.match(path).hasMatch())
        return QStringLiteral("/");
    // The lookbehind keeps a leading slash; only trailing slashes after some other character are
    // removed.
    static const QRegularExpression trailing(QStringLiteral("(?<!^)/+$"));
    return path.remove(trailing);
}

std::optional<QString> GhosttyEmbeddedTerminalView::normalizedCommand(const std::optional<QString> &text)
{
    return Text::trimmedOrNothing(text);
}

std::optional<GhosttyEmbeddedTerminalView::CommandShortcut> GhosttyEmbeddedTerminalView::commandShortcut(
    int qtKey, Qt::KeyboardModifiers modifiers)
{
    // Control, Alt and Meta are compared exactly: Ctrl+Shift+C matches, Ctrl+Alt+Shift+C does not,
    // since held then includes Alt.
    const Qt::KeyboardModifiers held = modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (held != Qt::ControlModifier || !(modifiers & Qt::ShiftModifier))
        return std::nullopt;
    if (qtKey == Qt::Key_C)
        return CommandShortcut::copy;
    if (qtKey == Qt::Key_V)
        return CommandShortcut::paste;
    return std::nullopt;
}

std::optional<QString> GhosttyEmbeddedTerminalView::inputText(
    const QString &text, int qtKey, Qt::KeyboardModifiers modifiers)
{
    if (!text.isEmpty()) {
        // Keys without a character of their own (arrows and the like) may
        // still report one from a private-use area: they send no text.
        bool allPrivate = true;
        for (const char32_t c : text.toUcs4()) {
            const bool isPrivate
                = (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
            allPrivate = allPrivate && isPrivate;
        }
        if (allPrivate)
            return std::nullopt;
        return text;
    }
    // A letter maps to its offset from A plus one: Ctrl+C gives 2 + 1, so U+0003, and Ctrl+A gives
    // U+0001.
    if ((modifiers & Qt::ControlModifier) && qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return QString(QChar(char16_t(qtKey - Qt::Key_A + 1)));
    return std::nullopt;
}

void GhosttyEmbeddedTerminalView::updateConfiguration(const QString &workingDirectory,
    const std::optional<QString> &command, const std::optional<QString> &libraryPathOverride)
{
    const QString directory = normalizedWorkingDirectory(workingDirectory);
    const auto normalizedCmd = normalizedCommand(command);
    const auto library = normalizedCommand(libraryPathOverride);
    // The comparison is on normalized values, so " /tmp/ " after "/tmp" changes nothing and the
    // running shell survives.
    if (directory == m_workingDirectory && normalizedCmd == m_command && library == m_libraryPathOverride)
        return;
    m_workingDirectory = directory;
    m_command = normalizedCmd;
    m_libraryPathOverride = library;
    // Resetting the flag after the old session goes lets a failure of the new configuration be
    // reported again; while hidden, createSessionIfNeeded does nothing and the next show starts
    // the session.
    destroySession();
    m_didReportFailure = false;
    createSessionIfNeeded();
}

void GhosttyEmbeddedTerminalView::updateInjectedText(
    const std::optional<QString> &text, std::optional<quint64> token, bool shouldSubmit)
{
    m_injectedText = normalizedCommand(text);
    m_injectedTextToken = token;
    m_injectedTextShouldSubmit = shouldSubmit;
    flushPendingInjectedTextIfNeeded();
}

void GhosttyEmbeddedTerminalView::flushPendingInjectedTextIfNeeded()
{
    // A token is typed once: no token, or the last applied token again, does nothing.
    if (!m_injectedTextToken || m_injectedTextToken == m_lastAppliedInjectedTextToken)
        return;
    // An absent or empty text still uses up its token, so no later session types it.
    if (!m_injectedText || m_injectedText->isEmpty()) {
        m_lastAppliedInjectedTextToken = m_injectedTextToken;
        return;
    }
    // Without a session the token stays pending; createSessionIfNeeded flushes it once a session
    // starts.
    if (!m_session)
        return;
    focusIfNeeded();
    sendText(*m_injectedText);
    // The session is checked again after focusIfNeeded and sendText; the carriage return follows
    // the text only when submission was asked.
    if (m_injectedTextShouldSubmit && m_session) {
        focusIfNeeded();
        tessaron_ghostty_session_send_text(m_session, "\r");
    }
    m_lastAppliedInjectedTextToken = m_injectedTextToken;
    notifyUserInput();
}

void GhosttyEmbeddedTerminalView::requestAutoFocus()
{
    // Deferred to the event loop, so focus is set after the show that asked for it has finished.
    if (!window() || !isVisible())
        return;
    QTimer::singleShot(0, this, [this] { focusIfNeeded(); });
}

void GhosttyEmbeddedTerminalView::focusIfNeeded()
{
    if (isVisible() && !hasFocus())
        setFocus(Qt::OtherFocusReason);
    // Focusing also makes this view the paste target, even when it already had focus.
    g_preferredPasteTarget = this;
    if (m_session)
        tessaron_ghostty_session_set_focus(m_session, true);
}

void GhosttyEmbeddedTerminalView::createSessionIfNeeded()
{
    // A session needs a visible widget; showEvent calls this again later.
    if (m_session || !isVisible())
        return;
    const double scale = devicePixelRatioF();
    // These byte arrays live until the function returns, so the pointers placed in options stay
    // valid through the create call.
    const QByteArray directory = m_workingDirectory.toUtf8();
    const QByteArray command = m_command ? m_command->toUtf8() : QByteArray();
    const QByteArray library = m_libraryPathOverride ? m_libraryPathOverride->toUtf8() : QByteArray();
    tessaron_ghostty_session_options options {};
    options.working_directory = directory.constData();
    options.command = m_command ? command.constData() : nullptr;
    // A non-positive device pixel ratio falls back to 2.0.
    options.scale_factor = scale > 0 ? scale : 2.0;

    tessaron_ghostty_host host {};
    host.view = this;
    host.context = m_glue;
    // Each callback is a captureless lambda turned into a function pointer; its context gives back
    // the glue and through it the view.
    host.did_receive_output_activity
        = [](void *context) { static_cast<HostGlue *>(context)->view->didReceiveOutputActivity(); };
    host.did_finish_command = [](void *context, bool hasCode, int64_t code) {
        static_cast<HostGlue *>(context)->view->didFinishCommand(hasCode ? std::optional<qint64>(code) : std::nullopt);
    };
    host.write_clipboard_text = [](void *, const char *utf8) {
        QGuiApplication::clipboard()->setText(QString::fromUtf8(utf8), QClipboard::Clipboard);
    };
    host.write_selection_text = [](void *, const char *utf8) {
        // Where the platform has no selection (X11's PRIMARY), nothing: the
        // standard clipboard stays the user's.
        if (QGuiApplication::clipboard()->supportsSelection())
            QGuiApplication::clipboard()->setText(QString::fromUtf8(utf8), QClipboard::Selection);
    };
    // answer gets the request back once the reader delivers, with null when there is no text.
    host.request_clipboard_text = [](void *, bool selection, void (*answer)(void *, const char *), void *request) {
        // The standard clipboard, or the X11 selection for the user's own
        // paste of it (nothing where there is none). Its owner may be slow to
        // answer or not answer at all: the window goes on meanwhile.
        TerminalClipboardReader::read(selection ? QClipboard::Selection : QClipboard::Clipboard,
            [answer, request](
                const std::optional<QByteArray> &text) { answer(request, text ? text->constData() : nullptr); });
    };
    // The bridge gets the decision as the return value; askToAllowClipboardRead runs a modal loop
    // meanwhile.
    host.allow_program_clipboard_read
        = [](void *context) -> bool { return static_cast<HostGlue *>(context)->view->askToAllowClipboardRead(); };
    host.did_end_session = [](void *context, int64_t exitCode) {
        qCInfo(lcTerminal).noquote() << "terminal session" << static_cast<HostGlue *>(context)->view->objectName()
                                     << "ended with exit status" << exitCode;
    };

    // Zeroed so a failure that writes no message reads as an empty string, which reportFailure
    // replaces by its default text.
    char error[512];
    memset(error, 0, sizeof error);
    m_session = tessaron_ghostty_session_create(
        &host, &options, m_libraryPathOverride ? library.constData() : nullptr, error, sizeof error);
    if (!m_session) {
        const QString message = bufferText(error, sizeof error);
        qCWarning(lcTerminal).noquote() << "terminal session" << objectName() << "could not start:" << message;
        reportFailure(message);
        return;
    }
    qCInfo(lcTerminal).noquote() << "terminal session" << objectName() << "started in" << m_workingDirectory;
    tessaron_ghostty_session_set_content_scale(m_session, devicePixelRatioF());
    // Clearing the last sent size makes the first sync send even when the size equals the previous
    // session's.
    m_sentSurfaceSize = QSize();
    scheduleSurfaceSize();
    tessaron_ghostty_session_set_focus(m_session, hasFocus());
    // Text injected while there was no session is typed now.
    flushPendingInjectedTextIfNeeded();
}

void GhosttyEmbeddedTerminalView::destroySession()
{
    if (!m_session)
        return;
    // A second call with no session does nothing.
    tessaron_ghostty_session_destroy(m_session);
    m_session = nullptr;
}

void GhosttyEmbeddedTerminalView::scheduleSurfaceSize()
{
    // A layout moves a view through sizes it never shows (a new pane before
    // it is placed, a panel on its way to its height); the grid would keep
    // only what fits the smallest of them.
    if (m_session && isVisible())
        m_sizeSettle->start();
}

void GhosttyEmbeddedTerminalView::syncSurfaceSize()
{
    if (!m_session || !isVisible())
        return;
    const qreal ratio = devicePixelRatioF();
    // Widget size in device pixels, floored and at least 1: 801 logical pixels at ratio 1.5 give
    // floor(1201.5) = 1201; a zero width gives 1.
    const qint64 pixelWidth = std::max<qint64>(1, qint64(std::floor(width() * ratio)));
    const qint64 pixelHeight = std::max<qint64>(1, qint64(std::floor(height() * ratio)));
    const QSize size {int(pixelWidth), int(pixelHeight)};
    // The same size as last sent makes no bridge call and emits no surfaceSized.
    if (size == m_sentSurfaceSize)
        return;
    m_sentSurfaceSize = size;
    qCDebug(lcTerminal).noquote() << "terminal session" << objectName() << "sized" << size.width() << "x"
                                  << size.height() << "pixels";
    tessaron_ghostty_session_set_size(m_session, uint32_t(pixelWidth), uint32_t(pixelHeight));
    emit surfaceSized(size);
}

bool GhosttyEmbeddedTerminalView::askToAllowClipboardRead()
{
    // The flag is shared by all views, so a second program read while a question is open anywhere
    // is refused at once.
    if (g_clipboardQuestionOpen) {
        qCInfo(lcTerminal).noquote() << "terminal session" << objectName()
                                     << "clipboard read refused: another read is being asked about";
        return false;
    }
    g_clipboardQuestionOpen = true;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Clipboard"),
        QStringLiteral("A program in the terminal wants to read the clipboard."), QMessageBox::NoButton, window());
    box.setObjectName(QStringLiteral("terminalClipboardQuestion"));
    QPushButton *allow = box.addButton(QStringLiteral("Allow"), QMessageBox::AcceptRole);
    QPushButton *deny = box.addButton(QStringLiteral("Deny"), QMessageBox::RejectRole);
    box.setDefaultButton(deny);
    box.setEscapeButton(deny);
    const QPointer<GhosttyEmbeddedTerminalView> self(this);
    // exec runs a nested event loop, during which this view may be deleted; the QPointer tells.
    box.exec();
    // Cleared before the self check, so the next read can ask even if this view has gone.
    g_clipboardQuestionOpen = false;
    // Escape and closing the box do not click Allow, so both count as a refusal.
    const bool allowed = box.clickedButton() == static_cast<QAbstractButton *>(allow);
    if (!self)
        return false; // the terminal went while the user was asked
    if (!allowed)
        qCInfo(lcTerminal).noquote() << "terminal session" << objectName() << "clipboard read refused by the user";
    return allowed;
}

void GhosttyEmbeddedTerminalView::reportFailure(const QString &message)
{
    // Only the first failure after construction or after a changed configuration reaches
    // onFailure.
    if (m_didReportFailure)
        return;
    m_didReportFailure = true;
    const QString text = message.trimmed().isEmpty() ? QStringLiteral("Failed to initialize embedded Ghostty terminal.")
                                                     : message.trimmed();
    // The callback is copied and called on the next loop turn; the singleShot is tied to this
    // view, so nothing runs if the view is deleted first.
    const auto onFailure = m_callbacks.onFailure;
    QTimer::singleShot(0, this, [onFailure, text] {
        if (onFailure)
            onFailure(text);
    });
}

void GhosttyEmbeddedTerminalView::notifyUserInput()
{
    callFromCopy(m_callbacks.onUserInputActivity);
}

void GhosttyEmbeddedTerminalView::didReceiveOutputActivity()
{
    callFromCopy(m_callbacks.onOutputActivity);
}

void GhosttyEmbeddedTerminalView::didFinishCommand(std::optional<qint64> exitCode)
{
    callFromCopy(m_callbacks.onCommandFinished, exitCode);
}

QString GhosttyEmbeddedTerminalView::visibleText() const
{
    if (!m_session)
        return {};
    // The returned copy is converted and then released with free; a null result gives an empty
    // string.
    char *text = tessaron_ghostty_session_copy_visible_text(m_session);
    const QString result = text ? QString::fromUtf8(text) : QString();
    free(text);
    return result;
}

GhosttyEmbeddedTerminalView *GhosttyEmbeddedTerminalView::preferredPasteTarget(
    const GhosttyEmbeddedTerminalView *asking)
{
    GhosttyEmbeddedTerminalView *target = g_preferredPasteTarget.data();
    // Only a view that is visible, has a parent and sits in the asking view's window qualifies; a
    // cached view detached from its panel has no parent and is left out.
    if (!target || !target->isVisible() || !target->parentWidget() || target->window() != asking->window())
        return nullptr;
    return target;
}

void GhosttyEmbeddedTerminalView::sendText(const QString &text)
{
    if (!m_session)
        return;
    tessaron_ghostty_session_send_text(m_session, text.toUtf8().constData());
}

bool GhosttyEmbeddedTerminalView::sendKey(const QKeyEvent &event)
{
    if (!m_session)
        return false;
    const auto code = TerminalKeys::keyCode(event.key(), event.modifiers());
    const auto text = inputText(event.text(), event.key(), event.modifiers());
    // Neither a key code nor text: false, so keyPressEvent hands the event to QWidget.
    if (!code && !text)
        return false;
    const QByteArray bytes = text ? text->toUtf8() : QByteArray();
    // Modifier bits and the unshifted code point come from TerminalKeys; the auto-repeat flag is
    // passed through.
    return tessaron_ghostty_session_send_key(m_session, code.value_or(0xFFFF), text ? bytes.constData() : nullptr,
        TerminalKeys::modifierBits(event.modifiers()), event.isAutoRepeat(),
        TerminalKeys::unshiftedCodepoint(event.key()), false);
}

bool GhosttyEmbeddedTerminalView::sendSyntheticKey(CommandShortcut shortcut)
{
    if (!m_session)
        return false;
    const bool copy = shortcut == CommandShortcut::copy;
    constexpr int32_t command = 0x08;
    return tessaron_ghostty_session_send_key(
        m_session, copy ? 8 : 9, copy ? "c" : "v", command, false, copy ? 0x63 : 0x76, false);
}

bool GhosttyEmbeddedTerminalView::pasteSystemClipboardText()
{
    if (!m_session)
        return false;
    // Typed when the clipboard's owner answers, as the library's own paste is.
    TerminalClipboardReader::read(QClipboard::Clipboard,
        [self = QPointer<GhosttyEmbeddedTerminalView>(this)](const std::optional<QByteArray> &text) {
            // true from pasteSystemClipboardText means the read was requested, not that text came;
            // a missing or empty answer types nothing, and a view deleted before the answer is
            // skipped.
            if (self && text && !text->isEmpty())
                self->sendText(QString::fromUtf8(*text));
        });
    return true;
}

void GhosttyEmbeddedTerminalView::copy()
{
    g_preferredPasteTarget = this;
    focusIfNeeded();
    sendSyntheticKey(CommandShortcut::copy);
}

void GhosttyEmbeddedTerminalView::paste()
{
    notifyUserInput();
    GhosttyEmbeddedTerminalView *target = preferredPasteTarget(this);
    // A paste asked of one view goes to another terminal of the same window when that one last had
    // focus or input: it is focused, tried with the synthetic paste key, and falls back to reading
    // the clipboard directly.
    if (target && target != this) {
        target->focusIfNeeded();
        if (target->sendSyntheticKey(CommandShortcut::paste))
            return;
        target->pasteSystemClipboardText();
        return;
    }
    g_preferredPasteTarget = this;
    focusIfNeeded();
    // Same order for this view: the session's own paste first, the system clipboard only if the
    // key is not taken.
    if (sendSyntheticKey(CommandShortcut::paste))
        return;
    pasteSystemClipboardText();
}

bool GhosttyEmbeddedTerminalView::event(QEvent *event)
{
    // Every key the terminal can send reaches it before a window shortcut,
    // except the terminal shortcuts the window keeps.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Accepting the override makes Qt deliver the key here as a KeyPress instead of firing a
        // window shortcut; chords KeyTable lists fall through to normal handling.
        if (!KeyTable::isTerminalShortcut(KeyTable::KeyChord::from(*key))) {
            event->accept();
            return true;
        }
    }
    // Tab and Backtab belong to the shell, not to focus movement.
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            // Handled before QWidget::event, which would otherwise use them to move focus.
            keyPressEvent(key);
            return true;
        }
    }
    return QWidget::event(event);
}

void GhosttyEmbeddedTerminalView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The first show creates the session; later shows only resend size and focus.
    createSessionIfNeeded();
    scheduleSurfaceSize();
    if (m_session)
        tessaron_ghostty_session_set_focus(m_session, hasFocus());
    requestAutoFocus();
}

void GhosttyEmbeddedTerminalView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    scheduleSurfaceSize();
}

void GhosttyEmbeddedTerminalView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // Gaining focus makes this view the paste target even without a session; the session is told
    // only when it exists.
    g_preferredPasteTarget = this;
    if (m_session)
        tessaron_ghostty_session_set_focus(m_session, true);
}

void GhosttyEmbeddedTerminalView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    if (m_session)
        tessaron_ghostty_session_set_focus(m_session, false);
}

void GhosttyEmbeddedTerminalView::keyPressEvent(QKeyEvent *event)
{
    notifyUserInput();
    g_preferredPasteTarget = this;
    // Ctrl+Shift+C and Ctrl+Shift+V never reach the session as plain keys; they go through copy
    // and paste.
    if (const auto shortcut = commandShortcut(event->key(), event->modifiers())) {
        if (*shortcut == CommandShortcut::copy) {
            copy();
            return;
        }
        paste();
        return;
    }
    if (sendKey(*event)) {
        // Shift is allowed: Shift+Return counts as a submission, Ctrl+Return does not, and
        // auto-repeats never do.
        const bool submit = !event->isAutoRepeat() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        if (submit)
            callFromCopy(m_callbacks.onCommandSubmitted);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void GhosttyEmbeddedTerminalView::mousePressEvent(QMouseEvent *event)
{
    notifyUserInput();
    // A click counts as user input and takes focus before QWidget sees it.
    focusIfNeeded();
    QWidget::mousePressEvent(event);
}

void GhosttyEmbeddedTerminalView::wheelEvent(QWheelEvent *event)
{
    if (!m_session) {
        QWidget::wheelEvent(event);
        return;
    }
    notifyUserInput();
    focusIfNeeded();
    // A non-null pixel delta marks a precise device and is doubled; wheel angle deltas are divided
    // by 120, the eighths of a degree in one standard notch, so one notch gives 1.
    const bool precise = !event->pixelDelta().isNull();
    double dx = 0;
    double dy = 0;
    if (precise) {
        dx = event->pixelDelta().x() * 2.0;
        dy = event->pixelDelta().y() * 2.0;
    } else {
        dx = event->angleDelta().x() / 120.0;
        dy = event->angleDelta().y() / 120.0;
    }
    int momentum = 0;
    switch (event->phase()) {
    case Qt::ScrollBegin:
        momentum = 1;
        break;
    case Qt::ScrollUpdate:
        momentum = 3;
        break;
    case Qt::ScrollEnd:
        momentum = 4;
        break;
    case Qt::ScrollMomentum:
        momentum = 3;
        break;
    default:
        break;
    }
    // Bit 0 carries the precise flag and the phase code sits above it: a precise ScrollUpdate
    // gives 1 | (3 << 1) = 7.
    tessaron_ghostty_session_send_mouse_scroll(m_session, dx, dy, (precise ? 1 : 0) | (momentum << 1));
    event->accept();
}

GhosttyEmbeddedTerminalViewCache &GhosttyEmbeddedTerminalViewCache::shared()
{
    // One cache per process, created on first call.
    static GhosttyEmbeddedTerminalViewCache cache;
    return cache;
}

GhosttyEmbeddedTerminalView *GhosttyEmbeddedTerminalViewCache::existing(const QString &sessionKey) const
{
    // Null both for an unknown key and for a view already deleted, since the storage holds
    // QPointers.
    return m_storage.value(sessionKey).data();
}

GhosttyEmbeddedTerminalView *GhosttyEmbeddedTerminalViewCache::view(
    const GhosttyEmbeddedTerminalConfiguration &configuration)
{
    GhosttyEmbeddedTerminalView *view = m_storage.value(configuration.sessionKey).data();
    // A missing or deleted view is made anew and named after its session key.
    if (!view) {
        view = new GhosttyEmbeddedTerminalView(configuration);
        view->setObjectName(QStringLiteral("ghostty-") + configuration.sessionKey);
        m_storage.insert(configuration.sessionKey, view);
        // The sessions end with the program: before the application goes.
        static const bool cleanup = [] {
            // The static initializer registers this routine once, on the first view made; it
            // deletes every view still alive when the application object goes.
            qAddPostRoutine([] {
                for (const auto &stored : std::as_const(shared().m_storage))
                    delete stored.data();
                shared().m_storage.clear();
            });
            return true;
        }();
        Q_UNUSED(cleanup)
    } else if (view->parentWidget()) {
        // Shown elsewhere until now: it moves to its new place.
        view->hide();
        // The view is hidden and left without a parent for the caller to place; its session keeps
        // running.
        view->setParent(nullptr);
    }
    // Configuration first, so a replaced session exists before the injected text is flushed into
    // it; callbacks last, replacing those of the previous owner.
    view->updateConfiguration(configuration.workingDirectory, configuration.command, configuration.libraryPathOverride);
    view->updateInjectedText(
        configuration.injectedText, configuration.injectedTextToken, configuration.injectedTextShouldSubmit);
    view->setCallbacks(configuration);
    return view;
}
