#pragma once

#include <QString>

#include <functional>

class QLibrary;

// Opens one of the program's own modules (a shared library built beside it
// and opened on first use, so its heavy dependencies stay out of every run
// that does not need them). Looked for, in this order: the path in the
// environment variable, the file beside the program, the build tree's path.
namespace ProgramModule {

struct Opened
{
    // Open for the rest of the run; null when no module could be opened.
    QLibrary *library = nullptr;
    QString path;
    // Why none could be opened, in words for the user.
    QString error;
};

struct Where
{
    const char *environmentVariable;
    QString fileName;
    QString buildPath;
    // Names the module in "… is not a <kind> module of this version".
    QString kind;
    // Shown when no candidate exists at all.
    QString notFound;
};

// `accept` resolves the module's symbols and says whether it is of this
// version; a library it refuses is closed again and the next one tried.
Opened open(const Where &where, const std::function<bool(QLibrary &)> &accept);

} // namespace ProgramModule
