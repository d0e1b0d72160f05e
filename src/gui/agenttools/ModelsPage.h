#pragma once

#include "core/agenttools/ModelUsageSnapshot.h"

#include <QWidget>
#include <memory>

class AppState;
class BusyButton;
class ModelsSidebarViewModel;
class QLabel;
class QVBoxLayout;

// A bar of a percent: the track, and over it the filled part coloured by the
// value (red at 20 or below, yellow up to 50, green above).
class UsageBar final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UsageBar)

public:
    enum class Tone { low, medium, high };

    explicit UsageBar(double percent, QWidget *parent = nullptr);
    ~UsageBar() override;

    // Within 0…100; not a number counts as 0.
    static double clamped(double percent);
    static Tone tone(double clampedPercent);
    // Two decimals with a point in every locale.
    static QString decimal(double value);

    double percent() const { return m_percent; }
    Tone tone() const { return tone(m_percent); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_percent;
};

// The model-usage page: one card per provider with the short window's used
// and remaining percent, its reset, the monthly figures and the credits left.
// Shows the application's prefetched usage at once when it has some, else
// reads it; follows later prefetched reads.
class ModelsPage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ModelsPage)

public:
    explicit ModelsPage(AppState &appState, QWidget *parent = nullptr);
    ~ModelsPage() override;

    ModelsSidebarViewModel &model() const { return *m_model; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void rebuild();
    QWidget *makeCard(const ModelUsageSnapshot &snapshot, QWidget *parent);

    AppState &m_appState;
    std::unique_ptr<ModelsSidebarViewModel> m_model;
    bool m_appeared = false;
    BusyButton *m_refresh = nullptr;
    QLabel *m_lastUpdated = nullptr;
    QWidget *m_body = nullptr;
    QVBoxLayout *m_bodyLayout = nullptr;
};
