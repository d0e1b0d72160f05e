#pragma once

#include <QString>

// Keeps what holds the user's prompts, outputs and tokens to the user alone:
// takes every group and other permission off a file or folder, and adds none
// (a file the user made read-only stays read-only). Links are not followed;
// something that is neither a regular file nor a folder is left alone, and so
// is a path that does not exist. Returns whether the entry is now kept to its
// owner (true for a path that does not exist).
namespace OwnerOnly {

bool restrict(const QString &path);

} // namespace OwnerOnly
