#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class AppState;
class QButtonGroup;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

// The settings page: switches this instance between main-node and
// client-node mode and, in client-node mode, takes the main node's address,
// port and access token (or a pasted share link), saves them and asks for a
// sync. Keeps only its three drafts, filled from the application state each
// time the page is shown; input errors go to the window's error alert.
class NodeSettingsWidgetView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NodeSettingsWidgetView)

public:
    struct NormalizedConnection
    {
        QString host;
        std::optional<qint64> port; // nothing: no usable port was given
        QString token;

        friend bool operator==(const NormalizedConnection &, const NormalizedConnection &) = default;
    };

    explicit NodeSettingsWidgetView(AppState &appState, QWidget *parent = nullptr);
    ~NodeSettingsWidgetView() override;

    // Takes a bare host or a whole share link in the host field: the link's
    // host, and its port and token unless typed in their own fields.
    static NormalizedConnection normalizeClientNodeConnectionInput(
        const QString &hostInput, const QString &portInput, const QString &tokenInput);

    // Validates the drafts, writes the normalised values back into them,
    // saves the connection, then refreshes the health checks and syncs.
    void saveConnection();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QFrame *settingsCard(const QString &title, const std::optional<QString> &caption, QWidget *content);
    void fillDrafts();
    void refreshMode();
    void refreshSyncLines();
    void syncNow();

    AppState &m_appState;
    QButtonGroup *m_modeGroup = nullptr;
    QPushButton *m_mainNodeSegment = nullptr;
    QPushButton *m_clientNodeSegment = nullptr;
    QFrame *m_connectionCard = nullptr;
    QLineEdit *m_hostDraft = nullptr;
    QLineEdit *m_portDraft = nullptr;
    QLineEdit *m_tokenDraft = nullptr;
    QLabel *m_lastSync = nullptr;
    QLabel *m_syncError = nullptr;
};
