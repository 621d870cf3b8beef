// SPDX-License-Identifier: MIT
// From the window's field texts to the transfer the engine is asked for.
#include "app/connection.h"

#include <QtTest/QtTest>

// The role travels through the test table as a column, and QTest can only store and fetch types
// known to Qt's meta-type system.
Q_DECLARE_METATYPE(engine::Role)

class ConnectionTest : public QObject {
    Q_OBJECT

  private slots:
    // Rows for fields(): the first four columns are what the window's fields hold, the last four
    // what the request must contain. Each row streams its values in the order of these addColumn
    // calls and with exactly these types, so a new column needs a value in every row.
    void fields_data() {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("addressEnabled");
        QTest::addColumn<float>("rateLimit");
        QTest::addColumn<int>("portNumber");
        QTest::addColumn<engine::Role>("role");
        QTest::addColumn<QByteArray>("host");

        const auto server = engine::Role::Server;
        const auto client = engine::Role::Client;
        const QString ip = QStringLiteral("127.0.0.1");
        // An empty port gives the default 1121, unlike text that is no number, which gives 0
        // further down.
        QTest::newRow("empty fields")
            << ""
            << "" << ip << true << 0.0f << 1121 << client << QByteArray("127.0.0.1");
        // The limit is typed in units of 1024: 1.5 * 1024 = 1536.
        QTest::newRow("limit 1.5")
            << "1.5"
            << "2000" << ip << true << 1536.0f << 2000 << client << QByteArray("127.0.0.1");
        QTest::newRow("limit not a number")
            << "fast"
            << "2000" << ip << true << 0.0f << 2000 << client << QByteArray("127.0.0.1");
        // A comma is no decimal sign here. The whole text counts as no number and gives 0, rather
        // than being read up to the comma as 1, which would give 1024.
        QTest::newRow("limit with a comma")
            << "1,5"
            << "2000" << ip << true << 0.0f << 2000 << client << QByteArray("127.0.0.1");
        // 70000 - 65536 = 4464.
        QTest::newRow("port 70000: low 16 bits")
            << ""
            << "70000" << ip << true << 0.0f << 4464 << client << QByteArray("127.0.0.1");
        QTest::newRow("port not a number")
            << ""
            << "abc" << ip << true << 0.0f << 0 << client << QByteArray("127.0.0.1");
        // The low 16 bits of -1 are all set, which makes 65535.
        QTest::newRow("port -1") << ""
                                 << "-1" << ip << true << 0.0f << 65535 << client
                                 << QByteArray("127.0.0.1");
        // The low 16 bits are all zero. The result stays 0, since the default is for an empty
        // field only.
        QTest::newRow("port 65536")
            << ""
            << "65536" << ip << true << 0.0f << 0 << client << QByteArray("127.0.0.1");
        QTest::newRow("client without an address is a server")
            << ""
            << ""
            << "" << true << 0.0f << 1121 << server << QByteArray();
        // The disabled field decides the role even though it holds text, and that text must not
        // leak into the host.
        QTest::newRow("server ignores the address")
            << ""
            << ""
            << "<type an address or IP>" << false << 0.0f << 1121 << server << QByteArray();
        // U+00F4 becomes the two bytes C3 B4, so this row expects a file system encoding of UTF-8.
        QTest::newRow("host name in the file system's encoding")
            << ""
            << "" << QStringLiteral("h\u00f4te") << true << 0.0f << 1121 << client
            << QByteArray("h\xc3\xb4te");
    }
    void fields() {
        QFETCH(QString, limit);
        QFETCH(QString, port);
        QFETCH(QString, address);
        QFETCH(bool, addressEnabled);
        QFETCH(float, rateLimit);
        QFETCH(int, portNumber);
        QFETCH(engine::Role, role);
        QFETCH(QByteArray, host);

        TransferSettings settings;
        settings.limit = limit;
        settings.port = port;
        settings.address = address;
        settings.address_enabled = addressEnabled;
        // The second argument chooses receiving; the empty third one is enough because no list
        // entry is read here.
        const engine::TransferRequest request = open_connection(settings, true, {});
        QCOMPARE(request.rate_limit, rateLimit);
        QCOMPARE(int(request.port), portNumber);
        QCOMPARE(request.role, role);
        QCOMPARE(QByteArray::fromStdString(request.host), host);
        // The connecting text shows the port as it was typed, whatever number it gave.
        QCOMPARE(QString::fromStdString(request.port_text), port);
    }

    void folderInTheFileSystemsEncoding() {
        TransferSettings settings;
        settings.folder = QStringLiteral("/tmp/r\u00e9ception");
        const engine::TransferRequest request = open_connection(settings, false, {});
        // The literal is split because a hex escape takes every hex digit after it: unsplit, the
        // "ce" of "ception" would join \xa9.
        QCOMPARE(request.folder, std::string("/tmp/r\xc3\xa9"
                                             "ception"));
        QCOMPARE(request.direction, engine::Direction::Send);
        // The same settings give the other direction, so it comes from the argument alone.
        QCOMPARE(open_connection(settings, true, {}).direction, engine::Direction::Receive);
    }

    // The options go as chosen; the address to listen on is a Server's alone.
    void optionsInTheRequest() {
        TransferSettings settings;
        settings.checksum = true;
        // The surrounding space and tab must be gone in the request.
        settings.listen_on = QStringLiteral(" ::1\t");
        engine::TransferRequest request = open_connection(settings, true, {});
        QVERIFY(request.checksum);
        QCOMPARE(request.bind_address, std::string("::1"));
        // listen_on keeps its text, so the empty bind address below comes from the change of role.
        settings.address = QStringLiteral("peer");
        settings.address_enabled = true;
        request = open_connection(settings, true, {});
        QCOMPARE(request.role, engine::Role::Client);
        QCOMPARE(request.bind_address, std::string());
        QVERIFY(request.checksum);
        QVERIFY(!open_connection(TransferSettings(), true, {}).checksum);
    }

    // A Send takes its items from the list it is given, asked afresh each time.
    void entriesComeFromTheGivenList() {
        const engine::TransferRequest request =
            open_connection(TransferSettings(), false, [](std::size_t index) {
                // Index 0 is the only item; nullopt marks the end of the list.
                return index == 0 ? std::optional<std::string>("a") : std::nullopt;
            });
        QVERIFY(request.entry);
        QCOMPARE(request.entry(0), std::optional<std::string>("a"));
        QVERIFY(!request.entry(1));
    }
};

// No widgets are used, so the test runs without a display.
QTEST_GUILESS_MAIN(ConnectionTest)
#include "connection_test.moc"
