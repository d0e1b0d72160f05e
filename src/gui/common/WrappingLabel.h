#pragma once

#include <QLabel>

// Plain text that wraps to the width it is given and never asks for more:
// a long value without spaces (an id, a state's raw value, a key) breaks
// anywhere rather than widening its row. It still asks for its natural
// width where there is room.
class WrappingLabel final : public QLabel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WrappingLabel)

public:
    explicit WrappingLabel(QWidget *parent = nullptr);

    QSize minimumSizeHint() const override;
};
