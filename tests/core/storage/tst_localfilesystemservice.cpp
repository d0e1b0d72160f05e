/*
 * Exercises LocalFileSystemService against real temporary folders: initializing a project,
 * detecting one, listing task files, choosing the folder to watch, and guarded reads of workspace
 * files. Each test builds a tree with populate, calls one method on the shared m_service, then
 * checks both the returned result and what is left on disk. Data-driven tests pair a _data slot
 * that defines rows with a slot of the same name that fetches them. FIFOs, mkfifo and raw
 * open/close assume a POSIX system.
 */
#include "TestSupport.h"
#include "core/common/Json.h"
#include "core/storage/LocalFileSystemService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds a workspace folder from relative paths: a trailing "/" makes a
// folder, anything else an empty file (folders above it are created).
void populate(const QString &root, const QStringList &entries)
{
    for (const QString &entry : entries) {
        const QString path = root + u'/' + entry;
        // A trailing slash means the entry is only a folder, so nothing is opened or written for
        // it.
        if (entry.endsWith(u'/')) {
            QVERIFY(QDir().mkpath(path));
            continue;
        }
        // Parent folders are made first so a nested entry such as ".brimlock/tasks/a.json" needs
        // no separate folder entry.
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Every file gets the two bytes "{}", which parse as a JSON object. A failed QVERIFY above
        // returns from populate only; the calling test carries on, already marked failed.
        file.write("{}");
    }
}

// Lets data rows state expected paths without the random temporary folder name, e.g.
// "<root>/tasks/a.json" becomes "tasks/a.json".
QStringList relativeTo(const QString &root, const QStringList &paths)
{
    QStringList relative;
    for (const QString &path : paths)
        relative.append(QDir(root).relativeFilePath(path));
    return relative;
}

} // namespace

// One service instance serves every slot; each test makes its own QTemporaryDir, so no files carry
// over between tests or rows.
class LocalFileSystemServiceTest : public QObject
{
    Q_OBJECT

    LocalFileSystemService m_service;

private slots:
    void initializeWritesLayoutAndConfig_data()
    {
        QTest::addColumn<qint64>("requested");
        QTest::addColumn<qint64>("written");
        QTest::newRow("four agents") << qint64(4) << qint64(4);
        // A negative requested count is expected to be stored as 0, both in the returned config
        // and in the file.
        QTest::newRow("negative raised to zero") << qint64(-3) << qint64(0);
    }
    void initializeWritesLayoutAndConfig()
    {
        QFETCH(qint64, requested);
        QFETCH(qint64, written);
        QTemporaryDir root;
        // Non-ASCII text, a slash and double quotes check that the name is escaped in JSON and
        // never used as a path part.
        const QString name = QStringLiteral("Café / \"quoted\"");

        const auto config = m_service.initializeProject(root.path(), name, requested);
        QVERIFY2(config.ok(), qPrintable(config.errorMessage()));
        QCOMPARE(config->name, name);
        QCOMPARE(config->agentCount, written);
        // The tasks folder must exist inside .brimlock after a fresh initialization.
        QVERIFY(QFileInfo(root.filePath(QStringLiteral(".brimlock/tasks"))).isDir());
        // Written whole at the root and nothing else beside it (no temporary file left).
        QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList {QStringLiteral(".brimlock"), QStringLiteral("brimlock.json")}));

        QFile file(root.filePath(QStringLiteral("brimlock.json")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const auto object = Json::parseObject(bytes);
        QVERIFY(object);
        // QJsonObject::keys() is sorted, so this checks that exactly these two keys exist; their
        // order in the bytes is checked separately below.
        QCOMPARE(object->keys(), (QStringList {QStringLiteral("agent_count"), QStringLiteral("name")}));
        // Must be a JSON number, not text holding digits.
        QVERIFY(object->value(QStringLiteral("agent_count")).isDouble());
        QCOMPARE(Json::wholeNumber(object->value(QStringLiteral("agent_count"))), written);
        QCOMPARE(object->value(QStringLiteral("name")).toString(), name);
        // The raw bytes put "agent_count" before "name", an order a parsed object cannot show.
        QVERIFY(bytes.indexOf("\"agent_count\"") < bytes.indexOf("\"name\""));
        QVERIFY(bytes.contains('\n')); // pretty-printed

        // The file names the project, so the fallback name must not be used.
        const auto parsed = BL_WorkspaceConfig::parse(bytes, QStringLiteral("fallback"));
        QVERIFY(parsed.ok());
        QCOMPARE(parsed->name, name);
        QCOMPARE(parsed->agentCount, written);
    }

    void initializeAgainKeepsTasksAndReplacesConfig()
    {
        QTemporaryDir root;
        // The second call must keep task files that already exist and replace the config.
        QVERIFY(m_service.initializeProject(root.path(), QStringLiteral("First"), 4).ok());
        populate(root.path(), {QStringLiteral(".brimlock/tasks/a.json")});
        QVERIFY(m_service.initializeProject(root.path(), QStringLiteral("Second"), 2).ok());

        QVERIFY(QFileInfo::exists(root.filePath(QStringLiteral(".brimlock/tasks/a.json"))));
        const auto detection = m_service.detectProject(root.path());
        // The config is expected at the root, not inside .brimlock.
        QCOMPARE(detection.configURL, std::optional<QString>(root.filePath(QStringLiteral("brimlock.json"))));
        const auto content = m_service.readWorkspaceFile(*detection.configURL);
        QVERIFY(content.ok());
        const auto config = BL_WorkspaceConfig::parse(*content, QString());
        QCOMPARE(config->name, QStringLiteral("Second"));
        QCOMPARE(config->agentCount, 2);
    }

    void initializeStopsAtTheFirstFailure()
    {
        // A plain file named .brimlock is in the way: nothing else is attempted.
        QTemporaryDir root;
        // A file where the .brimlock folder should go makes folder creation fail.
        populate(root.path(), {QStringLiteral(".brimlock")});
        const auto config = m_service.initializeProject(root.path(), QStringLiteral("x"), 4);
        QVERIFY(!config.ok());
        // The error message must name the path that blocked it.
        QVERIFY(config.errorMessage().contains(root.filePath(QStringLiteral(".brimlock"))));
        // No config is written once an earlier step has failed.
        QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("brimlock.json"))));
    }

    void detectProject_data()
    {
        QTest::addColumn<QStringList>("entries");
        // An empty config means detection must report no config (nullopt).
        QTest::addColumn<QString>("config"); // relative; empty for none
        QTest::addColumn<bool>("hasBrimlockDirectory");
        QTest::addColumn<QStringList>("afterwards"); // files that must exist afterwards

        QTest::newRow("empty folder") << QStringList() << QString() << false << QStringList();
        QTest::newRow("root config") << QStringList {"brimlock.json"} << "brimlock.json" << false
                                     << QStringList {"brimlock.json"};
        QTest::newRow("root wins over .brimlock")
            << QStringList {"brimlock.json", ".brimlock/brimlock.json"} << "brimlock.json" << true
            << QStringList {"brimlock.json", ".brimlock/brimlock.json"};
        QTest::newRow("only inside .brimlock") << QStringList {".brimlock/brimlock.json"} << ".brimlock/brimlock.json"
                                               << true << QStringList {".brimlock/brimlock.json"};
        // Detection renames a config of other letter case to the lower-case name and reports the
        // new path.
        QTest::newRow("other letter case inside .brimlock is renamed")
            << QStringList {".brimlock/BRIMLOCK.JSON"} << ".brimlock/brimlock.json" << true
            << QStringList {".brimlock/brimlock.json"};
        QTest::newRow("other letter case at the root is renamed, .brimlock's too")
            << QStringList {"Brimlock.Json", ".brimlock/BRIMLOCK.json"} << "brimlock.json" << true
            << QStringList {"brimlock.json", ".brimlock/brimlock.json"};
        // ".brimlock.json" at the root is not a config, but the ".brimlock/" folder still sets
        // hasBrimlockDirectory.
        QTest::newRow("hidden look-alike is not a config")
            << QStringList {".brimlock.json", ".brimlock/"} << QString() << true << QStringList {".brimlock.json"};
        // A plain file named .brimlock is still expected to report hasBrimlockDirectory as true.
        QTest::newRow(".brimlock as a plain file") << QStringList {".brimlock"} << QString() << true << QStringList();
        // A root tasks folder alone, without a config or .brimlock, is not a project.
        QTest::newRow("tasks folder only") << QStringList {"tasks/a.json"} << QString() << false << QStringList();
    }
    void detectProject()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, config);
        QFETCH(bool, hasBrimlockDirectory);
        QFETCH(QStringList, afterwards);
        QTemporaryDir root;
        populate(root.path(), entries);

        const BrimlockProjectDetection detection = m_service.detectProject(root.path());
        QCOMPARE(detection.hasBrimlockDirectory, hasBrimlockDirectory);
        const std::optional<QString> expected
            = config.isEmpty() ? std::nullopt : std::optional<QString>(root.filePath(config));
        QCOMPARE(detection.configURL, expected);
        for (const QString &file : afterwards) {
            // Exact names, even where the volume ignores letter case.
            const QFileInfo info(root.filePath(file));
            // entryList gives the names as stored, so a case-insensitive volume cannot let an
            // old-case name pass as QFileInfo::exists would.
            QVERIFY2(
                QDir(info.path()).entryList(QDir::Files | QDir::Hidden).contains(info.fileName()), qPrintable(file));
        }
    }

    void taskFiles_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("no task folder") << QStringList {"brimlock.json"} << QStringList();
        QTest::newRow("root tasks folder")
            << QStringList {"tasks/a.json", "tasks/b.json"} << QStringList {"tasks/a.json", "tasks/b.json"};
        // An existing .brimlock/tasks is used even when empty, so the root tasks folder is ignored
        // and nothing is listed.
        QTest::newRow("empty .brimlock/tasks hides tasks/")
            << QStringList {"tasks/a.json", ".brimlock/tasks/"} << QStringList();
        // The .json extension matches in any letter case; hidden files, other extensions, a file
        // named just "json" and files in sub-folders are left out, while a folder named "f.json"
        // is listed. The list is compared in order.
        QTest::newRow("extensions, hidden entries and sub-folders")
            << QStringList {".brimlock/tasks/a.json", ".brimlock/tasks/b.JSON", ".brimlock/tasks/.c.json",
                   ".brimlock/tasks/d.txt", ".brimlock/tasks/json", ".brimlock/tasks/sub/e.json",
                   ".brimlock/tasks/f.json/"}
            << QStringList {".brimlock/tasks/a.json", ".brimlock/tasks/b.JSON", ".brimlock/tasks/f.json"};
    }
    void taskFiles()
    {
        QFETCH(QStringList, entries);
        QFETCH(QStringList, expected);
        QTemporaryDir root;
        populate(root.path(), entries);
        const auto files = m_service.taskFiles(root.path());
        QVERIFY2(files.ok(), qPrintable(files.errorMessage()));
        QCOMPARE(relativeTo(root.path(), *files), expected);
    }

    void taskFilesFailWhenTheTaskFolderCannotBeListed()
    {
        QTemporaryDir root;
        // populate makes a file here, not a folder, so listing it must fail.
        populate(root.path(), {QStringLiteral(".brimlock/tasks")}); // a file, not a folder
        const auto files = m_service.taskFiles(root.path());
        QVERIFY(!files.ok());
        QVERIFY(files.errorMessage().contains(QStringLiteral("could not be listed")));
    }

    void watchDirectory_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("expected");
        // Rows give the expected order of preference: .brimlock/tasks, then tasks, then .brimlock,
        // then the root itself.
        QTest::newRow("both task folders") << QStringList {".brimlock/tasks/", "tasks/"} << ".brimlock/tasks";
        QTest::newRow("root tasks folder") << QStringList {".brimlock/", "tasks/"} << "tasks";
        QTest::newRow(".brimlock only") << QStringList {".brimlock/"} << ".brimlock";
        // Plain files do not count as task folders; populate made .brimlock as their parent, so
        // that folder is chosen.
        QTest::newRow("plain files named like the task folders")
            << QStringList {".brimlock/tasks", "tasks"} << ".brimlock";
        // "." stands for the root; cleanPath below turns "<root>/." into "<root>".
        QTest::newRow("nothing") << QStringList {"brimlock.json"} << ".";
    }
    void watchDirectory()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, expected);
        QTemporaryDir root;
        populate(root.path(), entries);
        QCOMPARE(m_service.watchDirectoryURL(root.path()), QDir::cleanPath(root.filePath(expected)));
    }

    void readWorkspaceFileReadsRegularFiles()
    {
        QTemporaryDir root;
        QFile file(root.filePath(QStringLiteral("task.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A file of exactly the maximum size must be accepted, so the limit is inclusive.
        const QByteArray content(LocalFileSystemService::kMaximumWorkspaceFileSize, 'x');
        file.write(content);
        file.close();
        // The symbolic link must be followed and its target read like the plain file.
        QVERIFY(QFile::link(file.fileName(), root.filePath(QStringLiteral("link.json"))));

        for (const QString &name : {QStringLiteral("task.json"), QStringLiteral("link.json")}) {
            const auto read = m_service.readWorkspaceFile(root.filePath(name));
            QVERIFY2(read.ok(), qPrintable(read.errorMessage()));
            QCOMPARE(read->size(), content.size());
        }
    }

    void readWorkspaceFileRefusesWhatIsNotAPlainSmallFile()
    {
        QTemporaryDir root;
        const QString fifo = root.filePath(QStringLiteral("fifo.json"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(QFile::link(fifo, root.filePath(QStringLiteral("fifo-link.json"))));
        // A link to a character device must be refused even though the link's own name looks like
        // a JSON file.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), root.filePath(QStringLiteral("device.json"))));
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("folder.json")));
        QFile large(root.filePath(QStringLiteral("large.json")));
        QVERIFY(large.open(QIODevice::WriteOnly));
        // resize makes a sparse file one byte over the limit without writing that many bytes to
        // disk.
        QVERIFY(large.resize(LocalFileSystemService::kMaximumWorkspaceFileSize + 1)); // sparse
        large.close();

        const QStringList refused {QStringLiteral("fifo.json"), QStringLiteral("fifo-link.json"),
            QStringLiteral("device.json"), QStringLiteral("folder.json"), QStringLiteral("large.json"),
            QStringLiteral("missing.json")};
        for (const QString &name : refused) {
            const QString path = root.filePath(name);
            // Each read runs on another thread because opening a FIFO for reading can block until
            // a writer appears; five seconds are allowed.
            auto future = QtConcurrent::run([this, path] { return m_service.readWorkspaceFile(path); });
            if (!TestSupport::waitForFuture(future, 5000)) {
                // Release a read stuck on the FIFO so the test can end.
                ::close(::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK));
                future.waitForFinished();
                QFAIL(qPrintable(QStringLiteral("reading %1 did not return").arg(name)));
            }
            const auto read = future.result();
            QVERIFY2(!read.ok(), qPrintable(name));
            // Every refusal must name the refused path.
            QVERIFY2(read.errorMessage().contains(path), qPrintable(read.errorMessage()));
        }
        const auto large16 = m_service.readWorkspaceFile(root.filePath(QStringLiteral("large.json")));
        // The expected wording states the limit as 16 MiB.
        QVERIFY(large16.errorMessage().contains(QStringLiteral("larger than 16 MiB")));
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(LocalFileSystemServiceTest)
#include "tst_localfilesystemservice.moc"
