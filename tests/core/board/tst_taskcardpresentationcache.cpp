// The cards' presentations kept with their tasks: decoded once per change of
// a record, the patch looked up off the main thread.

#include "BoardFixture.h"
#include "TestSupport.h"
#include "core/board/TaskCardPresentationCache.h"
#include "core/common/Text.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace BoardFixture;

namespace {

QByteArray artifactMetadata(const QString &path)
{
    return QStringLiteral(R"({"git_diff_artifact":{"diffFilePath":"%1","isExact":true,"state":"ready",)"
                          R"("summary":{"filesChanged":1,"linesAdded":4,"linesRemoved":2}}})")
        .arg(path)
        .toUtf8();
}

} // namespace

class TestTaskCardPresentationCache : public QObject
{
    Q_OBJECT

private slots:
    // Checks that decodeCount rises only when a task's record changes, however often its
    // presentation is asked for.
    void decodesOncePerChangeOfItsTask()
    {
        TaskBoardStore store(parseTasks(QStringLiteral("A backlog 1, B backlog 2")));
        // The checkpoint service gets an empty path because this test checks only titles and
        // decode counts.
        TaskCardPresentationCache cache(store, TaskGitCheckpointService(QString()));
        const QUuid a = idOf(u'A');
        const QUuid b = idOf(u'B');
        QCOMPARE(cache.presentation(a).title, QStringLiteral("task A"));
        QCOMPARE(cache.presentation(b).title, QStringLiteral("task B"));
        for (int i = 0; i < 5; ++i) {
            cache.presentation(a);
            cache.presentation(b);
        }
        // Two decodes after twelve calls means the ten repeated calls reused the cached
        // presentations of A and B.
        QCOMPARE(cache.decodeCount(), quint64(2));

        // A new record of A is decoded again, once; B stays as it was.
        store.updateTask(a, [](BL_Task &task) {
            task.inputData = R"({"title":"renamed"})";
            task.updatedAt = minutes(3);
        });
        QCOMPARE(cache.presentation(a).title, QStringLiteral("renamed"));
        cache.presentation(a);
        cache.presentation(b);
        // Three in all: one more decode for A's new record and none for B, though B was asked for
        // again.
        QCOMPARE(cache.decodeCount(), quint64(3));

        // A snapshot decodes the tasks it replaced; a task that left is gone.
        BL_Task newer = makeTask(u'B', BL_TaskStatus::backlog, 4);
        newer.inputData = R"({"title":"from the snapshot"})";
        // The snapshot holds only B, so A leaves the store while B's record is replaced.
        store.applySnapshot({newer});
        QCOMPARE(cache.presentation(b).title, QStringLiteral("from the snapshot"));
        // Asking for a task no longer in the store gives a presentation with an empty title rather
        // than a failure.
        QVERIFY(cache.presentation(a).title.isEmpty());
    }

    // A title of megabytes is read off the main thread and shown cut to what
    // a card can show; a newer record's read wins over an older one's.
    void readsALargeTitleInTheBackground()
    {
        TaskBoardStore store(parseTasks(QStringLiteral("A backlog 1")));
        TaskCardPresentationCache cache(store, TaskGitCheckpointService(QString()));
        const QUuid a = idOf(u'A');
        // 2 × 1024 × 1024 gives 2,097,152 characters, enough for the cache to hand the read to the
        // background.
        const QString title = QString(2 * 1024 * 1024, u'x');
        store.updateTask(a, [&](BL_Task &task) {
            task.inputData = QJsonDocument(QJsonObject {{"title", title}}).toJson(QJsonDocument::Compact);
            task.updatedAt = minutes(2);
        });
        // The spy is made before the first call so an emission from the background read cannot be
        // missed.
        QSignalSpy changed(&cache, &TaskCardPresentationCache::presentationChanged);
        // The first answer does not wait for the large decode; until it lands, the title is empty.
        QVERIFY(cache.presentation(a).title.isEmpty());
        // QSignalSpy::wait runs the event loop until the signal comes or its default five-second
        // limit passes.
        QVERIFY(changed.wait());
        QCOMPARE(cache.presentation(a).title, Text::displayHead(title));
        // Dropping the final ellipsis leaves a prefix of the full title, so the head is kept and
        // the rest cut.
        QVERIFY(title.startsWith(cache.presentation(a).title.chopped(1)));
        QCOMPARE(cache.presentation(a).title.back(), QChar(0x2026));
    }

    // Three things can sit at the patch path: a regular file, which is offered, nothing, or a
    // folder, and neither of those is offered.
    void looksThePatchUpInTheBackground_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<bool>("offered");
        QTest::newRow("regular file") << QStringLiteral("file") << true;
        QTest::newRow("nothing there") << QString() << false;
        QTest::newRow("a folder") << QStringLiteral("folder") << false;
    }
    void looksThePatchUpInTheBackground()
    {
        QFETCH(QString, planted);
        QFETCH(bool, offered);
        QTemporaryDir data;
        const TaskGitCheckpointService service(data.path());
        BL_Task task = makeTask(u'C', BL_TaskStatus::completed, 1);
        const QString path = service.patchFilePath(task.projectID, task.blID);
        // The parent folder is made in every row, so the rows differ only in what sits at the path
        // itself.
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (planted == u"file")
            TestSupport::writeFile(path, "diff --git a/x b/x\n");
        else if (planted == u"folder")
            QDir().mkpath(path);
        // The metadata names the path in every row, so only what is on disk decides the answer.
        task.metadata = artifactMetadata(path);
        TaskBoardStore store({task});
        TaskCardPresentationCache cache(store, service);
        QSignalSpy changed(&cache, &TaskCardPresentationCache::presentationChanged);

        // The first answer never waits for the disk.
        const TaskCardRenderModel &first = cache.presentation(task.blID);
        QVERIFY(!first.hasReadableGitDiff);
        // The summary comes from the metadata alone, so it is already there when the disk check is
        // still pending.
        QCOMPARE(first.gitDiffSummary->linesAdded, 4);
        if (offered) {
            QVERIFY(changed.wait(5000));
            // The signal's first argument carries the id of the task whose presentation changed.
            QCOMPARE(changed.first().first().toUuid(), task.blID);
        } else {
            // With nothing readable at the path, 100 ms passes with no signal: a failed look-up
            // emits nothing.
            QTest::qWait(100);
            QVERIFY(changed.isEmpty());
        }
        QCOMPARE(cache.presentation(task.blID).hasReadableGitDiff, offered);
        // One decode in all: the look-up's answer updates the cached presentation without decoding
        // the record again.
        QCOMPARE(cache.decodeCount(), quint64(1));
    }

    // A look-up started for one record must not change the presentation of the newer record that
    // replaced it.
    void aLateAnswerForAnOlderRecordIsDropped()
    {
        QTemporaryDir data;
        const TaskGitCheckpointService service(data.path());
        BL_Task task = makeTask(u'D', BL_TaskStatus::completed, 1);
        const QString path = service.patchFilePath(task.projectID, task.blID);
        TestSupport::writeFile(path, "diff --git a/x b/x\n");
        task.metadata = artifactMetadata(path);
        TaskBoardStore store({task});
        TaskCardPresentationCache cache(store, service);
        QSignalSpy changed(&cache, &TaskCardPresentationCache::presentationChanged);
        cache.presentation(task.blID);
        // The artifact goes before the look-up answers.
        store.updateTask(task.blID, [](BL_Task &record) {
            // Empty metadata takes the artifact away, and the later updatedAt makes this a new
            // record.
            record.metadata = "{}";
            record.updatedAt = minutes(2);
        });
        QVERIFY(!cache.presentation(task.blID).gitDiffSummary);
        // 200 ms gives the earlier look-up time to answer; its answer must bring neither a signal
        // nor a readable diff.
        QTest::qWait(200);
        QVERIFY(changed.isEmpty());
        QVERIFY(!cache.presentation(task.blID).hasReadableGitDiff);
    }
};

QTEST_GUILESS_MAIN(TestTaskCardPresentationCache)
#include "tst_taskcardpresentationcache.moc"
