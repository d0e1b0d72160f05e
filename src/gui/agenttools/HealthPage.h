#pragma once

#include "core/agenttools/HealthCheckResult.h"

#include <QWidget>
#include <memory>
#include <optional>

class AppState;
class BusyButton;
class QLabel;
class QVBoxLayout;
class SystemHealthViewModel;
class TerminalSection;

// One health check: title, status badge, command and output.
class HealthCheckCard final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HealthCheckCard)

public:
    explicit HealthCheckCard(const HealthCheckResult &result, QWidget *parent = nullptr);
    ~HealthCheckCard() override;
};

// The health page: the latest batch of checks as a summary line and a card
// each, a button that runs a new batch, and a terminal to repair what the
// checks report. Shows the application's snapshot at once when there is one
// and runs a batch only when there is none; follows later snapshots.
class HealthPage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HealthPage)

public:
    static inline const QString kSessionKey = QStringLiteral("system-health-terminal");
    static constexpr double defaultTerminalHeight = 320;
    static constexpr double maximumTerminalHeight = 1000;

    explicit HealthPage(AppState &appState, QWidget *parent = nullptr);
    ~HealthPage() override;

    SystemHealthViewModel &model() const { return *m_model; }
    TerminalSection *terminalSection() const { return m_terminal; }
    // The active workspace's folder, else the home folder.
    QString terminalWorkingDirectory() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void runChecks();
    void rebuild();

    AppState &m_appState;
    std::unique_ptr<SystemHealthViewModel> m_model;
    bool m_appeared = false;
    BusyButton *m_run = nullptr;
    QLabel *m_lastUpdated = nullptr;
    QLabel *m_summary = nullptr;
    QWidget *m_cards = nullptr;
    QVBoxLayout *m_cardsLayout = nullptr;
    TerminalSection *m_terminal = nullptr;
};
