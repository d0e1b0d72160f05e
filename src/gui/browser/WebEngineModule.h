#pragma once

#include "gui/browser/WebContent.h"

#include <QProcessEnvironment>
#include <QString>

// Opens the web-engine module on first use and builds web views from it.
namespace WebEngineModule {

// Builds a web view under `parent`; on failure returns null and says why in
// `error` (the module missing, or one of another version).
WebContent *createContent(QWidget *parent, QString *error = nullptr);

// Why the engine cannot start for a user `effectiveUserID` with these
// environment variables, or empty when it can: as root its sandbox cannot
// start, and the engine's helper would end the whole program.
QString startProblem(uint effectiveUserID, const QProcessEnvironment &environment);

// True once a web view has been built (the engine runs), or once it is known
// that none can be: building the next one no longer takes a while.
bool hasStarted();

// Where the module was found, empty before the first use or on failure.
QString loadedPath();

} // namespace WebEngineModule
