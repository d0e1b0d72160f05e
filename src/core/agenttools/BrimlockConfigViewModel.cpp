/*
 * Builds the state behind the configuration picker. Discovery lists "~/.brimlock" in the
 * background and publishes the main entry plus each workspace folder that holds a SOUL.md. Loading
 * reads the chosen file through the injected reader and moves the phase to loading, then to loaded
 * or failed. Both background jobs carry a generation number, bumped on the main thread, and a
 * reply whose number no longer matches is dropped. The selected id decides the path whether or not
 * discovery found it. Discovery resets the id to "main" only when a successful listing no longer
 * contains it.
 */
#include "core/agenttools/BrimlockConfigViewModel.h"

#include "core/common/Background.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kWorkspacePrefix = QStringLiteral("workspace-");
const QString kConfigName = QStringLiteral("brimlock.json");

QString toolFolder()
{
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.brimlock"));
}

} // namespace

// Delegates to the reader constructor with readConfigFile, so default loads and injected test
// loads take the same path through loadSelectedConfig.
BrimlockConfigViewModel::BrimlockConfigViewModel(QObject *parent)
    : BrimlockConfigViewModel(&BrimlockConfigViewModel::readConfigFile, parent)
{
}

BrimlockConfigViewModel::BrimlockConfigViewModel(Reader reader, QObject *parent)
    : QObject(parent), m_reader(std::move(reader))
{
}

BrimlockConfigViewModel::~BrimlockConfigViewModel() = default;

void BrimlockConfigViewModel::setSelectedConfigId(const QString &id)
{
    // An unchanged id emits nothing, so listeners are not told of a repeated choice.
    if (m_selectedConfigId == id)
        return;
    m_selectedConfigId = id;
    emit selectedConfigIdChanged();
}

QString BrimlockConfigViewModel::selectedConfigPath() const
{
    // For example, id "beta" maps to <home>/.brimlock/workspace-beta/brimlock.json, while "main"
    // maps to the file directly inside the tool folder.
    if (m_selectedConfigId == kMainID)
        return toolFolder() + u'/' + kConfigName;
    return toolFolder() + u'/' + kWorkspacePrefix + m_selectedConfigId + u'/' + kConfigName;
}

BrimlockConfigViewModel::Listing BrimlockConfigViewModel::listConfigs(const QString &tool)
{
    // The listing starts with the main entry (no agent id), so even a missing or unreadable folder
    // offers one choice; listed stays false unless the scan below runs.
    Listing listing {{{kMainID, std::nullopt, tool + u'/' + kConfigName}}, false};
    QList<AgentConfig> &configs = listing.configs;
    const QFileInfo folder(tool);
    // A folder without both read and search permission cannot be listed, so the main-only listing
    // is returned unlisted.
    if (!folder.isDir() || !folder.isReadable() || !folder.isExecutable())
        return listing;
    const QFileInfoList entries
        = QDir(tool).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (!name.startsWith(kWorkspacePrefix))
            continue;
        const QString agentID = name.mid(kWorkspacePrefix.size());
        // A bare "workspace-" folder gives an empty id and is skipped, as is a workspace without
        // SOUL.md; brimlock.json itself need not exist. For example, "workspace-beta" with SOUL.md
        // gives id and agentId "beta".
        if (agentID.isEmpty() || !QFileInfo::exists(entry.filePath() + QStringLiteral("/SOUL.md")))
            continue;
        configs.append({agentID, agentID, entry.filePath() + u'/' + kConfigName});
    }
    listing.listed = true;
    return listing;
}

void BrimlockConfigViewModel::discoverAvailableConfigs()
{
    // The folder may sit on a slow or hung file system: it is listed off the
    // main thread, and only the newest listing is published.
    const quint64 generation = ++m_discoveryGeneration;
    // The folder path is computed on the main thread and captured by value; listConfigs is static,
    // so the worker reads no member.
    Background::run([tool = toolFolder()] { return listConfigs(tool); }, this,
        [this, generation](Listing listing) {
            if (generation != m_discoveryGeneration)
                return;
            // Published even when listing failed, which leaves main as the only entry.
            m_availableConfigs = std::move(listing.configs);
            emit availableConfigsChanged();
            // A failed listing leaves the current selection untouched.
            if (!listing.listed)
                return;
            const bool found = std::any_of(m_availableConfigs.begin(), m_availableConfigs.end(),
                [&](const AgentConfig &config) { return config.id == m_selectedConfigId; });
            // For example, if "beta" is selected but its folder was removed, the new list lacks
            // it, so the selection falls back to "main" and selectedConfigIdChanged fires.
            if (!found)
                setSelectedConfigId(kMainID);
        });
}

void BrimlockConfigViewModel::loadSelectedConfig()
{
    const quint64 generation = ++m_generation;
    setPhase(Phase::loading);
    // The path is fixed now, so a selection change after this call does not alter this load.
    const QString path = selectedConfigPath();
    // The reader is copied into the job, so the worker never touches m_reader.
    Background::run([reader = m_reader, path] { return reader(path); }, this,
        [this, generation](LoadResult result) {
            // A quick change of the choice starts a newer load: the older
            // file's tree must not land under the newer file's name.
            if (generation != m_generation)
                return;
            m_result = std::move(result);
            // A result without a tree counts as failed, a missing file included; failureIsMissing
            // tells the two apart.
            setPhase(m_result.tree ? Phase::loaded : Phase::failed);
        });
}

void BrimlockConfigViewModel::setPhase(Phase phase)
{
    // Entering idle or loading drops the previous tree and message, so tree() and failureMessage()
    // only hold data in the phase they belong to.
    if (phase != Phase::loaded && phase != Phase::failed)
        m_result = {};
    m_phase = phase;
    // Emitted even when the phase is unchanged, such as a second load while one is still loading.
    emit phaseChanged();
}

BrimlockConfigViewModel::LoadResult BrimlockConfigViewModel::readConfigFile(const QString &path)
{
    const QFileInfo info(path);
    // Only this case sets isMissing; every other failure carries the "Failed to parse" prefix,
    // open and read errors included.
    if (!info.exists())
        return {std::nullopt, QStringLiteral("No config found at ") + path + u'.', true};
    const QString prefix = QStringLiteral("Failed to parse ") + path + QStringLiteral(": ");
    if (info.isDir())
        return {std::nullopt, prefix + QStringLiteral("Is a directory"), false};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, prefix + file.errorString(), false};
    const QByteArray bytes = file.readAll();
    // readAll returns whatever it got; checking error() catches a read that failed part way.
    if (file.error() != QFileDevice::NoError)
        return {std::nullopt, prefix + file.errorString(), false};
    Result<JSONTreeNode> parsed = JSONTreeNode::parseDocument(bytes);
    if (!parsed)
        return {std::nullopt, prefix + parsed.errorMessage(), false};
    return {std::move(parsed).value(), QString(), false};
}
