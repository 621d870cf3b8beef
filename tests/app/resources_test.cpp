// SPDX-License-Identifier: MIT
// The compiled-in picture collection: registered before main runs, eight files
// under ":/images/", each in its stated format and size, stored uncompressed.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QResource>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>

namespace {

const char* const kNames[] = {
    "kfilereplace.png", "emblem-mail.png", "smb4k.png",      "smb4k.ico",
    "kepas.png",        "folder.png",      "gtk-cancel.png", "document-new.png",
};

QString resourcePath(const char* name) {
    return QStringLiteral(":/images/") + QString::fromLatin1(name);
}

// Filled in by main before the application object or any window exists.
QStringList g_missingAtStart;

quint32 bigEndian32(const QByteArray& bytes, int at) {
    return qFromBigEndian<quint32>(bytes.constData() + at);
}

quint16 littleEndian16(const QByteArray& bytes, int at) {
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

QByteArray contents(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

class ResourcesTest : public QObject {
    Q_OBJECT

  private slots:
    void resolvedAtStartOfMain() { QCOMPARE(g_missingAtStart, QStringList()); }

    void collectionHoldsTheEightFiles() {
        QStringList expected;
        for (const char* name : kNames)
            expected << QString::fromLatin1(name);
        expected.sort();
        const QStringList found =
            QDir(QStringLiteral(":/images"))
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
        QCOMPARE(found, expected);
    }

    void picture_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("size");
        const struct {
            const char* name;
            const char* format;
            int pixels;
        } rows[] = {
            {"kfilereplace.png", "png", 48}, {"emblem-mail.png", "png", 32},
            {"smb4k.png", "png", 64},        {"smb4k.ico", "ico", 32},
            {"kepas.png", "png", 64},        {"folder.png", "png", 32},
            {"gtk-cancel.png", "png", 32},   {"document-new.png", "png", 32},
        };
        for (const auto& row : rows)
            QTest::newRow(row.name) << resourcePath(row.name) << QByteArray(row.format)
                                    << QSize(row.pixels, row.pixels);
    }

    void picture() {
        QFETCH(QString, path);
        QFETCH(QByteArray, format);
        QFETCH(QSize, size);

        QVERIFY(QFileInfo(path).isFile());
        QImageReader reader(path);
        QCOMPARE(reader.format(), format);
        QCOMPARE(reader.size(), size);
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), size);
        QVERIFY(image.hasAlphaChannel());
    }

    void storedUncompressed_data() { picture_data(); }
    void storedUncompressed() {
        QFETCH(QString, path);
        const QResource resource(path);
        QVERIFY(resource.isValid());
        QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    }

    // The pictures must be 8-bit RGBA, which a decoded QImage does not tell apart from
    // other PNG kinds, so the header is read: bit depth 8, colour type 6 (RGB with alpha).
    void pngIsEightBitRgba_data() {
        QTest::addColumn<QString>("path");
        for (const char* name : kNames)
            if (QByteArray(name).endsWith(".png"))
                QTest::newRow(name) << resourcePath(name);
    }
    void pngIsEightBitRgba() {
        QFETCH(QString, path);
        const QByteArray bytes = contents(path);
        QVERIFY(bytes.size() > 33);
        QCOMPARE(bytes.left(8), QByteArray("\x89PNG\r\n\x1a\n"));
        QCOMPARE(bytes.mid(12, 4), QByteArray("IHDR"));
        const QImage image(path);
        QCOMPARE(bigEndian32(bytes, 16), quint32(image.width()));
        QCOMPARE(bigEndian32(bytes, 20), quint32(image.height()));
        QCOMPARE(int(bytes.at(24)), 8); // bit depth
        QCOMPARE(int(bytes.at(25)), 6); // colour type: truecolour with alpha
    }

    // One image in the icon directory, 32 x 32 at 32 bits per pixel, and the same picture
    // as the window icon.
    void icoHoldsOneImage() {
        const QByteArray bytes = contents(resourcePath("smb4k.ico"));
        QVERIFY(bytes.size() >= 6 + 16 + 40);
        QCOMPARE(littleEndian16(bytes, 0), quint16(0));   // reserved
        QCOMPARE(littleEndian16(bytes, 2), quint16(1));   // type: icon
        QCOMPARE(littleEndian16(bytes, 4), quint16(1));   // image count
        QCOMPARE(quint8(bytes.at(6)), quint8(32));        // width
        QCOMPARE(quint8(bytes.at(7)), quint8(32));        // height
        QCOMPARE(littleEndian16(bytes, 12), quint16(32)); // bits per pixel
        const quint32 offset = qFromLittleEndian<quint32>(bytes.constData() + 18);
        QVERIFY(offset + 40 <= quint32(bytes.size()));
        QCOMPARE(littleEndian16(bytes, int(offset) + 14), quint16(32)); // the bitmap's own

        const QImage ico(resourcePath("smb4k.ico"));
        const QImage png = QImage(resourcePath("smb4k.png"))
                               .scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QCOMPARE(ico.size(), QSize(32, 32));
        // Same picture: the downscaled 64 x 64 differs from the 32 x 32 rendering only by
        // resampling, so compare coarsely, pixel by pixel.
        int far = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const QColor a = ico.pixelColor(x, y);
                const QColor b = png.pixelColor(x, y);
                if (qAbs(a.alpha() - b.alpha()) > 96 ||
                    (a.alpha() > 128 && b.alpha() > 128 &&
                     qAbs(qGray(a.rgb()) - qGray(b.rgb())) > 96))
                    ++far;
            }
        QVERIFY2(far < 32, qPrintable(QStringLiteral("%1 pixels differ").arg(far)));
    }
};

int main(int argc, char* argv[]) {
    // The check the start-up order promises, made where main's own first line would be.
    for (const char* name : kNames)
        if (!QFileInfo(resourcePath(name)).isFile())
            g_missingAtStart << QString::fromLatin1(name);

    QApplication app(argc, argv);
    ResourcesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "resources_test.moc"
