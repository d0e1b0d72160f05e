/*
 * Builds a centred column of title, selectable address, reason and a retry button, shown instead
 * of a page that failed to load. setFailure fills the two text labels and may be called again for
 * each new failure; the button click is forwarded as retryRequested.
 */
#include "gui/browser/WebLoadFailureNotice.h"

#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

WebLoadFailureNotice::WebLoadFailureNotice(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("webPreviewLoadFailure"));
    // Lets the style sheet paint this widget's background by its object name.
    setAttribute(Qt::WA_StyledBackground);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);
    // A stretch of 1 above and 2 below sits the block somewhat above the vertical centre.
    column->addStretch(1);
    auto *title = new QLabel(QStringLiteral("This page could not be loaded"), this);
    title->setObjectName(QStringLiteral("webPreviewLoadFailureTitle"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    m_address = new QLabel(this);
    m_address->setObjectName(QStringLiteral("webPreviewLoadFailureAddress"));
    // Addresses are shown as plain text, so markup in a URL is never rendered.
    m_address->setTextFormat(Qt::PlainText);
    m_address->setAlignment(Qt::AlignCenter);
    m_address->setWordWrap(true);
    m_address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_address);
    m_reason = new QLabel(this);
    m_reason->setObjectName(QStringLiteral("webPreviewLoadFailureReason"));
    m_reason->setTextFormat(Qt::PlainText);
    m_reason->setAlignment(Qt::AlignCenter);
    m_reason->setWordWrap(true);
    column->addWidget(m_reason);
    auto *retry = new QPushButton(QStringLiteral("Try Again"), this);
    retry->setObjectName(QStringLiteral("webPreviewRetryButton"));
    // The button's click is re-emitted directly as the notice's own signal.
    connect(retry, &QPushButton::clicked, this, &WebLoadFailureNotice::retryRequested);
    column->addWidget(retry, 0, Qt::AlignHCenter);
    column->addStretch(2);
}

WebLoadFailureNotice::~WebLoadFailureNotice() = default;

void WebLoadFailureNotice::setFailure(const QUrl &url, const QString &reason)
{
    m_address->setText(url.toString());
    m_reason->setText(reason);
}
