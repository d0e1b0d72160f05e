#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// What a git index file (versions 2 to 4) holds, read from its bytes: the
// tree its entries make, its ".gitattributes" entries, and whether git would
// take a file as unchanged on more than its stat data.
struct GitIndexFile
{
    // The tree of all its entries as its cache-tree records it (what git
    // writes for the index while nothing in it changes); empty when the
    // cache-tree does not cover every entry.
    QString tree;
    // Each entry named ".gitattributes" at any depth: its path, NUL, its mode
    // in octal, a blank, its object name in hex and a line feed.
    QByteArray attributes;
    // An entry is marked assume-unchanged, skip-worktree or intent-to-add, or
    // is a stage of a merge; or the index carries a file system monitor's
    // record, the untracked files' cache, or an extension that git must
    // understand to read it (a split or sparse index).
    bool trustsMoreThanStatData = false;

    // The index in `bytes`, whose object names are `hashBytes` long (20 for
    // SHA-1, 32 for SHA-256); nothing when the bytes are not a whole index.
    // The trailing checksum is not verified (git does not either).
    static std::optional<GitIndexFile> read(QByteArrayView bytes, qsizetype hashBytes);
};
