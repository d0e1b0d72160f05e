/*
 * Checks how a LAN address is picked for sharing and how a local share link is moved onto that
 * address. The data-driven rows hand-build interface entries, pass them to preferredLANAddress and
 * compare its optional result, with an absent result read as an empty string. The shareURL rows
 * give lanShareURL a link and a supplier lambda that reports no address when the row's address is
 * empty. A final test reads the host's real interface list and checks that it holds the IPv4
 * loopback and that the loopback is never picked.
 */
#include "core/platform/NetworkInterfaces.h"

#include <QTest>

// Registering the entry type lets QTest carry lists of entries in a data column and QFETCH read
// them back.
Q_DECLARE_METATYPE(NetworkInterfaceEntry)

namespace {

// Builds an entry that has an address and is up, not loopback and of family 2 unless told
// otherwise. The rows use family 2 for IPv4 hosts and pass 10 for the IPv6 one, and each row
// changes single fields to reach one branch of the choice.
NetworkInterfaceEntry entry(
    const QString &name, const QString &address, bool up = true, bool loopback = false, int family = 2)
{
    NetworkInterfaceEntry e;
    e.name = name;
    e.isUp = up;
    e.isLoopback = loopback;
    e.hasAddress = true;
    e.family = family;
    // numericHost is optional, and a set value stands for a successful conversion to text; the
    // failed-conversion row clears it again.
    e.numericHost = address;
    return e;
}

} // namespace

class TestNetworkInterfaces final : public QObject
{
    Q_OBJECT

private slots:
    void preferredAddress_data()
    {
        using List = QList<NetworkInterfaceEntry>;
        QTest::addColumn<List>("list");
        QTest::addColumn<QString>("expected"); // empty: none
        const auto lo = entry(QStringLiteral("lo"), QStringLiteral("127.0.0.1"), true, true);
        // An interface named en0 is preferred even when an eligible eth0 comes before it in the
        // list.
        QTest::newRow("en0 wins over an earlier one")
            << List {lo, entry("eth0", "10.0.0.5"), entry("en0", "192.168.1.20")} << "192.168.1.20";
        // Without an en0, the first eligible entry in list order wins, so eth0 beats the later
        // wlan0.
        QTest::newRow("first up non-loopback IPv4 in order")
            << List {lo, entry("eth0", "10.0.0.5"), entry("wlan0", "192.168.1.20")} << "10.0.0.5";
        // Link-local addresses are not filtered out: they count like any other up, non-loopback
        // IPv4 host.
        QTest::newRow("link-local counts like any other") << List {lo, entry("eth1", "169.254.3.4")} << "169.254.3.4";
        QTest::newRow("only loopback") << List {lo} << QString();
        QTest::newRow("down interfaces are skipped")
            << List {entry("eth0", "10.0.0.5", false), entry("eth1", "10.0.0.6")} << "10.0.0.6";
        QTest::newRow("IPv6 is skipped") << List {entry("eth0", "fe80::1", true, false, 10)} << QString();
        // The host is set and then reset, so hasAddress stays true while numericHost is empty;
        // even the en0 preference cannot pick such an entry.
        NetworkInterfaceEntry failed = entry("en0", "x");
        failed.numericHost.reset();
        QTest::newRow("a failed conversion is skipped, en0 too")
            << List {failed, entry("eth0", "10.1.1.1")} << "10.1.1.1";
        NetworkInterfaceEntry bare = entry("eth0", "10.0.0.9");
        // With hasAddress false, an otherwise eligible IPv4 host is ignored.
        bare.hasAddress = false;
        QTest::newRow("no address") << List {bare} << QString();
        QTest::newRow("empty list") << List {} << QString();
    }

    void preferredAddress()
    {
        QFETCH(QList<NetworkInterfaceEntry>, list);
        QFETCH(QString, expected);
        const auto address = NetworkInterfaces::preferredLANAddress(list);
        // value_or maps "none" to an empty string, which is why the rows write QString() for
        // "none"; no real address is ever empty.
        QCOMPARE(address.value_or(QString()), expected);
    }

    // A list that could not be read, given as std::nullopt, yields no address at all rather than a
    // fallback.
    void unreadableListGivesNone() { QCOMPARE(NetworkInterfaces::preferredLANAddress(std::nullopt), std::nullopt); }

    void shareURL_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("address"); // empty: none known
        QTest::addColumn<QString>("expected"); // empty: none
        // A 32-character token, so the test can check that a long query survives the rewrite
        // unchanged.
        const QString token = QStringLiteral("0123456789abcdef0123456789abcdef");
        // A link on localhost gets the supplied address as its host, while its port and query are
        // kept.
        QTest::newRow("localhost rewritten") << "http://localhost:51234/?token=" + token << "192.168.1.20"
                                             << "http://192.168.1.20:51234/?token=" + token;
        QTest::newRow("127.0.0.1 rewritten") << "http://127.0.0.1:8080/?token=ab"
                                             << "10.0.0.5"
                                             << "http://10.0.0.5:8080/?token=ab";
        // When the supplier knows no address, the result is "none" rather than the unchanged local
        // link.
        QTest::newRow("no address: none") << "http://localhost:8080/?token=ab" << QString() << QString();
        // A link whose host is already a network address comes back as it was.
        QTest::newRow("a network host stays") << "http://192.168.1.7:8080/?token=ab"
                                              << "10.0.0.5"
                                              << "http://192.168.1.7:8080/?token=ab";
        // A URL without a host, here a file URL, is returned unchanged.
        QTest::newRow("no host stays") << "file:///tmp/x"
                                       << "10.0.0.5"
                                       << "file:///tmp/x";
    }

    void shareURL()
    {
        QFETCH(QString, link);
        QFETCH(QString, address);
        QFETCH(QString, expected);
        // The supplier captures the fetched row value by reference and turns an empty string into
        // std::nullopt, which is the row's way of saying "no address known".
        const auto result = NetworkInterfaces::lanShareURL(QUrl(link), [&]() -> std::optional<QString> {
            if (address.isEmpty())
                return std::nullopt;
            return address;
        });
        // An absent result compares as an empty string, matching the rows' "none".
        QCOMPARE(result ? result->toString() : QString(), expected);
    }

    void systemListHasTheLoopback()
    {
        // Reads the real interfaces of the machine running the test, so it needs an environment
        // that has an IPv4 loopback.
        const auto list = NetworkInterfaces::systemList();
        QVERIFY(list);
        const bool hasLoopback = std::any_of(list->begin(), list->end(), [](const NetworkInterfaceEntry &e) {
            return e.isLoopback && e.family == 2 && e.numericHost == QStringLiteral("127.0.0.1");
        });
        QVERIFY(hasLoopback);
        // The loopback never becomes the share address.
        QVERIFY(NetworkInterfaces::preferredLANAddress(list) != QStringLiteral("127.0.0.1"));
    }
};

QTEST_GUILESS_MAIN(TestNetworkInterfaces)
#include "tst_networkinterfaces.moc"
