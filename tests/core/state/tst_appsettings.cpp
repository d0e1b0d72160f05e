/*
 * Checks how AppSettings reads a setting under its current key and, when that key holds no usable
 * value, falls back to a legacy key in the standard store and then in the optional suite store. A
 * value found under a legacy key is written back under the current key of the standard store. Each
 * case fills only the keys its row defines in fresh in-memory stores, builds AppSettings over
 * them, and compares both the result and what the stores hold afterwards. The node instance id,
 * the last viewed project id and legacy dictionaries are covered the same way.
 */
#include "core/platform/SettingsStore.h"
#include "core/state/AppSettings.h"

#include <QtTest>

class AppSettingsTest : public QObject
{
    Q_OBJECT

    static const QString key() { return AppSettings::backendBaseURLKey; }
    static const QString legacy() { return AppSettings::legacyBackendBaseURLKey; }

private slots:
    void migratedString_data()
    {
        QTest::addColumn<QJsonValue>("current");
        QTest::addColumn<QJsonValue>("standardLegacy");
        QTest::addColumn<QJsonValue>("suiteLegacy");
        QTest::addColumn<QString>("expected"); // empty: absent
        // An undefined value marks a key the row leaves unset, so the test method skips setValue
        // for it instead of storing a null.
        const QJsonValue none(QJsonValue::Undefined);
        QTest::newRow("current wins") << QJsonValue("new") << QJsonValue("old") << QJsonValue("suite") << "new";
        // Empty text at the current key counts as no value, so the legacy twin in the standard
        // store is used.
        QTest::newRow("empty current, legacy twin") << QJsonValue("") << QJsonValue("old") << none << "old";
        QTest::newRow("only in the suite") << none << none << QJsonValue("suite") << "suite";
        QTest::newRow("empty everywhere") << QJsonValue("") << QJsonValue("") << QJsonValue("") << "";
        // A number at the current key is not text, so it is passed over and the legacy "old" wins.
        QTest::newRow("a number is not a text") << QJsonValue(5) << QJsonValue("old") << none << "old";
    }
    void migratedString()
    {
        QFETCH(QJsonValue, current);
        QFETCH(QJsonValue, standardLegacy);
        QFETCH(QJsonValue, suiteLegacy);
        QFETCH(QString, expected);
        MemorySettingsStore defaults, suite;
        if (!current.isUndefined())
            defaults.setValue(key(), current);
        if (!standardLegacy.isUndefined())
            defaults.setValue(legacy(), standardLegacy);
        if (!suiteLegacy.isUndefined())
            suite.setValue(legacy(), suiteLegacy);
        // The suite goes in by pointer; the integer and id tests pass nullptr to run without one.
        AppSettings settings(defaults, &suite);
        const auto value = settings.migratedString(key(), legacy());
        QCOMPARE(value.value_or(QString()), expected);
        // A found value must now also sit under the current key of the standard store, even when
        // it came from the suite.
        if (!expected.isEmpty())
            QCOMPARE(defaults.string(key()).value(), expected);
        // The suite is only read: its legacy entry is still present, or still absent, exactly as
        // the row left it.
        QCOMPARE(suite.value(legacy()), suiteLegacy.isUndefined() ? std::nullopt : std::optional(suiteLegacy));
    }

    void migratedInt_data()
    {
        QTest::addColumn<QJsonValue>("current");
        QTest::addColumn<QJsonValue>("standardLegacy");
        QTest::addColumn<qint64>("expected"); // -1: absent
        const QJsonValue none(QJsonValue::Undefined);
        // Zero is a valid stored integer and beats the legacy 9; only a non-integer at the current
        // key sends the lookup to the legacy key.
        QTest::newRow("zero counts") << QJsonValue(0) << QJsonValue(9) << qint64(0);
        // Text is never parsed as a number, and there is no legacy value, so the result is absent.
        QTest::newRow("text does not count") << QJsonValue("18789") << none << qint64(-1);
        QTest::newRow("legacy integer") << none << QJsonValue(70000) << qint64(70000);
        // 1.5 is not an integer, so the legacy 4 is used and written back over it.
        QTest::newRow("fraction does not count") << QJsonValue(1.5) << QJsonValue(4) << qint64(4);
    }
    void migratedInt()
    {
        QFETCH(QJsonValue, current);
        QFETCH(QJsonValue, standardLegacy);
        QFETCH(qint64, expected);
        MemorySettingsStore defaults;
        const QString k = AppSettings::clientNodePortKey, l = AppSettings::legacyClientNodePortKey;
        if (!current.isUndefined())
            defaults.setValue(k, current);
        if (!standardLegacy.isUndefined())
            defaults.setValue(l, standardLegacy);
        AppSettings settings(defaults, nullptr);
        QCOMPARE(settings.migratedInt(k, l).value_or(-1), expected);
        // Write-back is checked only when the result came from the legacy key. For "zero counts"
        // the legacy 9 differs from 0, so nothing is compared. For "legacy integer" 70000 equals
        // the expected value and must now be under the current key.
        if (expected >= 0 && standardLegacy.isDouble() && standardLegacy.toDouble() == double(expected))
            QCOMPARE(defaults.integer(k).value(), expected);
    }

    void nodeInstanceIDIsMadeOnceInLowerCase()
    {
        MemorySettingsStore defaults;
        AppSettings settings(defaults, nullptr);
        // The first call must make the id and store it; the second call below must return that
        // stored id, not a fresh one.
        const QString id = settings.persistentNodeInstanceID();
        QCOMPARE(id, id.toLower());
        // QUuid::fromString gives a null uuid for text it cannot parse, so this proves the id is a
        // well-formed uuid.
        QVERIFY(!QUuid::fromString(id).isNull());
        QCOMPARE(defaults.string(AppSettings::nodeInstanceIDKey).value(), id);
        QCOMPARE(settings.persistentNodeInstanceID(), id);
    }

    void lastViewedIsUpperCaseOrRemoved()
    {
        MemorySettingsStore defaults;
        AppSettings settings(defaults, nullptr);
        const QUuid id = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
        // A project id is stored in upper case, unlike the node instance id.
        settings.persistLastViewedProjectID(id);
        QCOMPARE(defaults.string(AppSettings::lastViewedProjectKey).value(),
            QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
        // Passing nothing removes the key rather than storing empty text.
        settings.persistLastViewedProjectID(std::nullopt);
        QVERIFY(!defaults.contains(AppSettings::lastViewedProjectKey));
    }

    void legacyDictionaryNeedsTextValues()
    {
        MemorySettingsStore defaults, suite;
        // The standard store's dictionary maps to a number, so it is passed over for the suite's,
        // whose value is text.
        defaults.setValue(QStringLiteral("d"), QJsonObject {{"a", 1}});
        suite.setValue(QStringLiteral("d"), QJsonObject {{"a", "x"}});
        AppSettings settings(defaults, &suite);
        QCOMPARE(settings.legacyDictionary(QStringLiteral("d"))->value(QStringLiteral("a")), QStringLiteral("x"));
        // A key absent from both stores gives no dictionary at all.
        QVERIFY(!settings.legacyDictionary(QStringLiteral("missing")));
    }
};

QTEST_GUILESS_MAIN(AppSettingsTest)
#include "tst_appsettings.moc"
