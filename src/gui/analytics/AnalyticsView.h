#pragma once

#include "core/analytics/AnalyticsViewModel.h"
#include "core/model/BL_Workspace.h"

#include <QList>
#include <QUuid>
#include <QWidget>
#include <memory>
#include <optional>

class AnalyticsChartView;
class LeaderboardScroll;
class QButtonGroup;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

// The analytics page: the header with the charted scope and Refresh, the
// global task summary, the range and scope pickers, the hourly outcome chart
// with its legend and the all-time submitter leaderboard. It owns its model
// for as long as it lives; the main window makes it when the page is chosen
// and drops it when another is. Read-only; it never waits on the files.
class AnalyticsView final : public QWidget
{
    Q_OBJECT

public:
    AnalyticsView(QList<BL_Workspace> projects, std::optional<QUuid> activeProjectID,
        AnalyticsViewModel::TaskSnapshotProvider taskSnapshotProvider, QString dataDirectory,
        AnalyticsViewModelOptions options = {}, QWidget *parent = nullptr);
    ~AnalyticsView() override;

    // New inputs from the window; a change (compared by value) binds and
    // refreshes the model.
    void setInputs(const QList<BL_Workspace> &projects, const std::optional<QUuid> &activeProjectID);

    AnalyticsViewModel &model() { return *m_model; }
    AnalyticsChartView *chartView() const { return m_chart; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildHeader(QVBoxLayout *page);
    void buildSummary(QVBoxLayout *page);
    void buildControls(QVBoxLayout *page);
    void buildContent(QVBoxLayout *page);
    void bindAndRefresh();

    void syncHeader();
    void syncChips();
    void syncSummaries();
    void syncControls();
    void syncProjectPicker();
    void syncContent();
    void syncChart();
    void syncLeaderboard();

    QList<BL_Workspace> m_projects;
    std::optional<QUuid> m_activeProjectID;
    AnalyticsViewModel::TaskSnapshotProvider m_taskSnapshotProvider;
    std::unique_ptr<AnalyticsViewModel> m_model;
    bool m_appeared = false;

    QLabel *m_scopeLabel = nullptr;
    QLabel *m_knownTasks = nullptr;
    QLabel *m_touchedTasks = nullptr;
    QHBoxLayout *m_summaryCards = nullptr;
    QList<QWidget *> m_cards;
    QWidget *m_controls = nullptr;
    QButtonGroup *m_rangeGroup = nullptr;
    QButtonGroup *m_scopeGroup = nullptr;
    QWidget *m_projectPickerBox = nullptr;
    QComboBox *m_projectPicker = nullptr;
    QStackedWidget *m_content = nullptr;
    QWidget *m_noProject = nullptr;
    QWidget *m_noData = nullptr;
    QWidget *m_chartSection = nullptr;
    AnalyticsChartView *m_chart = nullptr;
    LeaderboardScroll *m_leaderboardScroll = nullptr;
    QVBoxLayout *m_leaderboardRows = nullptr;
    QList<QWidget *> m_rows;
};
