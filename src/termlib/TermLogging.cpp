/*
 * Defines the library's log category, enabled from info messages upward by default.
 */
#include "termlib/TermLogging.h"

namespace termlib {

Q_LOGGING_CATEGORY(lcTermLibrary, "tessaron.terminal", QtInfoMsg)

} // namespace termlib
