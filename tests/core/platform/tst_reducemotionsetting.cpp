/*
 * Checks how a reduce-motion reading is derived from a portal value, unwrapping D-Bus variants,
 * and that a setting without a usable bus reports off.
 */
#include "core/platform/ReduceMotionSetting.h"

#include <QDBusVariant>
#include <QtTest>

class TestReduceMotionSetting : public QObject
{
    Q_OBJECT

private slots:
    void valueFromThePortal_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("expected"); // -1: not understood
        // The portal value is read inverted: animations on (true) gives reduce motion off (0), and
        // false gives 1.
        QTest::newRow("animations on") << QVariant(true) << 0;
        QTest::newRow("animations off") << QVariant(false) << 1;
        QTest::newRow("in a variant") << QVariant::fromValue(QDBusVariant(false)) << 1;
        // Two nested QDBusVariant wrappers are unwrapped down to the Boolean inside.
        QTest::newRow("in two variants") << QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(true))))
                                         << 0;
        // A string is not converted, even one spelling a Boolean, so it is "not understood" (-1).
        QTest::newRow("not a Boolean") << QVariant::fromValue(QDBusVariant(QStringLiteral("false"))) << -1;
        QTest::newRow("nothing") << QVariant() << -1;
    }
    void valueFromThePortal()
    {
        QFETCH(QVariant, value);
        QFETCH(int, expected);
        const std::optional<bool> on = ReduceMotionSetting::reduceMotionFor(value);
        QCOMPARE(on ? int(*on) : -1, expected);
    }

    void withoutABusItIsOff()
    {
        // The connection name was never connected, so no portal can be asked and isOn must fall
        // back to false.
        ReduceMotionSetting setting(QDBusConnection(QStringLiteral("not connected")));
        QVERIFY(!setting.isOn());
    }
};

QTEST_GUILESS_MAIN(TestReduceMotionSetting)
#include "tst_reducemotionsetting.moc"
