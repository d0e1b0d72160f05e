/*
 * Defines the logging categories the header declares, each with QtInfoMsg as its lowest enabled
 * level, so debug messages stay off until logging rules turn them on while info and above pass.
 */
#include "core/common/Logging.h"

Q_LOGGING_CATEGORY(lcAsync, "tessaron.async", QtInfoMsg)
Q_LOGGING_CATEGORY(lcProcess, "tessaron.process", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStorage, "tessaron.storage", QtInfoMsg)
Q_LOGGING_CATEGORY(lcState, "tessaron.state", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAgents, "tessaron.agents", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAgentTools, "tessaron.agenttools", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBoard, "tessaron.board", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCloud, "tessaron.cloud", QtInfoMsg)
Q_LOGGING_CATEGORY(lcNode, "tessaron.node", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTerminal, "tessaron.terminal", QtInfoMsg)
