#include "core/storage/GitIndexFile.h"

#include <cstring>

namespace {

quint32 bigEndian32(const uchar *at)
{
    return quint32(at[0]) << 24 | quint32(at[1]) << 16 | quint32(at[2]) << 8 | quint32(at[3]);
}

quint16 bigEndian16(const uchar *at)
{
    return quint16(quint16(at[0]) << 8 | at[1]);
}

// Flags of an entry (its last two bytes before the name), and of the second
// pair a version 3 entry may add.
constexpr quint16 kAssumeValid = 0x8000;
constexpr quint16 kExtended = 0x4000;
constexpr quint16 kStage = 0x3000;

// The root of a cache-tree extension, when it covers `entries` entries.
QString rootTree(QByteArrayView payload, quint32 entries, qsizetype hashBytes)
{
    // "<path>\0<entry count> <subtree count>\n<object name>", the root first
    // with an empty path; an entry count of -1 marks a tree to be computed.
    if (payload.isEmpty() || payload.at(0) != '\0')
        return {};
    const qsizetype space = payload.indexOf(' ');
    const qsizetype lineEnd = payload.indexOf('\n');
    if (space < 1 || lineEnd < space)
        return {};
    bool ok = false;
    const qint64 covered = payload.sliced(1, space - 1).toLongLong(&ok);
    if (!ok || covered != qint64(entries) || payload.size() - (lineEnd + 1) < hashBytes)
        return {};
    return QString::fromLatin1(payload.sliced(lineEnd + 1, hashBytes).toByteArray().toHex());
}

bool isAttributesFile(QByteArrayView name)
{
    static constexpr QByteArrayView kName(".gitattributes");
    return name == kName || (name.endsWith(kName) && name.at(name.size() - kName.size() - 1) == '/');
}

} // namespace

std::optional<GitIndexFile> GitIndexFile::read(QByteArrayView bytes, qsizetype hashBytes)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.data());
    const qsizetype size = bytes.size();
    if (size < 12 + hashBytes || std::memcmp(data, "DIRC", 4) != 0)
        return std::nullopt;
    const quint32 version = bigEndian32(data + 4);
    if (version < 2 || version > 4)
        return std::nullopt;
    const quint32 count = bigEndian32(data + 8);
    // The entries and extensions end where the checksum begins.
    const qsizetype end = size - hashBytes;
    // ctime, mtime, dev, ino, mode, uid, gid, size (4 bytes each), the
    // object name and the flags.
    const qsizetype fixed = 40 + hashBytes + 2;

    GitIndexFile index;
    QByteArray name; // a version 4 name is given against the one before it
    qsizetype at = 12;
    for (quint32 i = 0; i < count; ++i) {
        const qsizetype start = at;
        if (end - at < fixed)
            return std::nullopt;
        const quint32 mode = bigEndian32(data + at + 24);
        const QByteArrayView object(data + at + 40, hashBytes);
        const quint16 flags = bigEndian16(data + at + 40 + hashBytes);
        at += fixed;
        if (flags & (kAssumeValid | kStage))
            index.trustsMoreThanStatData = true;
        if (flags & kExtended) {
            if (version < 3 || end - at < 2)
                return std::nullopt;
            if (bigEndian16(data + at) != 0)
                index.trustsMoreThanStatData = true;
            at += 2;
        }
        const auto *nul = static_cast<const uchar *>(std::memchr(data + at, 0, size_t(end - at)));
        QByteArrayView entryName;
        if (version == 4) {
            // How many bytes of the previous name to drop (git's varint),
            // then what follows them, up to a NUL.
            if (at >= end)
                return std::nullopt;
            uchar c = data[at++];
            quint64 drop = c & 0x7f;
            while (c & 0x80) {
                if (at >= end || drop > quint64(name.size()))
                    return std::nullopt;
                c = data[at++];
                drop = ((drop + 1) << 7) | (c & 0x7f);
            }
            nul = static_cast<const uchar *>(std::memchr(data + at, 0, size_t(end - at)));
            if (!nul || drop > quint64(name.size()))
                return std::nullopt;
            name.truncate(name.size() - qsizetype(drop));
            name.append(reinterpret_cast<const char *>(data + at), qsizetype(nul - (data + at)));
            entryName = name;
            at = qsizetype(nul - data) + 1;
        } else {
            if (!nul)
                return std::nullopt;
            entryName = QByteArrayView(data + at, qsizetype(nul - (data + at)));
            // Padded with one to eight NULs to a multiple of eight bytes.
            at = start + ((qsizetype(nul - data) - start + 8) & ~qsizetype(7));
            if (at > end)
                return std::nullopt;
        }
        if (isAttributesFile(entryName)) {
            index.attributes += entryName.toByteArray() + '\0' + QByteArray::number(mode, 8) + ' '
                + object.toByteArray().toHex() + '\n';
        }
    }

    while (at < end) {
        if (end - at < 8)
            return std::nullopt;
        const QByteArrayView signature(data + at, 4);
        const quint32 length = bigEndian32(data + at + 4);
        at += 8;
        if (quint64(end - at) < length)
            return std::nullopt;
        const QByteArrayView payload(data + at, qsizetype(length));
        at += qsizetype(length);
        // An extension named in lower case must be understood to read the
        // index at all; of the others, these two let git skip files.
        const bool required = !(signature.at(0) >= 'A' && signature.at(0) <= 'Z');
        if (signature == QByteArrayView("TREE"))
            index.tree = rootTree(payload, count, hashBytes);
        else if (required || signature == QByteArrayView("FSMN") || signature == QByteArrayView("UNTR"))
            index.trustsMoreThanStatData = true;
    }
    return index;
}
