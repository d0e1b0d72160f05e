/*
 * Works out where a workspace's web preview should point and keeps the remembered addresses in the
 * settings. A workspace folder announces its development server either through a bare port file or
 * through a text note with "url:" or "port:" lines; devServerAddressFromWorkspaceFolder reads
 * those through the helpers in the anonymous namespace and turns a port into a loopback address.
 * The remembered table is stored as a JSON object keyed by UUID text, and loading it also moves
 * the legacy dictionary by writing it back under the current key.
 */
#include "core/state/WebPreviewState.h"

#include "core/common/Text.h"
#include "core/common/UuidText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QStringDecoder>

namespace WebPreview {
namespace {

    // The file's text when it reads as UTF-8; nothing otherwise.
    std::optional<QString> readUtf8(const QString &path)
    {
        QFileInfo info(path);
        if (!info.isFile())
            return std::nullopt;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        // These are small text files; a large or special file is not one of them.
        const QByteArray bytes = file.read(1 << 20);
        // At most 1 << 20 = 1,048,576 bytes are decoded; invalid UTF-8 in them makes hasError true
        // and the read yields nothing.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(bytes);
        if (decoder.hasError())
            return std::nullopt;
        return text;
    }

    QString fileIn(const QString &folder, const QString &name)
    {
        // Prefers the existing entry matched ignoring case; when none exists the exact path is
        // returned anyway, and readUtf8 then finds no file there.
        return existingFilePath(name, folder).value_or(QDir(folder).filePath(name));
    }

    // The rest of a "key: value" line after its first colon, trimmed of spaces
    // and tabs; nothing when the line has nothing after the colon.
    std::optional<QString> valueAfterColon(const QString &line)
    {
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            return std::nullopt;
        QString value = line.mid(colon + 1);
        qsizetype start = 0, end = value.size();
        while (start < end && (value[start] == u' ' || value[start] == u'\t'))
            ++start;
        while (end > start && (value[end - 1] == u' ' || value[end - 1] == u'\t'))
            --end;
        value = value.mid(start, end - start);
        if (value.isEmpty())
            return std::nullopt;
        return value;
    }

    QStringList splitLines(const QString &text)
    {
        QStringList lines;
        QString current;
        for (QChar c : text) {
            const char16_t u = c.unicode();
            // Each of these characters ends a line, so "\r\n" leaves an empty line between two
            // others; such empty lines hold neither key and are skipped by the searches.
            if (u == u'\n' || u == u'\r' || u == 0x0B || u == 0x0C || u == 0x85 || u == 0x2028 || u == 0x2029) {
                lines.append(current);
                current.clear();
            } else {
                current.append(c);
            }
        }
        // The text after the last break is always kept as a line, even when empty; an empty text
        // gives one empty line.
        lines.append(current);
        return lines;
    }

} // namespace

QString devServerAddress(int port)
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(port);
}

std::optional<int> parsePort(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    // A leading sign is allowed but must be followed by digits: "+" or "-" alone is rejected, and
    // "-80" passes the digit check only to fail the range check.
    qsizetype start = (text[0] == u'+' || text[0] == u'-') ? 1 : 0;
    if (start == text.size())
        return std::nullopt;
    for (qsizetype i = start; i < text.size(); ++i)
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    bool ok = false;
    // toLongLong fails on a value beyond 64 bits, e.g. a 25-digit string, which is then rejected
    // like any out-of-range port; "0" and "65536" fail the range.
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<QString> existingFilePath(const QString &name, const QString &folder)
{
    const QString exact = QDir(folder).filePath(name);
    // QFileInfo::exists accepts folders too, not only files.
    if (QFileInfo::exists(exact))
        return exact;
    const QDir dir(folder);
    if (!dir.exists())
        return std::nullopt;
    // Hidden and system entries are listed so that a dot file such as ".devserver-port" is found
    // under another letter case; the listing is unsorted, so among several case variants the one
    // returned follows the file system's order.
    const QStringList entries
        = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &entry : entries)
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return dir.filePath(entry);
    return std::nullopt;
}

std::optional<QString> devServerAddressFromWorkspaceFolder(const QString &rootPath)
{
    // The port file takes precedence: a valid port there means the note is never read; a missing
    // file or a trimmed text that is no valid port falls through to the note.
    if (const auto portText = readUtf8(fileIn(rootPath, QStringLiteral(".devserver-port")))) {
        if (const auto port = parsePort(Text::trimmed(*portText)))
            return devServerAddress(*port);
    }
    const auto info = readUtf8(fileIn(rootPath, QStringLiteral("devServerInfo.md")));
    if (!info)
        return std::nullopt;
    const QStringList lines = splitLines(*info);
    // Only the first "url:" line counts; when it carries nothing after its
    // colon, the search goes on with the first "port:" line.
    for (const QString &line : lines) {
        if (!line.toLower().contains(QStringLiteral("url:")))
            continue;
        if (const auto address = valueAfterColon(line))
            return address;
        break;
    }
    for (const QString &line : lines) {
        if (!line.toLower().contains(QStringLiteral("port:")))
            continue;
        // The first "port:" line decides alone: a blank or invalid value ends the search with
        // nothing instead of trying later lines.
        const auto value = valueAfterColon(line);
        if (!value)
            return std::nullopt;
        if (const auto port = parsePort(*value))
            return devServerAddress(*port);
        return std::nullopt;
    }
    return std::nullopt;
}

QString normalizedAddress(const QString &address)
{
    const QString trimmed = Text::trimmed(address);
    return trimmed.isEmpty() ? kDefaultAddress : trimmed;
}

QHash<QUuid, QString> loadPersistedAddresses(AppSettings &settings)
{
    std::optional<QHash<QString, QString>> stored;
    // The current key is used only when it holds a JSON object whose values are all strings; a
    // single non-string value discards it in favour of the legacy dictionary.
    if (const auto current = settings.defaults().value(AppSettings::browserURLStateKey);
        current && current->isObject()) {
        QHash<QString, QString> dictionary;
        bool allText = true;
        const QJsonObject object = current->toObject();
        // The loop stops at the first non-string value, since allText then fails the condition.
        for (auto it = object.begin(); it != object.end() && allText; ++it) {
            allText = it.value().isString();
            dictionary.insert(it.key(), it.value().toString());
        }
        if (allText)
            stored = dictionary;
    }
    if (!stored)
        stored = settings.legacyDictionary(AppSettings::legacyBrowserURLStateKey);
    if (!stored)
        return {};
    QJsonObject rewritten;
    for (auto it = stored->begin(); it != stored->end(); ++it)
        rewritten.insert(it.key(), it.value());
    // Written back even when read from the current key, so legacy data ends up under the current
    // key; the written table still keeps entries that the result below drops.
    settings.defaults().setValue(AppSettings::browserURLStateKey, rewritten);

    QHash<QUuid, QString> addresses;
    for (auto it = stored->begin(); it != stored->end(); ++it) {
        const auto id = UuidText::parse(it.key());
        if (id && !it.value().isEmpty())
            addresses.insert(*id, it.value());
    }
    return addresses;
}

void persistAddresses(SettingsStore &defaults, const QHash<QUuid, QString> &addresses)
{
    QJsonObject object;
    // Keys are written as lower-case UUID text.
    for (auto it = addresses.begin(); it != addresses.end(); ++it)
        object.insert(UuidText::lower(it.key()), it.value());
    defaults.setValue(AppSettings::browserURLStateKey, object);
}

} // namespace WebPreview
