#include "gui/terminal/TerminalClipboardReader.h"

#include "core/common/Logging.h"

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <qguiapplication_platform.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <xcb/xcb.h>

namespace TerminalClipboardReader {

namespace {

    // How long a given-up read keeps its window for the owner's late answer.
    constexpr std::chrono::milliseconds kGivenUpWindowKept {60000};

    struct FreeReply
    {
        void operator()(void *reply) const { std::free(reply); }
    };
    using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, FreeReply>;

    // The reads on X11, over the GUI's own connection to the display: the
    // request goes out at once and its answers come back as events, which this
    // takes before Qt sees them. Each read has a window of its own where the
    // owner puts the text.
    class X11Reads final : public QObject, public QAbstractNativeEventFilter
    {
    public:
        // Nothing where the GUI does not run on X11.
        static X11Reads *instance()
        {
            static QPointer<X11Reads> reads;
            if (!reads && QGuiApplication::platformName() == QStringLiteral("xcb")) {
                auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
                if (x11 && x11->connection())
                    reads = new X11Reads(x11->connection());
            }
            return reads;
        }

        void start(QClipboard::Mode mode, Done done)
        {
            auto read = std::make_unique<Read>();
            read->window = xcb_generate_id(m_connection);
            const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, read->window, m_root, 0, 0, 1, 1, 0,
                XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
            read->selection = mode == QClipboard::Selection ? xcb_atom_t(XCB_ATOM_PRIMARY) : m_clipboard;
            read->name = mode == QClipboard::Selection ? "the selection" : "the clipboard";
            read->done = std::move(done);
            read->since.start();
            read->patience = new QTimer(this);
            read->patience->setSingleShot(true);
            read->patience->setInterval(kOwnerPatience);
            Read *raw = read.get();
            connect(read->patience, &QTimer::timeout, this, [this, raw] {
                if (raw->done) {
                    qCInfo(lcTerminal).noquote()
                        << "terminal clipboard read: the owner of" << raw->name << "did not give its text within"
                        << kOwnerPatience.count() << "ms; the read gets nothing";
                    giveUp(*raw);
                } else {
                    end(raw); // a given-up read whose owner never answered
                }
            });
            m_reads.push_back(std::move(read));
            ask(*raw, m_utf8);
            raw->patience->start();
        }

        // Reads still waiting to give their text (not the given-up ones).
        int pending() const
        {
            return int(
                std::count_if(m_reads.begin(), m_reads.end(), [](const auto &read) { return bool(read->done); }));
        }

        bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
        {
            if (m_reads.empty() || eventType != "xcb_generic_event_t")
                return false;
            auto *event = static_cast<xcb_generic_event_t *>(message);
            switch (event->response_type & 0x7f) {
            case XCB_SELECTION_NOTIFY: {
                const auto *notify = reinterpret_cast<const xcb_selection_notify_event_t *>(event);
                Read *read = find(notify->requestor);
                if (!read || notify->target != read->target)
                    return false;
                selectionNotified(*read, *notify);
                return true;
            }
            case XCB_PROPERTY_NOTIFY: {
                // Only the pieces of a long text: the other changes of the window
                // (the property taken away) are for Qt, when Qt itself sends it.
                const auto *change = reinterpret_cast<const xcb_property_notify_event_t *>(event);
                Read *read = find(change->window);
                if (!read || !read->incremental || change->atom != m_property
                    || change->state != XCB_PROPERTY_NEW_VALUE)
                    return false;
                nextPiece(*read);
                return true;
            }
            default:
                return false;
            }
        }

    private:
        struct Read
        {
            xcb_window_t window = 0;
            xcb_atom_t selection = 0;
            xcb_atom_t target = 0; // the form asked for
            bool incremental = false; // the owner sends the text in pieces
            xcb_atom_t type = 0;
            QByteArray bytes;
            QElapsedTimer since;
            QTimer *patience = nullptr;
            Done done; // empty once the read has given its answer

            const char *name = "";
        };

        explicit X11Reads(xcb_connection_t *connection) : QObject(qApp), m_connection(connection)
        {
            m_root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
            const char *const names[] = {"CLIPBOARD", "UTF8_STRING", "INCR", "TESSARON_PASTE"};
            xcb_intern_atom_cookie_t cookies[4];
            for (int i = 0; i < 4; ++i)
                cookies[i] = xcb_intern_atom(connection, 0, uint16_t(strlen(names[i])), names[i]);
            xcb_atom_t atoms[4] = {};
            for (int i = 0; i < 4; ++i) {
                if (xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookies[i], nullptr)) {
                    atoms[i] = reply->atom;
                    std::free(reply);
                }
            }
            m_clipboard = atoms[0];
            m_utf8 = atoms[1];
            m_incr = atoms[2];
            m_property = atoms[3];
            qApp->installNativeEventFilter(this);
        }

        // Asks the selection's owner for its text in `target`'s form. The
        // owner's time runs from the first question, whatever it answers.
        void ask(Read &read, xcb_atom_t target)
        {
            read.target = target;
            xcb_convert_selection(m_connection, read.window, read.selection, target, m_property, XCB_CURRENT_TIME);
            xcb_flush(m_connection);
        }

        void selectionNotified(Read &read, const xcb_selection_notify_event_t &notify)
        {
            if (!read.done) {
                drainLateAnswer(read, notify);
                return;
            }
            if (notify.property == XCB_NONE) {
                // No owner, or not in this form: text of the older kind (Latin-1) is
                // still text.
                if (read.target == m_utf8)
                    ask(read, XCB_ATOM_STRING);
                else
                    finish(&read, std::nullopt);
                return;
            }
            const PropertyReply value = takeProperty(read);
            if (!value) {
                finish(&read, std::nullopt);
                return;
            }
            if (value->type == m_incr) {
                // A long text: the owner sends it in pieces, each once the last is taken.
                read.incremental = true;
                read.patience->start();
                return;
            }
            read.type = value->type;
            read.bytes = bytesOf(*value);
            finish(&read, decoded(read));
        }

        void nextPiece(Read &read)
        {
            const PropertyReply value = takeProperty(read);
            if (!value) {
                finish(&read, std::nullopt);
                return;
            }
            if (xcb_get_property_value_length(value.get()) == 0) {
                finish(&read, decoded(read)); // the empty piece ends it
                return;
            }
            if (!read.done)
                return; // a given-up read only takes the pieces away

            read.type = value->type;
            read.bytes += bytesOf(*value);
            if (read.since.elapsed() > kTransferLimit.count()) {
                qCInfo(lcTerminal).noquote()
                    << "terminal clipboard read: the owner of" << read.name << "sent its text for longer than"
                    << kTransferLimit.count() << "ms; the read gets nothing";
                giveUp(read);
                return;
            }
            read.patience->start();
        }

        // Takes the text off the window: the property goes, which tells an owner
        // sending pieces to send the next. The display server answers at once.
        PropertyReply takeProperty(const Read &read)
        {
            return PropertyReply(xcb_get_property_reply(m_connection,
                xcb_get_property(m_connection, 1, read.window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1fffffff),
                nullptr));
        }

        static QByteArray bytesOf(const xcb_get_property_reply_t &value)
        {
            auto *reply = const_cast<xcb_get_property_reply_t *>(&value);
            return QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                qsizetype(xcb_get_property_value_length(reply)));
        }

        QByteArray decoded(const Read &read) const
        {
            if (read.type == XCB_ATOM_STRING)
                return QString::fromLatin1(read.bytes).toUtf8();
            return QString::fromUtf8(read.bytes).toUtf8();
        }

        Read *find(xcb_window_t window)
        {
            for (const auto &read : m_reads) {
                if (read->window == window)
                    return read.get();
            }
            return nullptr;
        }

        // The read gives nothing, but its window stays for the owner's late
        // answer: an owner that goes on again (a stopped program continued)
        // answers the question it was asked, and one that finds the window
        // gone may take that as a fault and end, and its text, which the user
        // selected, with it. The answer is taken away unread, a long one piece
        // by piece to its end; the window goes with it, or after a minute.
        void giveUp(Read &read)
        {
            Done done = std::move(read.done);
            read.done = nullptr;
            read.patience->start(kGivenUpWindowKept);
            done(std::nullopt);
        }

        void drainLateAnswer(Read &read, const xcb_selection_notify_event_t &notify)
        {
            if (notify.property == XCB_NONE) {
                end(&read);
                return;
            }
            const PropertyReply value = takeProperty(read);
            if (value && value->type == m_incr)
                read.incremental = true; // its pieces follow; the empty one ends it
            else
                end(&read);
        }

        // The read's answer, given once; a read that had given up already ends.
        void finish(Read *read, std::optional<QByteArray> text)
        {
            Done done = std::move(read->done);
            read->done = nullptr;
            end(read);
            if (done)
                done(text);
        }

        void end(Read *read)
        {
            for (auto it = m_reads.begin(); it != m_reads.end(); ++it) {
                if (it->get() != read)
                    continue;
                const std::unique_ptr<Read> ended = std::move(*it);
                m_reads.erase(it);
                xcb_destroy_window(m_connection, ended->window);
                xcb_flush(m_connection);
                ended->patience->stop();
                ended->patience->deleteLater();
                return;
            }
        }

        xcb_connection_t *m_connection;
        xcb_window_t m_root = 0;
        xcb_atom_t m_clipboard = 0, m_utf8 = 0, m_incr = 0, m_property = 0;
        std::list<std::unique_ptr<Read>> m_reads;
    };

} // namespace

void read(QClipboard::Mode mode, Done done)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (mode == QClipboard::Selection && !clipboard->supportsSelection()) {
        done(std::nullopt);
        return;
    }
    if (X11Reads *reads = X11Reads::instance()) {
        reads->start(mode, std::move(done));
        return;
    }
    const QString text = clipboard->text(mode);
    done(text.isEmpty() ? std::nullopt : std::optional<QByteArray>(text.toUtf8()));
}

int pendingReads()
{
    X11Reads *reads = X11Reads::instance();
    return reads ? reads->pending() : 0;
}

} // namespace TerminalClipboardReader
