/*
 * Reads and writes per-UUID command histories as one JSON object under storageKey in a
 * SettingsStore, each key a UUID's text and each value an array of strings. load returns nothing
 * when the stored value is absent or any entry has the wrong shape; persist writes lower-case
 * keys. recorded puts a command at the front without duplicates, capped at limit, and filtered
 * narrows a list by a case-insensitive substring.
 */
#include "core/terminal/CommandHistory.h"

#include "core/common/Text.h"
#include "core/common/UuidText.h"
#include "core/platform/SettingsStore.h"

#include <QJsonArray>
#include <QJsonObject>

namespace CommandHistory {

std::optional<QHash<QUuid, QStringList>> load(const SettingsStore &store)
{
    const std::optional<QJsonValue> stored = store.value(storageKey);
    // Nothing stored and a non-object value both give nullopt; an empty object gives an empty
    // hash.
    if (!stored || !stored->isObject())
        return std::nullopt;
    const QJsonObject object = stored->toObject();
    // One value of the wrong shape spoils the whole record.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isArray())
            return std::nullopt;
        const QJsonArray list = it.value().toArray();
        if (std::any_of(list.begin(), list.end(), [](const QJsonValue &entry) { return !entry.isString(); }))
            return std::nullopt;
    }
    QHash<QUuid, QStringList> histories;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::optional<QUuid> id = UuidText::parse(it.key());
        // A key that is not a UUID is skipped on its own, unlike a wrongly shaped value.
        if (!id)
            continue;
        QStringList commands;
        for (const QJsonValue &entry : it.value().toArray()) {
            // Only the first `limit` entries are kept, the front of the list being the newest.
            if (commands.size() == limit)
                break;
            commands.append(entry.toString());
        }
        histories.insert(*id, commands);
    }
    return histories;
}

void persist(SettingsStore &store, const QHash<QUuid, QStringList> &histories)
{
    QJsonObject object;
    for (auto it = histories.begin(); it != histories.end(); ++it)
        object.insert(UuidText::lower(it.key()), QJsonArray::fromStringList(it.value().mid(0, limit)));
    store.setValue(storageKey, object);
}

QStringList recorded(QStringList list, const QString &command)
{
    // Drops every earlier copy before prepending, e.g. ["ls", "cd"] with "cd" gives ["cd", "ls"].
    list.removeAll(command);
    list.prepend(command);
    if (list.size() > limit)
        list.resize(limit);
    return list;
}

QStringList filtered(const QStringList &list, const QString &searchText)
{
    const QString query = Text::trimmed(searchText);
    // A blank or all-space query returns the list unchanged.
    if (query.isEmpty())
        return list;
    QStringList matches;
    for (const QString &entry : list)
        if (entry.contains(query, Qt::CaseInsensitive))
            matches.append(entry);
    return matches;
}

} // namespace CommandHistory
