/*
 * Tests WebPreviewController's per-workspace state: sidebar visibility, address and refresh token.
 * Each changed signal is recorded, so a test can check which fields were reported and in what
 * order. The make helper builds a controller on an in-memory settings store, optionally seeded
 * with remembered addresses, and clears the record first.
 */
#include "TestSupport.h"
#include "core/common/UuidText.h"
#include "core/platform/SettingsStore.h"
#include "core/state/AppSettings.h"
#include "core/state/WebPreviewController.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using Field = WebPreviewController::Field;

class WebPreviewControllerTest : public QObject
{
    Q_OBJECT

    MemorySettingsStore m_defaults;
    // Fields from changed signals in emission order; make clears them.
    QList<Field> m_changes;

    std::unique_ptr<WebPreviewController> make(QHash<QUuid, QString> addresses = {})
    {
        m_changes.clear();
        // The defaults store is a member of the test object, so settings written in one test slot
        // are still present in later ones.
        auto preview = std::make_unique<WebPreviewController>(m_defaults, std::move(addresses));
        connect(preview.get(), &WebPreviewController::changed, this, [this](Field field) { m_changes.append(field); });
        return preview;
    }

private slots:
    // Each field is reported when it changed, and only then.
    void reportsOnlyChanges()
    {
        auto preview = make();
        const QUuid id = QUuid::createUuid();
        const QUuid other = QUuid::createUuid();
        // Repeating a call with the same value reports nothing. The second visibility set and the
        // URL that trims to the same text add no entries.
        preview->setSidebarVisible(true, id);
        preview->setSidebarVisible(true, id);
        preview->setURL(QStringLiteral("  http://localhost:5173 "), id);
        preview->setURL(QStringLiteral("http://localhost:5173"), id);
        // A refresh is requested only for a workspace whose sidebar is visible; after this one
        // request its token reads 1.
        QVERIFY(preview->requestRefreshIfVisible(id));
        QVERIFY(!preview->requestRefreshIfVisible(other)); // not shown: nothing to reload
        QVERIFY(!preview->requestRefreshIfVisible(std::nullopt));
        // Toggling hides the visible sidebar, the fourth and last reported change.
        preview->toggleSidebar(id);
        QCOMPARE(m_changes,
            (QList<Field> {Field::sidebarEnabledProjectIDs, Field::urlByProjectID, Field::refreshTokenByProjectID,
                Field::sidebarEnabledProjectIDs}));
        QCOMPARE(preview->urlByProjectID().value(id), QStringLiteral("http://localhost:5173"));
        QCOMPARE(preview->refreshTokenByProjectID().value(id), 1);
        QVERIFY(!preview->isSidebarVisible(id));
    }

    // The folder's announcement wins over the remembered address, which wins
    // over the default; a workspace not in the list has no folder to ask.
    void addressOrder()
    {
        QTemporaryDir folder;
        const QUuid announcing = QUuid::createUuid();
        const QUuid remembered = QUuid::createUuid();
        QFile port(QDir(folder.path()).filePath(QStringLiteral(".devserver-port")));
        QVERIFY(port.open(QIODevice::WriteOnly));
        port.write("5173\n");
        port.close();
        // The announcing workspace also has a remembered address, which its folder's port file
        // overrides.
        auto preview
            = make({{announcing, QStringLiteral("http://ignored")}, {remembered, QStringLiteral("http://kept")}});
        const TimePoint now = TimePoint::now();
        // Only the announcing workspace is listed with a folder; the remembered one is not listed,
        // so its stored address is used.
        const QList<BL_Workspace> workspaces {
            BL_Workspace {announcing, std::nullopt, QStringLiteral("A"), folder.path(), now, now}};
        QCOMPARE(preview->url(announcing, workspaces), QStringLiteral("http://127.0.0.1:5173/"));
        QCOMPARE(preview->url(remembered, workspaces), QStringLiteral("http://kept"));
        // An unknown workspace with neither a folder nor an address gets the default.
        QCOMPARE(preview->url(QUuid::createUuid(), workspaces), QStringLiteral("http://localhost:3000"));
    }

    // Addresses are written to the settings on every change and when a
    // workspace is forgotten; forgetting says which fields changed.
    void addressesPersistAndForget()
    {
        auto preview = make();
        const QUuid id = QUuid::createUuid();
        preview->setURL(QStringLiteral("http://localhost:8080"), id);
        preview->setSidebarVisible(true, id);
        // Reads the stored address dictionary, which keys workspaces by lower-case UUID text.
        const auto stored = [&] { return m_defaults.value(AppSettings::browserURLStateKey).value_or(QJsonValue()); };
        QCOMPARE(stored().toObject().value(UuidText::lower(id)).toString(), QStringLiteral("http://localhost:8080"));

        m_changes.clear();
        // Forgetting removes both the visibility and the address, returns those two fields, and
        // writes the emptied dictionary.
        QCOMPARE(preview->forgetProject(id), (QList<Field> {Field::sidebarEnabledProjectIDs, Field::urlByProjectID}));
        QVERIFY(m_changes.isEmpty()); // the caller reports them
        QVERIFY(stored().toObject().isEmpty());
        // A second forget finds nothing and returns no fields.
        QVERIFY(preview->forgetProject(id).isEmpty());
    }
};

QTEST_GUILESS_MAIN(WebPreviewControllerTest)
#include "tst_webpreviewcontroller.moc"
