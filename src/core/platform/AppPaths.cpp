/*
 * Builds the application's data folder under the platform's generic data location, or returns
 * empty when the platform reports none.
 */
#include "core/platform/AppPaths.h"

#include <QStandardPaths>

namespace AppPaths {

QString dataDirectory()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return QString();
    return base + u'/' + QLatin1String(kBundleIdentifier);
}

} // namespace AppPaths
