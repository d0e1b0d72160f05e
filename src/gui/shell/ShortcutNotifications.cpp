/*
 * Keeps one shared instance whose post forwards every name and object to listeners of posted.
 */
#include "gui/shell/ShortcutNotifications.h"

ShortcutNotifications &ShortcutNotifications::shared()
{
    static ShortcutNotifications center;
    return center;
}

void ShortcutNotifications::post(const QString &name, const QVariant &object)
{
    emit posted(name, object);
}
