#pragma once

#include <QObject>
#include <QPointer>
#include <QUuid>

class AlertDialog;
class AppState;
class CommandHistorySheet;
class MainWindowState;
class QDialog;
class QWidget;

// The sheets and alerts the main window presents as its state asks: the task
// composer, the command history, the error alert, the task-write alert and
// the delete-workspace and new-team prompts. Each sync opens, updates or
// closes its dialog to match the state, and a dismissal writes back to the
// state. Follows the state's announcements itself. Main thread only.
class WindowPresentations final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WindowPresentations)

public:
    // The dialogs are window-modal over `window`; the composer sheet covers
    // `sheetArea`, the part of the window it asks about (the detail column),
    // wherever that is on the screen. All four outlive this.
    WindowPresentations(AppState &appState, MainWindowState &state, QWidget *window, QWidget *sheetArea);
    ~WindowPresentations() override;

    void syncComposerSheet();
    void syncHistorySheet();
    // Shown while the last error message is set; any dismissal clears it.
    void syncErrorAlert();
    // Shown while task changes cannot be written; closed once they are.
    void syncTaskWriteAlert();
    void syncDeleteAlert();
    void syncCreateTeamAlert();

protected:
    // Keeps the composer sheet over its area while the window moves or
    // changes its size.
    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    // A row of the command history sheet was chosen.
    void historyEntryChosen(qint64 row);

private:
    // Lays the composer sheet over the sheet area: as wide and as high as the
    // area, at least as large as the sheet's own minimum.
    void placeComposerSheet();

    AppState &m_appState;
    MainWindowState &m_state;
    QWidget *m_window;
    QWidget *m_sheetArea;
    QPointer<QDialog> m_composerSheet;
    QUuid m_composerSheetID;
    QPointer<CommandHistorySheet> m_historySheet;
    QUuid m_historySheetID;
    QPointer<AlertDialog> m_errorAlert;
    QPointer<AlertDialog> m_taskWriteAlert;
    bool m_taskWritesFailing = false;
    QPointer<AlertDialog> m_deleteAlert;
    QPointer<AlertDialog> m_createTeamAlert;
};
