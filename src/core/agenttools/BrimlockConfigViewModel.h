#pragma once

#include "core/agenttools/JSONTreeNode.h"

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

// The model of the configuration viewer: finds the agent tool's main
// configuration and one per agent workspace under "~/.brimlock", remembers
// the chosen one and reads it into a JSON tree; the listing and the read run
// off the main thread. Reads only; used from the main thread only.
class BrimlockConfigViewModel final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BrimlockConfigViewModel)

public:
    static inline const QString kMainID = QStringLiteral("main");

    // One configuration the picker offers.
    struct AgentConfig
    {
        QString id; // "main" or the agent id
        std::optional<QString> agentId; // none for the main configuration
        QString configPath; // need not exist

        friend bool operator==(const AgentConfig &, const AgentConfig &) = default;
    };

    // What a load ends with: the tree, or a message that tells a missing file
    // apart from every other failure.
    struct LoadResult
    {
        std::optional<JSONTreeNode> tree;
        QString message;
        bool isMissing = false;
    };

    enum class Phase { idle, loading, loaded, failed };

    // Reads and parses one file; runs off the main thread.
    using Reader = std::function<LoadResult(const QString &path)>;

    explicit BrimlockConfigViewModel(QObject *parent = nullptr);
    // `reader` replaces the file read (tests hold a load back with it).
    explicit BrimlockConfigViewModel(Reader reader, QObject *parent = nullptr);
    ~BrimlockConfigViewModel() override;

    Phase phase() const { return m_phase; }
    // The tree while loaded.
    const std::optional<JSONTreeNode> &tree() const { return m_result.tree; }
    // The failure while failed.
    const QString &failureMessage() const { return m_result.message; }
    bool failureIsMissing() const { return m_result.isMissing; }

    const QList<AgentConfig> &availableConfigs() const { return m_availableConfigs; }
    const QString &selectedConfigId() const { return m_selectedConfigId; }
    void setSelectedConfigId(const QString &id);
    // From the id alone, whether or not discovery found it.
    QString selectedConfigPath() const;

    // Lists the configurations in the background, then publishes them; keeps
    // the choice when still found, else falls back to "main". A folder that
    // cannot be listed changes nothing but the list (main only). Only the
    // newest listing publishes.
    void discoverAvailableConfigs();
    // Reads the selected file in the background. Only the newest load
    // publishes its result: an older one that ends later is dropped.
    void loadSelectedConfig();

    // The file read every load uses by default.
    static LoadResult readConfigFile(const QString &path);

signals:
    void phaseChanged();
    void availableConfigsChanged();
    void selectedConfigIdChanged();

private:
    void setPhase(Phase phase);
    // The configurations under the tool's folder `tool`, and whether the
    // folder could be listed at all; runs off the main thread.
    struct Listing
    {
        QList<AgentConfig> configs;
        bool listed = false;
    };
    static Listing listConfigs(const QString &tool);

    Reader m_reader;
    Phase m_phase = Phase::idle;
    LoadResult m_result;
    QList<AgentConfig> m_availableConfigs;
    QString m_selectedConfigId = kMainID;
    quint64 m_generation = 0;
    quint64 m_discoveryGeneration = 0;
};
