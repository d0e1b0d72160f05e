#include "core/analytics/EventLogReader.h"

#include "core/common/UuidText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QTimeZone>
#include <algorithm>

using namespace Analytics;

namespace EventLogReader {

namespace {

    const QString kExtension = QStringLiteral("jsonl");

    bool isDigit(QChar c)
    {
        return c >= u'0' && c <= u'9';
    }

    // The ".jsonl" files at the top of a folder, by name; empty when the folder
    // cannot be listed.
    QFileInfoList logFiles(const QString &folder)
    {
        QFileInfoList files;
        const QDir directory(folder);
        if (!directory.exists())
            return files;
        for (const QFileInfo &entry : directory.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
            if (entry.suffix().toLower() == kExtension)
                files.append(entry);
        }
        return files;
    }

    // The byte length of the line break starting at `at`, 0 when none does. The
    // bytes are valid UTF-8, so a lead byte is never part of another character.
    int lineBreakLength(const char *data, qsizetype size, qsizetype at)
    {
        const auto byte = static_cast<unsigned char>(data[at]);
        if (byte >= 0x0a && byte <= 0x0d) // LF, VT, FF, CR (CR LF is one break)
            return byte == 0x0d && at + 1 < size && data[at + 1] == '\n' ? 2 : 1;
        if (byte == 0xc2 && at + 1 < size && static_cast<unsigned char>(data[at + 1]) == 0x85) // NEL
            return 2;
        if (byte == 0xe2 && at + 2 < size && static_cast<unsigned char>(data[at + 1]) == 0x80) {
            const auto last = static_cast<unsigned char>(data[at + 2]);
            if (last == 0xa8 || last == 0xa9) // LINE and PARAGRAPH SEPARATOR
                return 3;
        }
        return 0;
    }

    bool isValidUtf8(QByteArrayView bytes)
    {
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        // Decoding in pieces keeps the scratch text small for large files.
        constexpr qsizetype kPiece = 1 << 20;
        for (qsizetype at = 0; at < bytes.size(); at += kPiece) {
            const QString piece = decoder(bytes.sliced(at, std::min(kPiece, bytes.size() - at)));
            Q_UNUSED(piece);
            if (decoder.hasError())
                return false;
        }
        return !decoder.hasError();
    }

    // Equal texts share one copy across a read.
    class Interner
    {
    public:
        QString operator()(const QString &text)
        {
            const auto it = m_texts.constFind(text);
            if (it != m_texts.constEnd())
                return *it;
            m_texts.insert(text, text);
            return text;
        }

    private:
        QHash<QString, QString> m_texts;
    };

    void sortByTime(QList<EventRecord> &events)
    {
        std::stable_sort(events.begin(), events.end(),
            [](const EventRecord &a, const EventRecord &b) { return a.timestamp < b.timestamp; });
    }

} // namespace

QString workspaceSignature(const QList<BL_Workspace> &workspaces)
{
    QStringList entries;
    entries.reserve(workspaces.size());
    for (const BL_Workspace &workspace : workspaces)
        entries.append(UuidText::lower(workspace.id) + u':' + workspace.rootPath);
    std::sort(entries.begin(), entries.end());
    return entries.join(u'|');
}

QString logFolder(const QString &dataDirectory, const QUuid &workspaceID)
{
    return QDir(dataDirectory).filePath(QStringLiteral("task-logs/") + UuidText::lower(workspaceID));
}

QStringList logFolders(const QString &dataDirectory, const QList<BL_Workspace> &workspaces)
{
    QStringList folders;
    folders.reserve(workspaces.size());
    for (const BL_Workspace &workspace : workspaces)
        folders.append(logFolder(dataDirectory, workspace.id));
    return folders;
}

QString folderPrefix(const QString &logFolder)
{
    return QDir::cleanPath(logFolder + QStringLiteral("/../..")).toLower();
}

Fingerprints logFileFingerprints(const QStringList &folders)
{
    Fingerprints fingerprints;
    for (const QString &folder : folders) {
        const QString prefix = folderPrefix(folder) + QStringLiteral("::");
        for (const QFileInfo &file : logFiles(folder)) {
            const QDateTime modified = file.lastModified();
            const qint64 seconds = modified.isValid() ? modified.toMSecsSinceEpoch() / 1000 : 0;
            fingerprints.insert(prefix + file.fileName().toLower(),
                QString::number(seconds) + u':' + QString::number(std::max<qint64>(0, file.size())));
        }
    }
    return fingerprints;
}

QString fingerprintSignature(const Fingerprints &fingerprints)
{
    QString signature;
    for (auto it = fingerprints.constBegin(); it != fingerprints.constEnd(); ++it) {
        if (!signature.isEmpty())
            signature += u'|';
        signature += it.key() + u'=' + it.value();
    }
    return signature;
}

EventsByTask loadEventRecordsByTask(const QStringList &folders)
{
    EventsByTask events;
    for (const QString &folder : folders) {
        const QString prefix = folderPrefix(folder) + QStringLiteral("::");
        for (const QFileInfo &info : logFiles(folder)) {
            QFile file(info.filePath());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.readAll();
            QList<EventRecord> read;
            if (!appendEvents(bytes, read) || read.isEmpty())
                continue;
            QList<EventRecord> &list = events[prefix + info.completeBaseName().toLower()];
            list.append(read);
            sortByTime(list);
        }
    }
    return events;
}

bool appendEvents(QByteArrayView bytes, QList<EventRecord> &into)
{
    if (!isValidUtf8(bytes))
        return false;
    Interner intern;
    const char *data = bytes.data();
    const qsizetype size = bytes.size();
    qsizetype lineStart = 0;
    qsizetype at = 0;
    auto takeLine = [&](qsizetype end) {
        if (end > lineStart) {
            if (auto record = parseLine(QByteArrayView(data + lineStart, end - lineStart))) {
                record->eventType = intern(record->eventType);
                if (record->status)
                    record->status = intern(*record->status);
                into.append(std::move(*record));
            }
        }
    };
    while (at < size) {
        const int breakLength = lineBreakLength(data, size, at);
        if (breakLength == 0) {
            ++at;
            continue;
        }
        takeLine(at);
        at += breakLength;
        lineStart = at;
    }
    takeLine(size);
    return true;
}

std::optional<EventRecord> parseLine(QByteArrayView line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue ts = object.value(QLatin1String("ts"));
    const QJsonValue eventType = object.value(QLatin1String("eventType"));
    const QJsonValue status = object.value(QLatin1String("status"));
    if (!ts.isString() || !eventType.isString())
        return std::nullopt;
    if (!status.isString() && !status.isNull() && !status.isUndefined())
        return std::nullopt;
    const QString text = ts.toString();
    if (!hasInternetDateTimeShape(text))
        return std::nullopt;
    const auto timestamp = TimePoint::fromIso8601(text, TimePoint::Fraction::Forbidden);
    if (!timestamp)
        return std::nullopt;
    return EventRecord {
        *timestamp, eventType.toString(), status.isString() ? std::optional<QString>(status.toString()) : std::nullopt};
}

bool hasInternetDateTimeShape(QStringView text)
{
    // yyyy-MM-ddTHH:mm:ss then Z (20 characters) or ±hh:mm (25 characters)
    if (text.size() != 20 && text.size() != 25)
        return false;
    static constexpr const char *kShape = "dddd-dd-ddTdd:dd:dd";
    for (qsizetype i = 0; i < 19; ++i) {
        const char expected = kShape[i];
        if (expected == 'd' ? !isDigit(text[i]) : text[i] != QLatin1Char(expected))
            return false;
    }
    if (text.size() == 20)
        return text[19] == u'Z';
    // An offset's minutes stop at 59.
    return (text[19] == u'+' || text[19] == u'-') && isDigit(text[20]) && isDigit(text[21]) && text[22] == u':'
        && text[23] >= u'0' && text[23] <= u'5' && isDigit(text[24]);
}

} // namespace EventLogReader
