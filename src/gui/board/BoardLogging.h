#pragma once

#include <QLoggingCategory>

// The board's widgets: drops, diff sheets, patch reads, log downloads.
// QT_LOGGING_RULES="tessaron.board.view.debug=true" shows every step.
Q_DECLARE_LOGGING_CATEGORY(lcBoardView) // "tessaron.board.view"
