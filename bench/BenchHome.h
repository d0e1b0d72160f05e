#pragma once

// A benchmark's own home: the folders a user's settings and data would be
// in, and the agent tool's stand-in where a user's install would be found.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace BenchHome {

// Points HOME, XDG_CONFIG_HOME and XDG_DATA_HOME at folders below `root`,
// made here. Call before the application object is made.
inline void useFoldersIn(const QString &root)
{
    for (const char *sub : {"home", "config", "data"})
        QDir(root).mkpath(QLatin1String(sub));
    qputenv("HOME", (root + "/home").toUtf8());
    qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
}

// Installs the stand-in agent tool as "~/.brimlock/bin/brimlock" below
// `root`'s home, with `scenario` as what it answers; returns the folder where
// it reads the scenario and logs its calls (BRIMLOCK_STANDIN_DIR).
inline QString installStandIn(const QString &root, const QJsonObject &scenario)
{
    const QString bin = root + "/home/.brimlock/bin";
    QDir().mkpath(bin);
    QFile::copy(QStringLiteral(TESSARON_FIXTURES_DIR) + "/brimlock/brimlock", bin + "/brimlock");
    QFile::setPermissions(bin + "/brimlock", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString standInDir = root + "/standin";
    QDir().mkpath(standInDir);
    qputenv("BRIMLOCK_STANDIN_DIR", standInDir.toUtf8());
    QFile scenarioFile(standInDir + "/scenario.json");
    if (scenarioFile.open(QIODevice::WriteOnly))
        scenarioFile.write(QJsonDocument(scenario).toJson());
    return standInDir;
}

} // namespace BenchHome
