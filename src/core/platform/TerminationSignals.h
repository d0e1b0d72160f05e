#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the thread that made
// the object, so the application can end the way closing its window does
// instead of dying at once. The handler only writes the signal's number into
// a pipe of its own; the event loop reads it. One instance per process.
class TerminationSignals final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TerminationSignals)

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    // Gives the three signals their default action back.
    ~TerminationSignals() override;

    // Whether the handlers are in place (false when the pipe could not be made).
    bool isInstalled() const { return m_notifier != nullptr; }

signals:
    // One of the three arrived; `signal` is its number. A signal that arrives
    // while an earlier one is being handled is reported as well.
    void received(int signal);

private:
    void readPending();

    QSocketNotifier *m_notifier = nullptr;
};
