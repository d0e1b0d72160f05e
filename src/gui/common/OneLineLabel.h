#pragma once

#include <QLabel>

// A label that keeps its text on one line: when the text does not fit its
// width it is shortened with "…" (at the end unless told otherwise) and the
// whole text becomes the tool tip. It styles like any QLabel.
class OneLineLabel final : public QLabel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OneLineLabel)

public:
    explicit OneLineLabel(QWidget *parent = nullptr);

    // The whole text; QLabel::text() is what is shown at the current width.
    QString fullText() const { return m_fullText; }
    void setText(const QString &text);
    // Where the ellipsis goes; Qt::ElideRight by default.
    void setElideMode(Qt::TextElideMode mode);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void fit();

    QString m_fullText;
    Qt::TextElideMode m_elideMode = Qt::ElideRight;
};
