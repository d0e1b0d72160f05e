/*
 * Maps the views' symbol names to icon names of the Breeze dark theme through one sorted table. It
 * also registers that theme once for QIcon. registerTheme sets the search path and theme name that
 * QIcon::fromTheme looks under, so icon finds nothing before it has run. themeName searches the
 * table, and icon turns its result into a theme icon. TESSARON_EMBEDDED_ICON_THEME decides at
 * compile time whether the icons come from resources built into the program or from the system
 * theme file.
 */
#include "gui/common/SymbolIcons.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QResource>

#include <algorithm>
#include <iterator>

#ifdef TESSARON_EMBEDDED_ICON_THEME
// In no namespace, as the resource's initialiser is.
static void registerEmbeddedIcons()
{
    Q_INIT_RESOURCE(tessaron_icons);
}
#endif

namespace {

// One row of the table: a symbol name and the theme icon it stands for. Several symbols may share
// one theme name, as chart.bar and chart.bar.fill do.
struct Entry
{
    const char *symbol;
    const char *theme;
};

// Keep sorted by symbol name: lookups use a binary search.
constexpr Entry kTable[] = {
    {"arrow.clockwise", "view-refresh"},
    {"arrow.down.right.and.arrow.up.left", "view-restore"},
    {"arrow.triangle.branch", "vcs-branch"},
    {"arrow.turn.down.right", "go-next"},
    {"arrow.up.left.and.arrow.down.right", "view-fullscreen"},
    {"bolt.fill", "flash"},
    {"book.fill", "help-contents"},
    {"chart.bar", "office-chart-bar"},
    {"chart.bar.fill", "office-chart-bar"},
    {"chart.bar.xaxis", "view-statistics"},
    {"checkmark", "dialog-ok"},
    {"checkmark.circle.fill", "dialog-ok-apply"},
    {"chevron.down", "arrow-down"},
    {"chevron.down.square", "go-down"},
    {"chevron.right", "arrow-right"},
    {"chevron.up.square", "go-up"},
    {"doc.badge.questionmark", "dialog-question"},
    {"doc.on.doc", "edit-copy"},
    {"doc.text", "document-preview"},
    {"doc.text.magnifyingglass", "document-preview"},
    {"exclamationmark.circle", "emblem-important"},
    {"exclamationmark.triangle", "dialog-warning"},
    {"exclamationmark.triangle.fill", "dialog-warning"},
    {"folder", "folder"},
    {"folder.badge.plus", "folder-new"},
    {"folder.badge.questionmark", "emblem-question"},
    {"gearshape", "configure"},
    {"gearshape.2.fill", "configure"},
    {"hammer.fill", "run-build"},
    {"heart.text.square", "emblem-favorite"},
    {"line.3.horizontal", "application-menu"},
    {"magnifyingglass", "edit-find"},
    {"memorychip", "media-flash-memory-stick"},
    {"minus.circle", "list-remove"},
    {"person.2.fill", "system-users"},
    {"person.2.wave.2.fill", "im-user"},
    {"person.3", "system-users"},
    {"person.3.fill", "system-users"},
    {"person.crop.circle", "user-identity"},
    {"person.crop.circle.badge.clock", "user-away-extended"},
    {"person.crop.circle.fill", "user"},
    {"pin.slash.fill", "window-unpin"},
    {"play.circle", "media-playback-start"},
    {"plus", "list-add"},
    {"plus.circle", "list-add"},
    {"sidebar.right", "view-right-new"},
    {"sidebar.trailing", "view-right-close"},
    {"sparkles", "tools-wizard"},
    {"square.and.arrow.down", "document-save"},
    {"square.grid.2x2", "view-grid"},
    {"square.split.2x1", "view-split-left-right"},
    {"square.split.2x1.fill", "view-split-left-right"},
    {"square.stack.3d.up.fill", "view-list-details"},
    {"stop.circle", "media-playback-stop"},
    {"stop.fill", "media-playback-stop"},
    {"terminal", "akonadiconsole"},
    {"terminal.fill", "dialog-scripts"},
    {"xmark", "window-close"},
    {"xmark.circle.fill", "dialog-close"},
};

#ifndef TESSARON_EMBEDDED_ICON_THEME
// The system's Breeze dark resource file and the resource path it is mounted at. Together with the
// search path ":/icons" and the theme name set below, these make QIcon look under
// ":/icons/breeze-dark".
constexpr auto kResourceFile = "/usr/share/icons/breeze-dark/breeze-icons-dark.rcc";
constexpr auto kResourceRoot = "/icons/breeze-dark";
#endif

// Compares with qstrcmp, byte by byte, which is the order that themeName's lower_bound assumes. A
// name that is a prefix of another sorts first, so "plus" comes before "plus.circle".
bool tableIsSorted()
{
    return std::is_sorted(std::begin(kTable), std::end(kTable),
        [](const Entry &a, const Entry &b) { return qstrcmp(a.symbol, b.symbol) < 0; });
}

} // namespace

namespace SymbolIcons {

bool registerTheme()
{
    // The lambda runs on the first call only, and its result, true or false, is kept. After a
    // missing file, every later call returns false without looking again.
    static const bool registered = [] {
        // This check runs in debug builds only. An unsorted table would make the binary search in
        // themeName skip rows.
        Q_ASSERT(tableIsSorted());
#ifdef TESSARON_EMBEDDED_ICON_THEME
        // The icons in use, copied out of the theme file at build time.
        registerEmbeddedIcons();
#else
        const QString file = QString::fromLatin1(kResourceFile);
        if (!QFileInfo(file).isFile())
            return false;
        if (!QResource::registerResource(file, QString::fromLatin1(kResourceRoot)))
            return false;
        // Registered for the application's life; let go of as it ends.
        qAddPostRoutine([] {
            QResource::unregisterResource(QString::fromLatin1(kResourceFile), QString::fromLatin1(kResourceRoot));
        });
#endif
        QIcon::setThemeSearchPaths({QStringLiteral(":/icons")});
        QIcon::setThemeName(QStringLiteral("breeze-dark"));
        return true;
    }();
    return registered;
}

QString themeName(const QString &symbolName)
{
    const QByteArray key = symbolName.toUtf8();
    // lower_bound gives the first row not below the key, so the name still has to be compared for
    // equality. For example, "plus" lands on its own row and yields "list-add", while "plu" also
    // lands on the "plus" row and fails the check.
    const auto found = std::lower_bound(std::begin(kTable), std::end(kTable), key,
        [](const Entry &entry, const QByteArray &wanted) { return qstrcmp(entry.symbol, wanted.constData()) < 0; });
    if (found == std::end(kTable) || key != found->symbol)
        return {};
    return QString::fromLatin1(found->theme);
}

QIcon icon(const QString &symbolName)
{
    const QString name = themeName(symbolName);
    // An empty name skips the theme lookup. A known name can still give a null icon when the theme
    // was not registered or has no such icon.
    return name.isEmpty() ? QIcon() : QIcon::fromTheme(name);
}

QStringList symbolNames()
{
    QStringList names;
    // The names are listed in table order, which is sorted by qstrcmp.
    for (const Entry &entry : kTable)
        names.append(QString::fromLatin1(entry.symbol));
    return names;
}

} // namespace SymbolIcons
