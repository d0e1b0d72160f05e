#pragma once

#include <QHash>
#include <QSet>
#include <QUuid>

// A UUID as the key of a hash table whose ids come from outside (a main
// node's answer, a task file). Qt's own hash of a QUuid folds its words with
// XOR and takes the seed the same way, so ids such as
// "0000002A-0000-4000-8000-00000000002A" and "0000002B-…-00000000002B"
// all share one value: a table of a few thousand of them degrades to a list
// and every insert, lookup and removal scans it. This key hashes the id's 16
// bytes with the table's seed (random per process), which no crafted id can
// predict. It converts to and from QUuid, so lookups take a QUuid as they are.
class UuidKey
{
public:
    UuidKey() = default;
    UuidKey(const QUuid &id) : m_id(id) { } // NOLINT: a QUuid is a key as it is
    operator const QUuid &() const { return m_id; } // NOLINT
    const QUuid &uuid() const { return m_id; }

    friend bool operator==(const UuidKey &a, const UuidKey &b) { return a.m_id == b.m_id; }
    friend bool operator!=(const UuidKey &a, const UuidKey &b) { return a.m_id != b.m_id; }
    friend bool operator<(const UuidKey &a, const UuidKey &b) { return a.m_id < b.m_id; }
    friend size_t qHash(const UuidKey &key, size_t seed = 0) noexcept
    {
        static_assert(sizeof(QUuid) == 16);
        return qHashBits(&key.m_id, sizeof(QUuid), seed);
    }

private:
    QUuid m_id;
};

// Tables keyed by ids that may come from outside.
template<typename T> using UuidHash = QHash<UuidKey, T>;
using UuidSet = QSet<UuidKey>;

// The ids of a list as a set.
template<typename Container> UuidSet toUuidSet(const Container &ids)
{
    UuidSet set;
    set.reserve(qsizetype(ids.size()));
    for (const QUuid &id : ids)
        set.insert(id);
    return set;
}
