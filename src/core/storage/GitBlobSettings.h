#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// What, outside a repository's working tree, decides how git turns the
// working tree's files into blobs and which files a capture stages: the
// settings of line endings, filters, symbolic links, file modes, case and
// path checks, and the attributes files that are not in the working tree.
namespace GitBlobSettings {

// A digest of those settings as git takes them from every source it reads
// (the system, global, repository and worktree configuration files, the
// files they include, with or without a condition, and the settings given
// in the environment), with what the conditions of those includes look at,
// and of what the attributes files outside the working tree hold (system,
// global or core.attributesFile, the repository's "info/attributes"). Other
// settings (branches, remotes, aliases, …) leave it as it is. Read from the
// files as git reads them, without running git; nothing when the
// repository's git folder cannot be found.
std::optional<QByteArray> digest(const QString &repositoryRoot);

} // namespace GitBlobSettings
