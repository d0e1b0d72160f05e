/*
 * Takes group and other permission bits off a regular file or folder seen through lstat, so links
 * are not followed; a missing path counts as success.
 */
#include "core/common/OwnerOnly.h"

#include <QFile>
#include <cerrno>
#include <sys/stat.h>

namespace OwnerOnly {

bool restrict(const QString &path)
{
    struct stat status
    {
    };
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &status) != 0)
        return errno == ENOENT;
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return false;
    const mode_t permissions = status.st_mode & 07777;
    // Example: 0754 becomes 0700, and setuid, setgid and sticky bits stay.
    const mode_t ownerOnly = permissions & ~mode_t(S_IRWXG | S_IRWXO);
    return ownerOnly == permissions || ::chmod(native.constData(), ownerOnly) == 0;
}

} // namespace OwnerOnly
