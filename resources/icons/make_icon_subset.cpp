// Build tool: copies out of the Breeze dark theme's resource file the icons
// the program shows (the symbol table's theme names) and those Qt's own
// widgets and dialogs ask the theme for, with the theme's index, into a
// folder with a .qrc that lists them. The program embeds that small theme
// instead of mapping the whole resource file, which holds every icon of the
// theme in every size.
//
//   make_icon_subset <theme .rcc> <file of extra names> <output folder>
//
// Every file of a wanted name is copied, in every size and folder of the
// theme, and so are the shorter names the theme lookup falls back to
// ("media-playback-start", "media-playback", "media"): a lookup in the
// small theme finds exactly what it found in the whole one.
#include "gui/common/SymbolIcons.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResource>
#include <QSet>
#include <QSettings>
#include <QTextStream>

#include <cstdio>

namespace {

constexpr auto kRoot = ":/theme-source";

QStringList readNames(const QString &path)
{
    QStringList names;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return names;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.isEmpty() && !line.startsWith(u'#'))
            names << line;
    }
    return names;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: make_icon_subset <theme .rcc> <names file> <output folder>\n");
        return 2;
    }
    const QString themeFile = arguments.at(1);
    if (!QResource::registerResource(themeFile, QString::fromLatin1(kRoot).mid(1))) {
        std::fprintf(stderr, "make_icon_subset: cannot open %s\n", qPrintable(themeFile));
        return 1;
    }
    const QString root = QString::fromLatin1(kRoot);
    const QString index = root + QStringLiteral("/index.theme");
    if (!QFileInfo::exists(index)) {
        std::fprintf(stderr, "make_icon_subset: %s holds no index.theme\n", qPrintable(themeFile));
        return 1;
    }

    // The names, with the shorter ones a lookup falls back to.
    QStringList wanted = readNames(arguments.at(2));
    for (const QString &symbol : SymbolIcons::symbolNames())
        wanted << SymbolIcons::themeName(symbol);
    QSet<QString> names;
    for (QString name : std::as_const(wanted)) {
        while (!name.isEmpty()) {
            names.insert(name);
            const qsizetype dash = name.lastIndexOf(u'-');
            name = dash > 0 ? name.left(dash) : QString();
        }
    }

    // Every folder the index names, as the theme lookup walks them.
    QSettings settings(index, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Icon Theme"));
    QStringList folders = settings.value(QStringLiteral("Directories")).toStringList();
    folders += settings.value(QStringLiteral("ScaledDirectories")).toStringList();
    settings.endGroup();
    folders.removeDuplicates();

    const QString theme = QStringLiteral("breeze-dark");
    const QDir output(arguments.at(3));
    QDir(output.filePath(theme)).removeRecursively();
    QStringList files {QStringLiteral("index.theme")};
    for (const QString &folder : std::as_const(folders)) {
        for (const QString &name : std::as_const(names)) {
            for (const char *extension : {".png", ".svg", ".svgz", ".xpm"}) {
                const QString relative = folder + u'/' + name + QLatin1String(extension);
                if (QFileInfo(root + u'/' + relative).isFile())
                    files << relative;
            }
        }
    }
    files.sort();

    QString qrc = QStringLiteral("<RCC>\n  <qresource prefix=\"/icons\">\n");
    for (const QString &relative : std::as_const(files)) {
        const QString target = output.filePath(theme + u'/' + relative);
        QDir().mkpath(QFileInfo(target).path());
        QFile source(root + u'/' + relative);
        QFile copy(target);
        if (!source.open(QIODevice::ReadOnly) || !copy.open(QIODevice::WriteOnly) || copy.write(source.readAll()) < 0) {
            std::fprintf(stderr, "make_icon_subset: cannot copy %s\n", qPrintable(relative));
            return 1;
        }
        qrc += QStringLiteral("    <file>%1/%2</file>\n").arg(theme, relative.toHtmlEscaped());
    }
    qrc += QStringLiteral("  </qresource>\n</RCC>\n");
    QFile qrcFile(output.filePath(QStringLiteral("icons.qrc")));
    if (!qrcFile.open(QIODevice::WriteOnly) || qrcFile.write(qrc.toUtf8()) < 0) {
        std::fprintf(stderr, "make_icon_subset: cannot write %s\n", qPrintable(qrcFile.fileName()));
        return 1;
    }
    std::printf("make_icon_subset: %lld files of %lld names\n", static_cast<long long>(files.size()),
        static_cast<long long>(names.size()));
    return 0;
}
