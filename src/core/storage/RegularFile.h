#pragma once

#include "core/common/Result.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

// Whole-file reads and atomic writes for the files the system keeps in
// folders that other programs also write to.
namespace RegularFile {

// Whether a symbolic link at the path itself is followed. Files the system
// keeps for itself at paths of its own are read with `refuse`, so a link
// planted there cannot hand out a file from elsewhere.
enum class Links { follow, refuse };

// Reads the whole file at `path`. Anything that is not a regular file (a
// folder, a FIFO, a device, a socket, and with Links::refuse a symbolic link)
// is refused without waiting on it, and a file longer than `maxBytes` is
// refused rather than read in part.
Result<QByteArray> read(
    const QString &path, std::optional<qint64> maxBytes = std::nullopt, Links links = Links::follow);
// As read(), handing `head` the bytes read so far once, as soon as there are
// `headBytes` of them, before reading on: a file of fewer bytes is only read
// whole.
Result<QByteArray> read(const QString &path, std::optional<qint64> maxBytes, Links links, qsizetype headBytes,
    const std::function<void(const QByteArray &)> &head);

// Whether a regular file exists at `path` (after following a link there only
// with Links::follow).
bool isRegularFile(const QString &path, Links links = Links::follow);

// Writes `bytes` to a temporary file beside `path` that then takes the old
// file's place, so readers see either the old or the new content, never a
// part of it.
Result<void> writeAtomically(const QString &path, const QByteArray &bytes);

// Creates `path` and any missing folders above it; an existing folder is no
// error, anything else in the way is.
Result<void> createFolders(const QString &path);

// Keeps `bytes` beside the other files of `folder` as
// "<prefix><UTC time><suffix>" ("-2", "-3"… added before the suffix when the
// name is taken), unless a kept copy with the same bytes already exists.
// False when the copy could not be written.
bool keepCopyOnce(
    const QString &folder, const QString &prefix, const QString &suffix, const QByteArray &bytes, const QDateTime &now);

} // namespace RegularFile
