#pragma once

#include "core/analytics/AnalyticsRecords.h"
#include "core/model/BL_Workspace.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The analytics' input side: where the per-task event logs lie, their
// fingerprints and their lines. Pure functions of the arguments and the file
// system, safe on any thread; nothing here reports an error: what cannot be
// read is left out. The two passes over folders do the later half of the
// folders on the analytics pool meanwhile.
namespace EventLogReader {

using Analytics::EventRecord;
using Analytics::EventsByTask;
using Analytics::Fingerprints;

// Each workspace as "<lower-case id>:<root path>", sorted, joined with "|".
QString workspaceSignature(const QList<BL_Workspace> &workspaces);

// "<data directory>/task-logs/<lower-case workspace id>".
QString logFolder(const QString &dataDirectory, const QUuid &workspaceID);
QStringList logFolders(const QString &dataDirectory, const QList<BL_Workspace> &workspaces);

// The folder two levels above a log folder (the data directory), in lower case.
QString folderPrefix(const QString &logFolder);

// "<prefix>::<lower-case file name>" for every ".jsonl" file (any case) at the
// top of the folders, hidden ones left out, with its "mtime seconds:size"
// (a part that cannot be read counts as 0). A later folder's file of the same
// key replaces an earlier one.
Fingerprints logFileFingerprints(const QStringList &folders);
// "key=value" of every entry in key order, joined with "|".
QString fingerprintSignature(const Fingerprints &fingerprints);

// Every accepted line of the folders' ".jsonl" files by task key
// ("<prefix>::<lower-case file name without the extension>"), each list
// sorted by time, stably. A file that is not UTF-8 gives nothing; a task key
// exists only with at least one event.
EventsByTask loadEventRecordsByTask(const QStringList &folders);

// Equal texts share one copy across a read; the few event types and
// statuses of the logs are found by their bytes without building a text.
class TextInterner
{
public:
    QString operator()(QByteArrayView utf8);

private:
    struct Entry
    {
        QByteArray bytes;
        QString text;
    };
    QList<Entry> m_recent;
    QHash<QByteArray, QString> m_more;
};

// The events of one file's bytes appended to `into` (not sorted); false when
// the bytes are not valid UTF-8 (then nothing is added).
bool appendEvents(QByteArrayView bytes, QList<EventRecord> &into);
bool appendEvents(QByteArrayView bytes, QList<EventRecord> &into, TextInterner &intern);

// One line: a JSON object with text "ts" and "eventType" and a "status" that
// is text, null or absent, whose "ts" is an internet date-time in whole
// seconds with "Z" or a "+hh:mm" offset. Read through a JSON document.
std::optional<EventRecord> parseLine(QByteArrayView line);

// The same line read without a JSON document, as the logs are read: decided
// (the record, or nothing for a refused line) when the line is plain enough
// to judge that way, and then always parseLine's verdict; undecided for
// anything else (escaped values, exponents, control characters, duplicate
// keys, …), which parseLine then judges.
struct QuickVerdict
{
    bool decided = false;
    std::optional<EventRecord> record;
};
QuickVerdict parseLineQuickly(QByteArrayView line);

// Whether the text has exactly the shape yyyy-MM-ddTHH:mm:ss followed by "Z"
// or "+hh:mm"/"-hh:mm" (ASCII digits only where digits stand, an offset's
// minutes at most 59).
bool hasInternetDateTimeShape(QStringView text);

} // namespace EventLogReader
