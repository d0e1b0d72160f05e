#include "core/storage/GitBlobSettings.h"

#include <QByteArrayList>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <functional>
#include <pwd.h>

namespace {

// Git follows includes no deeper than this.
constexpr int kMostIncludeDepth = 10;
// A settings or attributes file is read whole up to this size; a larger one
// counts by its size and time.
constexpr qint64 kMostBytesRead = 1 << 20;

QString home()
{
    return qEnvironmentVariable("HOME");
}

// The folder git is installed under ("/usr" for "/usr/bin/git").
QString gitPrefix()
{
    const QString git = QStandardPaths::findExecutable(QStringLiteral("git"));
    return git.isEmpty() ? QStringLiteral("/usr") : QFileInfo(QFileInfo(git).path()).path();
}

// A path setting as git expands it: "%(prefix)/" is git's installation
// folder, "~/" the home folder and "~user/" that user's. Empty when there
// is no such user.
QString expanded(const QString &path)
{
    if (path.startsWith(QLatin1String("%(prefix)/")))
        return gitPrefix() + path.mid(9);
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        return home() + path.mid(1);
    if (!path.startsWith(u'~'))
        return path;
    const qsizetype slash = path.indexOf(u'/');
    const QByteArray user = QFile::encodeName(path.mid(1, slash < 0 ? -1 : slash - 1));
    const struct passwd *entry = ::getpwnam(user.constData());
    if (!entry || !entry->pw_dir)
        return {};
    return QFile::decodeName(entry->pw_dir) + (slash < 0 ? QString() : path.mid(slash));
}

// A path from a setting or a variable, expanded as git does; a relative
// path lies in `base`.
QString resolved(const QString &path, const QString &base)
{
    const QString full = expanded(path);
    if (full.isEmpty() || QDir::isAbsolutePath(full))
        return full;
    return QDir(base).filePath(full);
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

// A file's content, or its size and time when it is large; nothing when it
// cannot be read as a file.
std::optional<QByteArray> contentOf(const QString &path, bool *whole = nullptr)
{
    const QFileInfo info(path);
    QFile file(path);
    if (path.isEmpty() || !info.isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    if (whole)
        *whole = info.size() <= kMostBytesRead;
    if (info.size() > kMostBytesRead)
        return QByteArray::number(info.size()) + ' ' + QByteArray::number(info.lastModified().toMSecsSinceEpoch());
    return file.readAll();
}

// One setting of a configuration text.
struct Setting
{
    QByteArray section; // lower case
    std::optional<QByteArray> subsection; // as written ("[a \"B\"]"), or lower case ("[a.b]")
    QByteArray name; // lower case
    std::optional<QByteArray> value; // nothing for a name given alone (true)

    QByteArray key() const { return section + (subsection ? '.' + *subsection : QByteArray()) + '.' + name; }
};

// Reads git's configuration syntax: "[section]" and "[section \"sub\"]"
// (or the older "[section.sub]") headers, "name = value" lines with quotes,
// escapes, comments and continued lines, and names given alone. A text git
// would refuse stops where it goes wrong.
class ConfigText
{
public:
    explicit ConfigText(QByteArrayView text) : m_text(text)
    {
        if (m_text.startsWith("\xef\xbb\xbf"))
            m_at = 3;
    }

    // Hands each setting to `take`, in order; false when the text is not
    // git's syntax.
    bool read(const std::function<void(const Setting &)> &take)
    {
        Setting setting;
        bool inSection = false;
        for (;;) {
            int c = next();
            if (c < 0)
                return true;
            if (c == '\n' || isBlank(c))
                continue;
            if (c == '#' || c == ';') {
                skipLine();
                continue;
            }
            if (c == '[') {
                if (!readHeader(setting))
                    return false;
                inSection = true;
                continue;
            }
            if (!inSection || !isLetter(c))
                return false;
            setting.name = QByteArray(1, char(toLower(c)));
            while ((c = next()) >= 0 && (isLetter(c) || isDigit(c) || c == '-'))
                setting.name += char(toLower(c));
            while (c == ' ' || c == '\t')
                c = next();
            setting.value.reset();
            if (c >= 0 && c != '\n') {
                if (c != '=')
                    return false;
                setting.value = readValue();
                if (!setting.value)
                    return false;
            }
            take(setting);
        }
    }

private:
    static bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
    static bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool isDigit(int c) { return c >= '0' && c <= '9'; }
    static int toLower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

    // The next character, "\r\n" read as "\n"; -1 at the end.
    int next()
    {
        if (m_at >= m_text.size())
            return -1;
        const int c = uchar(m_text.at(m_at++));
        if (c == '\r' && m_at < m_text.size() && m_text.at(m_at) == '\n') {
            ++m_at;
            return '\n';
        }
        return c;
    }

    void skipLine()
    {
        for (int c = next(); c >= 0 && c != '\n'; c = next()) { }
    }

    bool readHeader(Setting &setting)
    {
        QByteArray name;
        for (;;) {
            const int c = next();
            if (c < 0 || c == '\n')
                return false;
            if (c == ']')
                break;
            if (isBlank(c)) {
                // [section "subsection"]
                int d = next();
                while (isBlank(d))
                    d = next();
                if (d != '"')
                    return false;
                QByteArray subsection;
                for (;;) {
                    d = next();
                    if (d < 0 || d == '\n')
                        return false;
                    if (d == '"')
                        break;
                    if (d == '\\') {
                        d = next();
                        if (d < 0 || d == '\n')
                            return false;
                    }
                    subsection += char(d);
                }
                if (next() != ']' || name.isEmpty())
                    return false;
                setting.section = name;
                setting.subsection = subsection;
                return true;
            }
            if (!isLetter(c) && !isDigit(c) && c != '-' && c != '.')
                return false;
            name += char(toLower(c));
        }
        if (name.isEmpty())
            return false;
        // [section] or [section.subsection]
        const qsizetype dot = name.indexOf('.');
        setting.section = dot < 0 ? name : name.left(dot);
        setting.subsection = dot < 0 ? std::nullopt : std::optional<QByteArray>(name.mid(dot + 1));
        return true;
    }

    // A value up to its line's end: blanks outside quotes collapse (and go
    // at its ends), a comment outside quotes ends it, a backslash escapes
    // "\n", "\t", "\b", a backslash or a quote, or continues the line.
    std::optional<QByteArray> readValue()
    {
        QByteArray value;
        bool quoted = false;
        bool comment = false;
        int blanks = 0;
        for (;;) {
            int c = next();
            if (c < 0 || c == '\n') {
                if (quoted)
                    return std::nullopt;
                return value;
            }
            if (comment)
                continue;
            if (!quoted && (isBlank(c) || c == '\n')) {
                if (!value.isEmpty())
                    ++blanks;
                continue;
            }
            if (!quoted && (c == '#' || c == ';')) {
                comment = true;
                continue;
            }
            value += QByteArray(blanks, ' ');
            blanks = 0;
            if (c == '\\') {
                c = next();
                if (c == '\n')
                    continue;
                if (c == 'n')
                    c = '\n';
                else if (c == 't')
                    c = '\t';
                else if (c == 'b')
                    c = '\b';
                else if (c != '\\' && c != '"')
                    return std::nullopt;
                value += char(c);
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            value += char(c);
        }
    }

    QByteArrayView m_text;
    qsizetype m_at = 0;
};

// The settings that decide a blob or what a capture stages, in the order
// git reads them, with what the conditions of the includes that gave them
// look at. Git consults these while it reads a file into the index or walks
// the working tree for it: line endings (and their safety check), filters
// that clean a file (and whether one must succeed), the global attributes
// file, the encoding round trip, symbolic links, file modes, case and
// Unicode forms of names, the path checks and sparse checkouts, and the tree
// attributes are read from. Nothing else (branches, remotes, aliases, what a
// push or a checkout records, ignore files: git walks the untracked files
// afresh in every capture) changes a blob or what is staged over a kept
// index.
class BlobSettings
{
public:
    QByteArray records; // "<key>=<value>\0" or "<key>\0" each
    QStringList attributesFiles; // every core.attributesFile given
    bool dependsOnBranch = false; // an "onbranch:" include gave some
    bool dependsOnRemotes = false; // a "hasconfig:remote.*.url:" include gave some
    QByteArrayList remoteUrls; // every remote.<name>.url given

    explicit BlobSettings(QString root) : m_root(std::move(root)) { }

    // A configuration file and what it includes.
    void readFile(const QString &path, int depth = 0)
    {
        bool whole = false;
        const auto text = contentOf(path, &whole);
        if (!text)
            return;
        if (!whole) {
            // Too large to read: any change of it counts.
            records += "file " + QFile::encodeName(path) + ' ' + *text + '\0';
            return;
        }
        const QString folder = QFileInfo(path).absolutePath();
        // A text git refuses stops every git command; one this reader does
        // not follow to its end counts whole besides what was read of it, so
        // that no change of it can leave a kept index in use.
        if (!ConfigText(*text).read([&](const Setting &setting) { take(setting, folder, depth); }))
            records += "file " + QFile::encodeName(path) + ' ' + *text + '\0';
    }

    // A setting given in the environment: "<section>[.<subsection>].<name>".
    void readGiven(const QByteArray &key, const QByteArray &value)
    {
        const qsizetype first = key.indexOf('.');
        const qsizetype last = key.lastIndexOf('.');
        if (first <= 0 || last == key.size() - 1)
            return;
        Setting setting;
        setting.section = key.left(first).toLower();
        if (last > first)
            setting.subsection = key.mid(first + 1, last - first - 1);
        setting.name = key.mid(last + 1).toLower();
        setting.value = value;
        take(setting, QString(), 0);
    }

private:
    static bool decidesBlobs(const Setting &setting)
    {
        static const QByteArrayList core {"autocrlf", "eol", "safecrlf", "attributesfile", "checkroundtripencoding",
            "symlinks", "filemode", "ignorecase", "precomposeunicode", "protecthfs", "protectntfs", "sparsecheckout",
            "sparsecheckoutcone"};
        static const QByteArrayList filter {"clean", "process", "required"};
        if (setting.section == "core")
            return !setting.subsection && core.contains(setting.name);
        if (setting.section == "filter")
            return setting.subsection && filter.contains(setting.name);
        return setting.section == "attr" && !setting.subsection && setting.name == "tree";
    }

    // `folder` holds the file the setting is in; empty for the environment,
    // whose includes must be absolute.
    void take(const Setting &setting, const QString &folder, int depth)
    {
        if (decidesBlobs(setting)) {
            records += setting.key();
            if (setting.value)
                records += '=' + *setting.value;
            records += '\0';
            if (setting.name == "attributesfile" && setting.value)
                attributesFiles << resolved(QFile::decodeName(*setting.value), m_root);
            return;
        }
        if (setting.section == "remote" && setting.subsection && setting.name == "url" && setting.value) {
            remoteUrls << *setting.value;
            return;
        }
        const bool include = setting.section == "include" && !setting.subsection;
        const bool conditional = setting.section == "includeif" && setting.subsection;
        if ((!include && !conditional) || setting.name != "path" || !setting.value || depth >= kMostIncludeDepth)
            return;
        const QString path = QFile::decodeName(*setting.value);
        const QString full = expanded(path);
        if (full.isEmpty() || (folder.isEmpty() && !QDir::isAbsolutePath(full)))
            return;
        const QString file = QDir::isAbsolutePath(full) ? full : QDir(folder).filePath(full);
        if (include) {
            readFile(file, depth + 1);
            return;
        }
        // What a conditional include gives counts with its condition, and
        // with what the condition looks at: the repository's folder (the same
        // for every capture of it), its branch, its remotes' addresses.
        const qsizetype before = records.size();
        records += "if " + *setting.subsection + '\0';
        const qsizetype given = records.size();
        readFile(file, depth + 1);
        if (records.size() == given) {
            records.truncate(before);
            return;
        }
        records += QByteArrayView("fi\0", 3);
        dependsOnBranch |= setting.subsection->startsWith("onbranch:");
        dependsOnRemotes |= setting.subsection->startsWith("hasconfig:");
    }

    QString m_root;
};

// Settings given in GIT_CONFIG_PARAMETERS: "'<key>'='<value>'" or
// "'<key>=<value>'" each, apart by blanks, quoted as a shell quotes (a quote
// itself as '\'').
void readParameters(const QByteArray &text, BlobSettings &settings)
{
    qsizetype at = 0;
    const auto quoted = [&](QByteArray &out) {
        if (at >= text.size() || text.at(at) != '\'')
            return false;
        ++at;
        for (;;) {
            const qsizetype end = text.indexOf('\'', at);
            if (end < 0)
                return false;
            out += text.mid(at, end - at);
            at = end + 1;
            if (text.mid(at, 3) != "\\''")
                return true;
            out += '\'';
            at += 3;
        }
    };
    while (at < text.size()) {
        if (text.at(at) == ' ' || text.at(at) == '\t' || text.at(at) == '\n') {
            ++at;
            continue;
        }
        QByteArray key;
        if (!quoted(key))
            return;
        if (at < text.size() && text.at(at) == '=') {
            ++at;
            QByteArray value;
            if (!quoted(value))
                return;
            settings.readGiven(key, value);
        } else if (const qsizetype equals = key.indexOf('='); equals > 0) {
            settings.readGiven(key.left(equals), key.mid(equals + 1));
        } else {
            settings.readGiven(key, QByteArray());
        }
    }
}

class Digest
{
public:
    // The file's path and what it holds (or that it is not there).
    void addFile(const QString &path)
    {
        m_hash.addData(QFile::encodeName(path));
        m_hash.addData(QByteArrayView("\0", 1));
        const auto content = contentOf(path);
        addBytes(content ? *content : QByteArray("-"));
    }

    void addBytes(const QByteArray &bytes)
    {
        m_hash.addData(QByteArray::number(bytes.size()) + '\n');
        m_hash.addData(bytes);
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

    // Every source git reads settings from, in its order: the system's, the
    // user's, the repository's and its worktree's files, then the settings
    // given in the environment.
    BlobSettings settings(repositoryRoot);
    if (!isTrue("GIT_CONFIG_NOSYSTEM")) {
        const QString system = qEnvironmentVariable("GIT_CONFIG_SYSTEM");
        settings.readFile(system.isEmpty() ? QStringLiteral("/etc/gitconfig") : system);
    }
    if (qEnvironmentVariableIsSet("GIT_CONFIG_GLOBAL")) {
        settings.readFile(qEnvironmentVariable("GIT_CONFIG_GLOBAL"));
    } else {
        settings.readFile(xdgConfigFile(QStringLiteral("config")));
        settings.readFile(home() + QStringLiteral("/.gitconfig"));
    }
    settings.readFile(folders->common + QStringLiteral("/config"));
    settings.readFile(folders->git + QStringLiteral("/config.worktree"));
    bool countOk = false;
    const int count = qEnvironmentVariableIntValue("GIT_CONFIG_COUNT", &countOk);
    for (int i = 0; countOk && i < count; ++i) {
        settings.readGiven(qgetenv(("GIT_CONFIG_KEY_" + QByteArray::number(i)).constData()),
            qgetenv(("GIT_CONFIG_VALUE_" + QByteArray::number(i)).constData()));
    }
    readParameters(qgetenv("GIT_CONFIG_PARAMETERS"), settings);

    Digest digest;
    digest.addBytes(settings.records);
    digest.addValue(QStringLiteral("git folder"), folders->git);
    if (settings.dependsOnBranch)
        digest.addFile(folders->git + QStringLiteral("/HEAD"));
    if (settings.dependsOnRemotes)
        digest.addBytes(settings.remoteUrls.join('\0'));
    // The variables that choose the repository and the attributes files.
    for (const char *name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_ATTR_NOSYSTEM", "GIT_ATTR_SOURCE"})
        digest.addValue(QString::fromLatin1(name), qEnvironmentVariable(name));

    // The attributes files outside the working tree: the system's, the
    // global one (every core.attributesFile given, and the one in the XDG
    // folder that git reads when none is), the repository's.
    if (!isTrue("GIT_ATTR_NOSYSTEM"))
        digest.addFile(QStringLiteral("/etc/gitattributes"));
    for (const QString &file : std::as_const(settings.attributesFiles))
        digest.addFile(file);
    digest.addFile(xdgConfigFile(QStringLiteral("attributes")));
    digest.addFile(folders->common + QStringLiteral("/info/attributes"));
    if (folders->git != folders->common)
        digest.addFile(folders->git + QStringLiteral("/info/attributes"));
    return digest.result();
}

} // namespace GitBlobSettings
