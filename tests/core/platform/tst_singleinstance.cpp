#include "TestSupport.h"
#include "core/platform/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>
#include <sys/stat.h>

// The claim is a lock on an open file description, so two claims in one
// process meet as two processes do.
class SingleInstanceTest : public QObject
{
    Q_OBJECT

private slots:
    // One claim per folder; another folder is free; the claim goes with its
    // holder, and a socket file left behind does not stand in the way.
    void oneClaimPerFolder()
    {
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("share/com.tessaron.app"));
        auto first = std::make_unique<SingleInstance>(data);
        QCOMPARE(first->claim(), SingleInstance::Claim::owned);
        QCOMPARE(first->claim(), SingleInstance::Claim::owned);
        struct stat folder
        {
        };
        QCOMPARE(::stat(QFile::encodeName(data).constData(), &folder), 0);
        QCOMPARE(int(folder.st_mode & 0777), 0700);

        SingleInstance second(data);
        QCOMPARE(second.claim(), SingleInstance::Claim::heldElsewhere);
        SingleInstance elsewhere(dir.filePath(QStringLiteral("other/com.tessaron.app")));
        QCOMPARE(elsewhere.claim(), SingleInstance::Claim::owned);

        // As a killed run leaves it: the lock file and a socket file nobody
        // listens on.
        const QString socketPath = first->serverName();
        first.reset();
        QFile stale(socketPath);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        SingleInstance next(data);
        QCOMPARE(next.claim(), SingleInstance::Claim::owned);
        QSignalSpy asked(&next, &SingleInstance::activationRequested);
        SingleInstance later(data);
        QCOMPARE(later.claim(), SingleInstance::Claim::heldElsewhere);
        // The later start blocks while it asks, as it does before its event
        // loop runs; the holder answers from its own.
        QFuture<bool> answered = QtConcurrent::run([&later] { return later.activateRunning(10000); });
        QTRY_VERIFY_WITH_TIMEOUT(answered.isFinished(), 20000);
        QVERIFY(answered.result());
        QCOMPARE(asked.size(), 1);
    }

    // A claim kept until the exit outlives its object: the program, still
    // ending after it has gone, stays the one instance for its folder.
    void keptClaimOutlivesItsObject()
    {
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("share/com.tessaron.app"));
        auto kept = std::make_unique<SingleInstance>(data);
        QCOMPARE(kept->claim(), SingleInstance::Claim::owned);
        kept->keepClaimUntilExit();
        kept.reset();
        SingleInstance later(data);
        QCOMPARE(later.claim(), SingleInstance::Claim::heldElsewhere);
        // Nobody listens any more: the later start is told so at once.
        QVERIFY(!later.activateRunning(10000));
    }

    // No folder to hold the lock: the program runs unguarded rather than not at all.
    void unusableFolderIsUnchecked()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        SingleInstance instance(dir.filePath(QStringLiteral("file/com.tessaron.app")));
        QCOMPARE(instance.claim(), SingleInstance::Claim::unchecked);
        QCOMPARE(SingleInstance(QString()).claim(), SingleInstance::Claim::unchecked);
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "tst_singleinstance.moc"
