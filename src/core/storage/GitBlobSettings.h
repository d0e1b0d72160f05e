#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// What, outside a repository's working tree, decides how git turns the
// working tree's files into blobs: the configuration (filters, line endings,
// symbolic links, file modes, case and the rest) and the attributes files
// that are not in the working tree.
namespace GitBlobSettings {

// A digest of every configuration file git reads for the repository at
// `repositoryRoot` (system, global, the repository's and its worktree's, and
// those they include), of the attributes files outside its working tree
// (system, global, the repository's "info/attributes") and of the variables
// that add settings or point git at other files. Read as the files are,
// without git; nothing when the repository's git folder cannot be found.
std::optional<QByteArray> digest(const QString &repositoryRoot);

} // namespace GitBlobSettings
