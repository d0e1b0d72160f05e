/*
 * Defines the board widgets' logging category, which shows only warnings and above by default.
 */
#include "gui/board/BoardLogging.h"

// Debug and info messages stay hidden unless logging rules enable them.
Q_LOGGING_CATEGORY(lcBoardView, "tessaron.board.view", QtWarningMsg)
