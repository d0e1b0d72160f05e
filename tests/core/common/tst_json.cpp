/*
 * Checks the Json helpers through data-driven Qt Test cases, where text is parsed with
 * parseFragment and written back with write, so each row fixes both what parses and the exact
 * bytes produced. Output is compact, object keys come out sorted at every depth, and forward
 * slashes are escaped. Further cases cover opt-in escaping of Unicode line breaks, wholeNumber's
 * range checks and strict base64 decoding.
 */
#include "core/common/Json.h"

#include <QtTest>

class JsonTest : public QObject
{
    Q_OBJECT

private slots:
    void writesCompactSortedEscaped_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // Keys of the inner object are sorted too, not just the top level, and the slash inside
        // the string value is written as an escaped slash.
        QTest::newRow("nested keys sorted, slash escaped")
            << QByteArray(R"({"b":{"d":1,"c":2},"a":"x/y"})") << QByteArray(R"({"a":"x\/y","b":{"c":2,"d":1}})");
        QTest::newRow("objects inside arrays sorted")
            << QByteArray(R"([{"z":true,"y":null},[]])") << QByteArray(R"([{"y":null,"z":true},[]])");
        QTest::newRow("control characters")
            << QByteArray("[\"a\\u0001\\n\\t\\\"\\\\\"]") << QByteArray("[\"a\\u0001\\n\\t\\\"\\\\\"]");
        QTest::newRow("non-ASCII stays raw")
            << QByteArray("[\"\xc3\xa9\xf0\x9f\x98\x80\"]") << QByteArray("[\"\xc3\xa9\xf0\x9f\x98\x80\"]");
        // 1e300 comes back as 1e+300, and 9007199254740993, which is 2^53 + 1 and has no exact
        // double, is expected back with every digit kept.
        QTest::newRow("numbers") << QByteArray("[1,-2,0.5,1e300,721692800,9007199254740993]")
                                 << QByteArray("[1,-2,0.5,1e+300,721692800,9007199254740993]");
        // Sorting goes by code unit, so 'B' (0x42) lands before 'a' (0x61).
        QTest::newRow("upper-case keys sort before lower-case")
            << QByteArray(R"({"b":1,"B":2,"a":3})") << QByteArray(R"({"B":2,"a":3,"b":1})");
    }
    void writesCompactSortedEscaped()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        // Every row's input must parse before the written form is compared.
        const auto value = Json::parseFragment(input);
        QVERIFY(value);
        QCOMPARE(Json::write(*value), expected);
    }

    void fragments_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("rewritten");
        // A bare scalar counts as a whole fragment, and write applies the same slash escaping to
        // it.
        QTest::newRow("string") << QByteArray(R"("a/b")") << true << QByteArray(R"("a\/b")");
        QTest::newRow("number") << QByteArray("42") << true << QByteArray("42");
        QTest::newRow("null") << QByteArray("null") << true << QByteArray("null");
        QTest::newRow("object") << QByteArray(R"({"k":[1]})") << true << QByteArray(R"({"k":[1]})");
        // Text holding more than one value fails as a whole instead of yielding the first value.
        QTest::newRow("two values") << QByteArray("1],[2") << false << QByteArray();
        QTest::newRow("empty") << QByteArray("") << false << QByteArray();
        QTest::newRow("garbage") << QByteArray("{nope") << false << QByteArray();
    }
    void fragments()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QFETCH(QByteArray, rewritten);
        const auto value = Json::parseFragment(text);
        QCOMPARE(value.has_value(), valid);
        if (valid)
            QCOMPARE(Json::write(*value), rewritten);
    }

    void lineSeparatorsEscapedOnRequest()
    {
        const QJsonValue value(QString::fromUtf8("a\u2028b\u2029c\u0085d"));
        QCOMPARE(Json::write(value, {.escapeUnicodeLineBreaks = true}), QByteArray(R"("a\u2028b\u2029c\u0085d")"));
        QCOMPARE(Json::write(value),
            QByteArray("\"a\xe2\x80\xa8"
                       "b\xe2\x80\xa9"
                       "c\xc2\x85"
                       "d\""));
    }

    void wholeNumbers_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<qint64>("value");
        QTest::newRow("integer") << QByteArray("12") << true << qint64(12);
        // An integral double such as 3.0 counts as whole, so the value matters, not how it was
        // spelled.
        QTest::newRow("integral double") << QByteArray("3.0") << true << qint64(3);
        QTest::newRow("fraction") << QByteArray("3.5") << false << qint64(0);
        // 1e300 is integral as a double but far outside qint64, so it is rejected.
        QTest::newRow("huge") << QByteArray("1e300") << false << qint64(0);
        // 2^63 is one past qint64's maximum and is rejected, while -2^63 in the next row is
        // exactly the minimum and is accepted.
        QTest::newRow("2^63") << QByteArray("9223372036854775808") << false << qint64(0);
        QTest::newRow("min") << QByteArray("-9223372036854775808") << true << std::numeric_limits<qint64>::min();
        // A JSON string of digits is not a number.
        QTest::newRow("string") << QByteArray("\"12\"") << false << qint64(0);
    }
    void wholeNumbers()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, whole);
        QFETCH(qint64, value);
        const auto parsed = Json::parseFragment(text);
        QVERIFY(parsed);
        const auto number = Json::wholeNumber(*parsed);
        QCOMPARE(number.has_value(), whole);
        if (whole)
            QCOMPARE(*number, value);
    }

    void base64RoundTripAndStrictness()
    {
        // The explicit length of 11 keeps the leading zero byte in the array.
        const QByteArray bytes("\x00\xff tessaron", 11);
        // 11 bytes are three full 3-byte groups plus 2 left over, giving 12 + 4 = 16 characters
        // ending in a single padding '='.
        QCOMPARE(Json::base64(bytes), QStringLiteral("AP8gdGVzc2Fyb24="));
        QCOMPARE(Json::fromBase64(QStringLiteral("AP8gdGVzc2Fyb24=")).value(), bytes);
        // Dropping the padding makes decoding fail, so fromBase64 requires padded input;
        // characters outside the alphabet fail too.
        QVERIFY(!Json::fromBase64(QStringLiteral("AP8gdGVzc2Fyb24")));
        QVERIFY(!Json::fromBase64(QStringLiteral("not base64!")));
        // An empty string decodes to an empty byte array, not to a failure.
        QCOMPARE(Json::fromBase64(QString()).value(), QByteArray());
    }
};

QTEST_GUILESS_MAIN(JsonTest)
#include "tst_json.moc"
