/*
 * A loopback HTTP server for tests that answers each request from a handler or a list of scripted
 * answers and records every request it parses. The constructor listens on an OS-chosen port. Each
 * accepted socket keeps its own buffer until the headers and a Content-Length body are in, then
 * becomes a Request that respond() answers. The script position (m_used) and the request log are
 * shared by every connection, so answers are handed out in arrival order across sockets. A delayed
 * answer goes out through a QPointer, so a socket that is gone by then gets nothing.
 */
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>

// A scripted main node on 127.0.0.1 for the client node's tests: each
// request takes the next scripted answer (the last one repeats), or the
// answer a route handler gives; every request is recorded.
class FakeMainNode final : public QObject
{
public:
    struct Answer
    {
        Answer() = default;
        Answer(int statusCode, QByteArray answerBody, int delay = 0)
            : status(statusCode), body(std::move(answerBody)), delayMs(delay)
        {
        }
        // The connection closes without a byte of answer.
        static Answer closing()
        {
            Answer answer;
            answer.closeWithoutAnswer = true;
            return answer;
        }
        // These bytes instead of an HTTP answer.
        static Answer rawBytes(QByteArray bytes)
        {
            Answer answer;
            answer.raw = std::move(bytes);
            return answer;
        }

        int status = 200;
        QByteArray body;
        int delayMs = 0; // wait before answering (past the client's time-out)
        bool closeWithoutAnswer = false;
        QByteArray raw; // written as is instead of an HTTP answer
    };

    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query as sent
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    explicit FakeMainNode(QObject *parent = nullptr) : QObject(parent)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &FakeMainNode::accept);
        // Port 0 lets the system pick a free port; port() reports it, and gives 0 if listening
        // failed.
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    quint16 port() const { return m_server.serverPort(); }
    // Replacing the script does not reset m_used, so a new script is indexed from the count of
    // script answers already given.
    void script(QList<Answer> answers) { m_script = std::move(answers); }
    // Answers by path (without the query) before the script is used.
    std::function<std::optional<Answer>(const Request &)> handler;
    const QList<Request> &requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }
    void stop() { m_server.close(); }

    // A port that was bound and closed again: nobody listens there.
    static quint16 closedPort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        return port;
    }

    // Returns the text unchanged.
    static QByteArray json(const QByteArray &text) { return text; }

private:
    void accept()
    {
        // Drains every pending connection, since one newConnection signal can stand for several.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            // Parenting to the node means sockets are deleted with it; nothing here deletes them
            // earlier.
            socket->setParent(this);
            // One buffer per connection, shared with the lambda so it lives as long as the
            // connection's handler.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->readAll());
                // Nothing is parsed until the blank line ending the headers has arrived; partial
                // reads just accumulate.
                const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
                if (headerEnd < 0)
                    return;
                Request request;
                // Splitting on '\n' leaves a trailing '\r' on each line, which the trimmed() calls
                // below remove.
                const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
                // For "GET /?token=x HTTP/1.1" this gives method "GET" and target "/?token=x"; the
                // query stays in the target.
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                request.method = first.value(0);
                request.target = first.value(1);
                // Lines with no colon or a leading colon are skipped; a repeated header name keeps
                // its last value.
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    if (colon > 0)
                        request.headers.insert(
                            lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
                }
                // A missing or non-numeric Content-Length counts as 0, so such a request has an
                // empty body.
                const qsizetype length = request.headers.value("content-length", "0").toLongLong();
                // The 4 is the "\r\n\r\n" itself: with headerEnd 40 and length 5 the buffer must
                // hold 49 bytes before the request is taken.
                if (buffer->size() < headerEnd + 4 + length)
                    return;
                request.body = buffer->mid(headerEnd + 4, length);
                // The whole buffer is cleared, so any bytes past this body are dropped, not kept
                // for a next request.
                buffer->clear();
                m_requests.append(request);
                respond(socket, request);
            });
        }
    }

    void respond(QTcpSocket *socket, const Request &request)
    {
        // The handler is asked first; when it answers, m_used is not advanced and the script keeps
        // its place.
        std::optional<Answer> chosen = handler ? handler(request) : std::nullopt;
        if (!chosen) {
            // With a two-answer script, requests 0, 1, 2 get indexes 0, 1, 1; with an empty script
            // the index is -1 and the fallback is 404.
            const qsizetype index = std::min<qsizetype>(m_used++, m_script.size() - 1);
            chosen = index >= 0 ? m_script.value(index) : Answer {404, "Not found"};
        }
        const Answer answer = *chosen;
        // The guard makes a delayed send do nothing if the socket was destroyed in the meantime.
        QPointer<QTcpSocket> guard(socket);
        auto send = [guard, answer] {
            if (!guard)
                return;
            if (answer.closeWithoutAnswer) {
                // abort() drops the connection at once, so the client sees a close with no bytes
                // at all.
                guard->abort();
                return;
            }
            // An empty raw falls through to a normal HTTP answer, so rawBytes with no bytes
            // behaves like a 200 default.
            if (!answer.raw.isEmpty()) {
                guard->write(answer.raw);
                guard->disconnectFromHost();
                return;
            }
            // The reason phrase is "Status" whatever the code; only the number varies.
            QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Status\r\n";
            head += "Content-Type: text/plain; charset=utf-8\r\n";
            head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
            // Each answer closes the connection, so a client gets one answer per connection.
            head += "Connection: close\r\n\r\n";
            guard->write(head + answer.body);
            guard->disconnectFromHost();
        };
        // With the node as context, a pending delayed answer is dropped if the node is destroyed
        // first.
        if (answer.delayMs > 0)
            QTimer::singleShot(answer.delayMs, this, send);
        else
            send();
    }

    QTcpServer m_server;
    QList<Answer> m_script;
    // Counts every request that fell through to the script, including those past its end.
    qsizetype m_used = 0;
    QList<Request> m_requests;
};
