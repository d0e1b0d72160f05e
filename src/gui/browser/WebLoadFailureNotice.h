#pragma once

#include <QWidget>

class QLabel;
class QUrl;

// What a web view shows in place of its page when a page could not be
// loaded: "This page could not be loaded", the address, the reason and a
// "Try Again" button, on the window's dark panel (never the web engine's own
// error page).
class WebLoadFailureNotice final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebLoadFailureNotice)

public:
    explicit WebLoadFailureNotice(QWidget *parent = nullptr);
    ~WebLoadFailureNotice() override;

    void setFailure(const QUrl &url, const QString &reason);

signals:
    void retryRequested();

private:
    QLabel *m_address = nullptr;
    QLabel *m_reason = nullptr;
};
