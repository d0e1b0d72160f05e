// The library's log category: the program's own terminal category, so one
// rule shows or hides both.
#pragma once

#include <QLoggingCategory>

namespace termlib {

Q_DECLARE_LOGGING_CATEGORY(lcTermLibrary) // "tessaron.terminal"

} // namespace termlib
