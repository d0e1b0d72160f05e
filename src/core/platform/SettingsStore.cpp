/*
 * Stores settings as JSON values under string keys, either in memory or in one owner-only JSON
 * file, and moves values from older key names to current ones. The base class builds typed getters
 * on value, returning none for a missing key or a value of another type. FileSettingsStore reads
 * the file once when constructed and rewrites it whole after each change, remembering the last
 * write error. readMigratingSetting looks up a current key, then its legacy twin in the same
 * store, then in a legacy store, and copies what it finds under the current key.
 */
#include "core/platform/SettingsStore.h"

#include "core/common/Json.h"
#include "core/common/OwnerOnly.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <sys/stat.h>

namespace {

// The settings hold the main node's access token: only their owner may read
// them.
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

} // namespace

std::optional<QString> SettingsStore::string(const QString &key) const
{
    const auto v = value(key);
    if (!v || !v->isString())
        return std::nullopt;
    return v->toString();
}

std::optional<qint64> SettingsStore::integer(const QString &key) const
{
    const auto v = value(key);
    if (!v)
        return std::nullopt;
    // Unlike the other getters, the type check here is left to Json::wholeNumber.
    return Json::wholeNumber(*v);
}

std::optional<bool> SettingsStore::boolean(const QString &key) const
{
    const auto v = value(key);
    if (!v || !v->isBool())
        return std::nullopt;
    return v->toBool();
}

std::optional<QJsonObject> SettingsStore::object(const QString &key) const
{
    const auto v = value(key);
    if (!v || !v->isObject())
        return std::nullopt;
    return v->toObject();
}

std::optional<QJsonValue> MemorySettingsStore::value(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

void MemorySettingsStore::setValue(const QString &key, const QJsonValue &value)
{
    m_values.insert(key, value);
}

void MemorySettingsStore::remove(const QString &key)
{
    m_values.remove(key);
}

QStringList MemorySettingsStore::keys() const
{
    return m_values.keys();
}

FileSettingsStore::FileSettingsStore(const QString &filePath) : m_filePath(filePath)
{
    // A file left readable by others (an earlier version wrote it so) is
    // closed to them before anything else happens.
    OwnerOnly::restrict(m_filePath);
    // A missing or unreadable file, or one that does not hold a JSON object, leaves the store
    // empty; the next save then replaces that file.
    QFile file(m_filePath);
    if (file.open(QIODevice::ReadOnly)) {
        if (const auto object = Json::parseObject(file.readAll()))
            m_values = *object;
    }
}

QString FileSettingsStore::standardPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/com.tessaron.app/settings.json");
}

QString FileSettingsStore::legacySuitePath(const QString &suiteName)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u'/' + suiteName
        + QStringLiteral("/settings.json");
}

std::optional<QJsonValue> FileSettingsStore::value(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

void FileSettingsStore::setValue(const QString &key, const QJsonValue &value)
{
    // The value the file holds already is not written again (a client node
    // saves its active workspace on every sync); after a failed write it is.
    const auto stored = m_values.constFind(key);
    // Skipping an equal value avoids rewriting the file. A non-empty m_lastError means the file
    // may not hold the value, so the write is tried again.
    if (stored != m_values.constEnd() && stored.value() == value && m_lastError.isEmpty())
        return;
    m_values.insert(key, value);
    save();
}

void FileSettingsStore::remove(const QString &key)
{
    // Removing a key that is not there writes nothing.
    if (!m_values.contains(key))
        return;
    m_values.remove(key);
    save();
}

QStringList FileSettingsStore::keys() const
{
    return m_values.keys();
}

void FileSettingsStore::save()
{
    // QSaveFile writes to a temporary file and swaps it in on commit, so a failed write leaves the
    // old file whole. Failures are kept in m_lastError, and a successful commit clears it.
    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly)) {
        m_lastError = file.errorString();
        return;
    }
    // The new file replaces the old one whole, so its mode is set before a
    // byte is written.
    ::fchmod(file.handle(), kOwnerOnly);
    // Sorted keys make every save of the same values produce the same bytes.
    file.write(Json::write(m_values, {.sortKeys = true, .escapeSlash = false}));
    if (!file.commit()) {
        m_lastError = file.errorString();
        return;
    }
    m_lastError.clear();
}

namespace SettingsKeys {
QString current(const QString &name)
{
    return QStringLiteral("tessaron.%1.v1").arg(name);
}
QString legacyTwin(const QString &name)
{
    return QStringLiteral("brimlock.%1.v1").arg(name);
}
} // namespace SettingsKeys

namespace {
bool isNonEmpty(const QJsonValue &value)
{
    // Null, undefined and the empty string do not count; every other value, including false and 0,
    // does.
    if (value.isNull() || value.isUndefined())
        return false;
    if (value.isString())
        return !value.toString().isEmpty();
    return true;
}
} // namespace

std::optional<QJsonValue> readMigratingSetting(SettingsStore &standard, const SettingsStore *legacySuite,
    const QString &key, const QString &legacyKey, const std::function<bool(const QJsonValue &)> &counts)
{
    // Lookup order is the current key in standard, then the legacy key in standard, then the
    // legacy key in legacySuite when one is given. A value found only under a legacy key is
    // written under the current key in standard. For example, a current value of "" and a legacy
    // value of "abc" returns "abc" and stores it as current. The legacy entries are left as they
    // are.
    auto usable = [&](const std::optional<QJsonValue> &value) { return value && counts(*value); };
    const auto current = standard.value(key);
    if (usable(current))
        return current;
    std::optional<QJsonValue> twin = standard.value(legacyKey);
    if (!usable(twin) && legacySuite)
        twin = legacySuite->value(legacyKey);
    if (!usable(twin))
        return std::nullopt;
    standard.setValue(key, *twin);
    return twin;
}

std::optional<QJsonValue> readMigratingSetting(
    SettingsStore &standard, const SettingsStore *legacySuite, const QString &name)
{
    return readMigratingSetting(standard, legacySuite, SettingsKeys::current(name), SettingsKeys::legacyTwin(name),
        [](const QJsonValue &value) { return isNonEmpty(value); });
}
