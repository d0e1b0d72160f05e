#include "core/storage/GitBlobSettings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStringList>

namespace {

// Git follows includes no deeper than this.
constexpr int kMostIncludeDepth = 10;
// A settings file is read whole up to this size; a larger one counts by its
// size and time.
constexpr qint64 kMostBytesRead = 1 << 20;

QString home()
{
    return qEnvironmentVariable("HOME");
}

// A path from a setting or a variable, as git takes it: "~/" is the home
// folder, and a relative path lies in `base`.
QString resolved(const QString &path, const QString &base)
{
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        return home() + path.mid(1);
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return path;
    return QDir(base).filePath(path);
}

bool isTrue(const char *variable)
{
    const QString value = qEnvironmentVariable(variable).trimmed().toLower();
    return value == QLatin1String("1") || value == QLatin1String("true") || value == QLatin1String("yes")
        || value == QLatin1String("on");
}

QString xdgConfigFile(const QString &name)
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    return (xdg.isEmpty() ? home() + QStringLiteral("/.config") : xdg) + QStringLiteral("/git/") + name;
}

// What a configuration text names beyond itself: the files it includes
// (with or without a condition) and the global attributes file. A plain
// reading of the syntax; a value it misreads only makes a digest change
// more often.
struct NamedFiles
{
    QStringList includes;
    QStringList attributes;
};

NamedFiles namedIn(const QByteArray &text)
{
    NamedFiles named;
    QByteArray section;
    for (const QByteArray &rawLine : text.split('\n')) {
        QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            const qsizetype close = line.indexOf(']');
            if (close < 0)
                continue;
            const QByteArray header = line.mid(1, close - 1).trimmed();
            qsizetype nameEnd = 0;
            while (nameEnd < header.size() && header.at(nameEnd) != ' ' && header.at(nameEnd) != '\t'
                && header.at(nameEnd) != '"')
                ++nameEnd;
            section = header.left(nameEnd).toLower();
            line = line.mid(close + 1).trimmed();
        }
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        const QByteArray key = line.left(equals).trimmed().toLower();
        QByteArray value = line.mid(equals + 1).trimmed();
        if (value.startsWith('"')) {
            const qsizetype quote = value.indexOf('"', 1);
            value = value.mid(1, quote < 0 ? -1 : quote - 1);
        } else {
            for (const char comment : {'#', ';'}) {
                if (const qsizetype at = value.indexOf(comment); at >= 0)
                    value.truncate(at);
            }
            value = value.trimmed();
        }
        if ((section == "include" || section == "includeif") && key == "path")
            named.includes << QFile::decodeName(value);
        else if (section == "core" && key == "attributesfile")
            named.attributes << QFile::decodeName(value);
    }
    return named;
}

class Digest
{
public:
    // Adds the file's path and what it holds (or that it is not there, or
    // its size and time when large), and hands back what was read.
    QByteArray addFile(const QString &path)
    {
        m_hash.addData(QFile::encodeName(path));
        m_hash.addData(QByteArrayView("\0", 1));
        QFile file(path);
        const QFileInfo info(path);
        if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
            m_hash.addData(QByteArrayView("-\n"));
            return {};
        }
        if (info.size() > kMostBytesRead) {
            m_hash.addData(QByteArray::number(info.size()) + ' '
                + QByteArray::number(info.lastModified().toMSecsSinceEpoch()) + '\n');
            return {};
        }
        const QByteArray text = file.readAll();
        m_hash.addData(QByteArray::number(text.size()) + '\n');
        m_hash.addData(text);
        return text;
    }

    void addValue(const QString &name, const QString &value)
    {
        m_hash.addData((name + u'=' + value).toUtf8());
        m_hash.addData(QByteArrayView("\0", 1));
    }

    QByteArray result() const { return m_hash.result(); }

private:
    QCryptographicHash m_hash {QCryptographicHash::Sha1};
};

// A configuration file and what it includes; the attributes files it names
// are added to `attributes`.
void addConfiguration(Digest &digest, const QString &path, const QString &root, QStringList &attributes, int depth = 0)
{
    const NamedFiles named = namedIn(digest.addFile(path));
    for (const QString &file : named.attributes)
        attributes << resolved(file, root);
    if (depth >= kMostIncludeDepth)
        return;
    for (const QString &include : named.includes)
        addConfiguration(digest, resolved(include, QFileInfo(path).absolutePath()), root, attributes, depth + 1);
}

struct GitFolders
{
    QString git; // the repository's (or its worktree's) git folder
    QString common; // the folder its worktrees share
};

QString firstLineOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QFile::decodeName(file.read(4096).split('\n').constFirst().trimmed());
}

std::optional<GitFolders> gitFolders(const QString &root)
{
    QString git = qEnvironmentVariable("GIT_DIR");
    if (!git.isEmpty()) {
        git = resolved(git, root);
    } else {
        const QString dotGit = root + QStringLiteral("/.git");
        const QFileInfo info(dotGit);
        if (info.isDir()) {
            git = dotGit;
        } else if (info.isFile()) {
            // A worktree's or a submodule's: "gitdir: <path>".
            const QString line = firstLineOf(dotGit);
            if (!line.startsWith(QLatin1String("gitdir:")))
                return std::nullopt;
            git = resolved(line.mid(7).trimmed(), root);
        }
    }
    if (git.isEmpty() || !QFileInfo(git).isDir())
        return std::nullopt;
    QString common = qEnvironmentVariable("GIT_COMMON_DIR");
    if (!common.isEmpty()) {
        common = resolved(common, root);
    } else {
        const QString shared = firstLineOf(git + QStringLiteral("/commondir"));
        common = shared.isEmpty() ? git : resolved(shared, git);
    }
    return GitFolders {QDir::cleanPath(git), QDir::cleanPath(common)};
}

} // namespace

namespace GitBlobSettings {

std::optional<QByteArray> digest(const QString &repositoryRoot)
{
    const auto folders = gitFolders(repositoryRoot);
    if (!folders)
        return std::nullopt;
    Digest digest;

    // Settings given in the environment, and the variables that choose
    // which files git reads.
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QStringList names = environment.keys();
    names.sort();
    for (const QString &name : std::as_const(names)) {
        if (name.startsWith(QLatin1String("GIT_CONFIG")) || name == QLatin1String("GIT_ATTR_NOSYSTEM")
            || name == QLatin1String("GIT_ATTR_SOURCE") || name == QLatin1String("GIT_DIR")
            || name == QLatin1String("GIT_COMMON_DIR") || name == QLatin1String("GIT_WORK_TREE"))
            digest.addValue(name, environment.value(name));
    }

    QStringList attributes;
    if (!isTrue("GIT_CONFIG_NOSYSTEM")) {
        const QString system = qEnvironmentVariable("GIT_CONFIG_SYSTEM");
        addConfiguration(
            digest, system.isEmpty() ? QStringLiteral("/etc/gitconfig") : system, repositoryRoot, attributes);
    }
    if (qEnvironmentVariableIsSet("GIT_CONFIG_GLOBAL")) {
        addConfiguration(digest, qEnvironmentVariable("GIT_CONFIG_GLOBAL"), repositoryRoot, attributes);
    } else {
        addConfiguration(digest, xdgConfigFile(QStringLiteral("config")), repositoryRoot, attributes);
        addConfiguration(digest, home() + QStringLiteral("/.gitconfig"), repositoryRoot, attributes);
    }
    addConfiguration(digest, folders->common + QStringLiteral("/config"), repositoryRoot, attributes);
    addConfiguration(digest, folders->git + QStringLiteral("/config.worktree"), repositoryRoot, attributes);

    if (!isTrue("GIT_ATTR_NOSYSTEM"))
        digest.addFile(QStringLiteral("/etc/gitattributes"));
    attributes << xdgConfigFile(QStringLiteral("attributes"));
    for (const QString &file : std::as_const(attributes))
        digest.addFile(file);
    digest.addFile(folders->common + QStringLiteral("/info/attributes"));
    if (folders->git != folders->common)
        digest.addFile(folders->git + QStringLiteral("/info/attributes"));
    return digest.result();
}

} // namespace GitBlobSettings
