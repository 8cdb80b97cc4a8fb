// The resource bundle as the program sees it: registered by static
// initialisation (nothing here registers it), every entry at its path with
// its pixel size, the application icon as three 32-bpp images.
#include <QtTest>

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QSet>
#include <QtEndian>

namespace {

// Reads a little-endian 16-bit value starting at byte `at`. The caller must keep at + 2 within
// `b`: applicationIconFile checks the file's length before reading the directory, and checks each
// image's extent before reading its header.
quint16 le16(const QByteArray& b, int at) {
    return qFromLittleEndian<quint16>(b.constData() + at);
}
quint32 le32(const QByteArray& b, int at) {
    return qFromLittleEndian<quint32>(b.constData() + at);
}

// Share of clearly blue pixels among the opaque ones.
double blueShare(const QImage& img) {
    // Pixels with alpha below 128 count neither way. A picture with no opaque pixel gives 0.0
    // rather than dividing by zero.
    int opaque = 0, blue = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qAlpha(p) < 128)
                continue;
            ++opaque;
            // A pixel counts as blue when blue beats red by more than 40 and is at least green.
            // For example, (30, 100, 120) counts, because 120 > 70 and 120 >= 100.
            if (qBlue(p) > qRed(p) + 40 && qBlue(p) >= qGreen(p))
                ++blue;
        }
    }
    return opaque == 0 ? 0.0 : double(blue) / opaque;
}

} // namespace

class TestResources : public QObject {
    Q_OBJECT

private slots:
    void pictureSizes_data();
    void pictureSizes();
    void whiteLineIcons_data();
    void whiteLineIcons();
    void applicationIconFile();
    void applicationIconAsQtReadsIt();
    void pictureMotifs();
    void styleSheet();
};

// The 128 × 128 size serves app.png and each of the eleven button images, so whiteLineIcons can
// rely on that size.
void TestResources::pictureSizes_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    const QSize icon(128, 128);
    QTest::newRow("app.png") << ":/Resources/app.png" << icon;
    QTest::newRow("shell32_3.png") << ":/Resources/shell32_3.png" << QSize(16, 16);
    QTest::newRow("logo2.png") << ":/images/logo2.png" << QSize(300, 80);
    QTest::newRow("shadow.png") << ":/images/shadow.png" << QSize(210, 143);
    QTest::newRow("background.png") << ":/images/background.png" << QSize(1278, 849);
    QTest::newRow("screen.png") << ":/images/screen.png" << QSize(455, 592);
    for (const char* name : {"DSC", "DT", "PT", "pci", "log", "menu", "menu-hover", "minimize",
                             "minimize-hover", "close", "close-hover"})
        QTest::newRow(name) << QStringLiteral(":/images/%1.png").arg(name) << icon;
}

void TestResources::pictureSizes() {
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QVERIFY2(QFile::exists(path), qPrintable(path + " is not in the bundle"));
    QImageReader reader(path);
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage img = reader.read();
    QVERIFY2(!img.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(img.size(), size);
    // Something is drawn: more than one colour.
    QSet<QRgb> colours;
    // Only every third pixel in each direction is sampled, and sampling stops once three colours
    // are seen, since two already pass.
    for (int y = 0; y < img.height() && colours.size() < 3; y += 3)
        for (int x = 0; x < img.width() && colours.size() < 3; x += 3)
            colours.insert(img.pixel(x, y));
    QVERIFY(colours.size() >= 2);
}

// close-hover is the one row that expects a red backdrop; every other icon must be white lines on
// transparency.
void TestResources::whiteLineIcons_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("redBackdrop");
    for (const char* name : {"DSC", "DT", "PT", "pci", "log", "menu", "minimize", "close"})
        QTest::newRow(name) << QString(name) << false;
    QTest::newRow("close-hover") << "close-hover" << true;
}

void TestResources::whiteLineIcons() {
    QFETCH(QString, name);
    QFETCH(bool, redBackdrop);
    const QImage img =
        QImage(QStringLiteral(":/images/%1.png").arg(name)).convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!img.isNull());
    int white = 0, red = 0, transparent = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qAlpha(p) == 0)
                ++transparent;
            else if (qAlpha(p) == 255 && qRed(p) > 240 && qGreen(p) > 240 && qBlue(p) > 240)
                ++white;
            else if (qAlpha(p) == 255 && qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60)
                ++red;
        }
    }
    QVERIFY2(white > 300, qPrintable(QStringLiteral("%1 white pixels").arg(white)));
    // For the red backdrop, the 5000 red pixels come from a 16384-pixel image. Plain icons must
    // have no red, and more than half of their 128 × 128 = 8192 pixels must be fully transparent.
    if (redBackdrop) {
        QVERIFY(red > 5000);
    } else {
        QCOMPARE(red, 0);
        QVERIFY(transparent > 128 * 128 / 2);
    }
}

void TestResources::applicationIconFile() {
    QFile f(":/Resources/app.ico");
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray ico = f.readAll();
    // The 6-byte header plus three 16-byte directory entries gives 54 bytes, the least that the
    // reads below need.
    QVERIFY(ico.size() >= 6 + 3 * 16);
    // The header holds reserved 0, type 1 (icon) and an image count of 3.
    QCOMPARE(le16(ico, 0), quint16(0));
    QCOMPARE(le16(ico, 2), quint16(1));
    QCOMPARE(le16(ico, 4), quint16(3));
    const int sizes[] = {48, 32, 16};
    for (int i = 0; i < 3; ++i) {
        // Entry i starts at byte 6 + 16·i. It holds width at byte 0, height at byte 1, bit count
        // at byte 6, data size at byte 8 and data offset at byte 12. Entries are expected in the
        // order 48, 32, 16.
        const int e = 6 + 16 * i;
        QCOMPARE(int(quint8(ico[e])), sizes[i]);
        QCOMPARE(int(quint8(ico[e + 1])), sizes[i]);
        QCOMPARE(le16(ico, e + 6), quint16(32));
        const quint32 bytes = le32(ico, e + 8), offset = le32(ico, e + 12);
        QVERIFY(quint64(offset) + bytes <= quint64(ico.size()));
        // A 32-bpp DIB: colour rows, then the 1-bpp AND mask.
        const int n = sizes[i];
        // Each AND-mask row is padded to 32 bits. For n = 48 that is 8 bytes × 48 = 384, so the
        // size is 40 + 9216 + 384 = 9640. For n = 16 it is 40 + 1024 + 64 = 1128.
        const quint32 mask = quint32(((n + 31) / 32) * 4 * n);
        QCOMPARE(bytes, quint32(40 + n * n * 4) + mask);
        QCOMPARE(le32(ico, int(offset)), quint32(40));
        QCOMPARE(le32(ico, int(offset) + 4), quint32(n));
        // The header height is 2n because it covers the colour rows and the mask rows. The bit
        // count sits at byte 14 of the 40-byte header.
        QCOMPARE(le32(ico, int(offset) + 8), quint32(2 * n));
        QCOMPARE(le16(ico, int(offset) + 14), quint16(32));
    }
}

void TestResources::applicationIconAsQtReadsIt() {
    QImageReader reader(":/Resources/app.ico");
    QCOMPARE(reader.imageCount(), 3);
    QList<int> widths;
    // Qt may return the images in any order, so widths are sorted before they are compared.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage img = reader.read();
        QVERIFY2(!img.isNull(), qPrintable(reader.errorString()));
        QVERIFY(img.hasAlphaChannel());
        QCOMPARE(img.width(), img.height());
        widths << img.width();
        // Rounded corners are see-through, the middle is not.
        QCOMPARE(qAlpha(img.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(img.pixel(img.width() / 2, img.height() / 2)), 255);
    }
    std::sort(widths.begin(), widths.end());
    QCOMPARE(widths, QList<int>({16, 32, 48}));

    const QIcon icon(":/Resources/app.ico");
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes().size(), 3);
}

// Each threshold is a share of opaque pixels as blueShare counts them. The screen check looks only
// at the 155 × 200 region at (150, 150).
void TestResources::pictureMotifs() {
    QVERIFY(blueShare(QImage(":/Resources/app.png")) > 0.5);
    QVERIFY(blueShare(QImage(":/images/background.png")) > 0.9);
    const QImage screen(":/images/screen.png");
    QVERIFY(qGray(screen.pixel(5, 5)) < 50);                   // dark
    QVERIFY(blueShare(screen.copy(150, 150, 155, 200)) > 0.2); // the cube
    const QImage logo(":/images/logo2.png");
    QVERIFY(logo.hasAlphaChannel());
    QVERIFY(blueShare(logo) > 0.5);
    const QImage window(":/Resources/shell32_3.png");
    QVERIFY(blueShare(window) > 0.1);
    const QImage shadow(":/images/shadow.png");
    // The shadow's centre must be clear, and its opacity at row 70 must grow from the edge at x =
    // 1 inward to x = 12.
    QCOMPARE(qAlpha(shadow.pixel(105, 70)), 0);
    QVERIFY(qAlpha(shadow.pixel(12, 70)) > qAlpha(shadow.pixel(1, 70)));
}

void TestResources::styleSheet() {
    QFile f(":/qss/app.qss");
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray qss = f.readAll();
    // The file must begin with a UTF-8 byte order mark, which mid(3) drops before the text is
    // decoded.
    QVERIFY(qss.startsWith("\xEF\xBB\xBF"));
    const QString text = QString::fromUtf8(qss.mid(3));
    QVERIFY(text.contains("#TarvexClass {"));
    QVERIFY(text.contains("#TarvexClass QPushButton {"));
    // The banner rule is there, but only inside a comment.
    const int banner = text.indexOf("#labelBanner");
    QVERIFY(banner > 0);
    const int open = text.lastIndexOf("/*", banner);
    const int close = text.lastIndexOf("*/", banner);
    QVERIFY(open > close);
    QVERIFY(text.indexOf("*/", banner) > banner);
}

QTEST_MAIN(TestResources)
#include "tst_resources.moc"
