#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One running program per data folder, settled before the program opens
// anything in it. The claim is an exclusive flock() on "tessaron.lock" in
// the folder, held through a descriptor that stays open for the life of the
// process: the kernel lets it go when the process ends, however it ends, so
// a killed run leaves no lock behind and no process id is ever compared.
// The instance that holds the claim listens on a local socket named after the
// folder; a later start asks it through that socket to bring its window to
// the front, and ends.
class SingleInstance final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SingleInstance)

public:
    enum class Claim {
        // This process is the one instance for the folder.
        owned,
        // Another running process holds the folder.
        heldElsewhere,
        // The lock could not be taken or asked about (no data folder, a folder
        // that cannot be written): the program runs unguarded, as before.
        unchecked,
    };

    // `dataDirectory` is created (owner-only) when missing.
    explicit SingleInstance(QString dataDirectory, QObject *parent = nullptr);
    // Stops listening and lets go of the claim (unless it is kept until the
    // process ends).
    ~SingleInstance() override;

    // Takes the folder or finds it taken. Once owned, a second call returns
    // `owned` again.
    Claim claim();
    // Leaves the claim to the kernel, which lets it go only when the process
    // ends: this object's end no longer does. For the program, which still
    // waits for its last work (threads, child processes) after this object
    // has gone, and must stay the one instance until it really ends.
    void keepClaimUntilExit() { m_keepClaim = true; }
    // For a start that found the folder taken: asks the running instance to
    // bring its window to the front, and waits at most `timeoutMs` for its
    // answer. Returns whether it answered.
    bool activateRunning(int timeoutMs = 3000);

    // The socket the owning instance listens on (a path).
    QString serverName() const;

signals:
    // A later start asked for the window (delivered by the event loop).
    void activationRequested();

private:
    void listen();
    void answer();

    const QString m_dataDirectory;
    int m_lockDescriptor = -1;
    bool m_keepClaim = false;
    QLocalServer *m_server = nullptr;
};
