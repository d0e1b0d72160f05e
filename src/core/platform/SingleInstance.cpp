#include "core/platform/SingleInstance.h"

#include "core/common/Logging.h"
#include "core/common/OwnerOnly.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const char kLockFileName[] = "tessaron.lock";
const char kSocketFileName[] = "tessaron.socket";
const QByteArray kActivate = QByteArrayLiteral("activate\n");
const QByteArray kActivated = QByteArrayLiteral("activated\n");
// The longest socket path the system takes, less its terminating zero.
constexpr qsizetype kSocketPathLimit = 107;

} // namespace

SingleInstance::SingleInstance(QString dataDirectory, QObject *parent)
    : QObject(parent), m_dataDirectory(std::move(dataDirectory))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close(); // removes the socket file
    // A claim kept until the exit stays with its open descriptor
    // (close-on-exec, so no child inherits it).
    if (m_lockDescriptor >= 0 && !m_keepClaim)
        ::close(m_lockDescriptor);
}

QString SingleInstance::serverName() const
{
    // In the folder itself when the path fits; otherwise a name of the
    // user's own in the temporary folder, made from the folder's path.
    const QString inFolder = QDir(m_dataDirectory).filePath(QLatin1String(kSocketFileName));
    if (QFile::encodeName(inFolder).size() <= kSocketPathLimit)
        return inFolder;
    const QByteArray digest
        = QCryptographicHash::hash(QFile::encodeName(QDir(m_dataDirectory).absolutePath()), QCryptographicHash::Sha256)
              .toHex()
              .left(24);
    return QDir::temp().filePath(
        QStringLiteral("tessaron-%1-%2.socket").arg(QString::number(::getuid()), QString::fromLatin1(digest)));
}

SingleInstance::Claim SingleInstance::claim()
{
    if (m_lockDescriptor >= 0)
        return Claim::owned;
    if (m_dataDirectory.isEmpty())
        return Claim::unchecked;
    if (!QDir().mkpath(m_dataDirectory)) {
        qCWarning(lcStorage).noquote() << "the data folder" << m_dataDirectory
                                       << "could not be made; a second instance is not kept out";
        return Claim::unchecked;
    }
    OwnerOnly::restrict(m_dataDirectory);
    const QByteArray lockPath = QFile::encodeName(QDir(m_dataDirectory).filePath(QLatin1String(kLockFileName)));
    // Close-on-exec: a child process (an agent) must not keep the claim
    // after the program has gone.
    const int descriptor = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        qCWarning(lcStorage).noquote() << "the instance lock" << QFile::decodeName(lockPath)
                                       << "cannot be opened:" << std::strerror(errno)
                                       << "- a second instance is not kept out";
        return Claim::unchecked;
    }
    int locked;
    do {
        locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(descriptor);
        if (error == EWOULDBLOCK)
            return Claim::heldElsewhere;
        qCWarning(lcStorage).noquote() << "the instance lock" << QFile::decodeName(lockPath)
                                       << "cannot be taken:" << std::strerror(error)
                                       << "- a second instance is not kept out";
        return Claim::unchecked;
    }
    m_lockDescriptor = descriptor;
    listen();
    return Claim::owned;
}

void SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = serverName();
    // A socket file left by a run that was killed belongs to nobody now: the
    // lock says no other instance runs.
    QLocalServer::removeServer(name);
    if (!m_server->listen(name)) {
        qCWarning(lcStorage).noquote() << "a second start cannot reach this instance:" << m_server->errorString();
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::answer);
}

void SingleInstance::answer()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine())
                return;
            if (socket->readLine() == kActivate) {
                qCInfo(lcStorage) << "a second start asked for the window";
                emit activationRequested();
                socket->write(kActivated);
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

bool SingleInstance::activateRunning(int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kActivate);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    return socket.readLine() == kActivated;
}
