// Draws every picture of the resource bundle, so the bundle holds no binary
// files in the source tree. Run by the build: imagegen <output folder>.
// Only raster painting is used, so no GUI application object is needed.
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QRadialGradient>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

const QColor kDeepBlue(0x0b, 0x3d, 0x91);
const QColor kMidBlue(0x1e, 0x6f, 0xd9);
const QColor kLightBlue(0x6c, 0xb8, 0xff);
const QColor kPaleBlue(0xd6, 0xec, 0xff);

// Every painted picture starts from this: premultiplied ARGB, fully transparent, so whatever is
// not drawn stays see-through in the saved PNG.
QImage blank(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

// Switches antialiasing on for every picture begun here; windowGlyph builds its painter directly
// and paints without it.
void begin(QPainter& p, QImage& img) {
    p.begin(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
}

// The application picture: a blue tile with three linked nodes above a plug.
// Drawn in a 128-unit space and scaled, so small sizes stay crisp enough.
void drawAppPicture(QPainter& p, int size) {
    p.save();
    // All coordinates below are in 128-unit space; at size 16 the factor is 0.125, so the 120-unit
    // tile becomes 15 pixels.
    p.scale(size / 128.0, size / 128.0);

    QLinearGradient bg(0, 0, 0, 128);
    bg.setColorAt(0, kMidBlue);
    bg.setColorAt(1, kDeepBlue);
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(4, 4, 120, 120), 24, 24);

    // Links first, nodes on top.
    const QPointF a(34, 40), b(94, 40), c(64, 74);
    // Below 24 pixels links and nodes are thicker in units: at size 16 a 10-unit link is 1.25
    // pixels, where 6 units would be only 0.75.
    const qreal thin = size < 24 ? 10 : 6;
    p.setPen(QPen(kPaleBlue, thin, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(a, b);
    p.drawLine(a, c);
    p.drawLine(b, c);

    p.setPen(QPen(kDeepBlue, 3));
    p.setBrush(kLightBlue);
    const qreal r = size < 24 ? 16 : 12;
    p.drawEllipse(a, r, r);
    p.drawEllipse(b, r, r);
    p.setBrush(Qt::white);
    p.drawEllipse(c, r + 2, r + 2);

    // The plug hangs from the middle node.
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(48, 92, 32, 20), 5, 5);
    p.drawRect(QRectF(60, 84, 8, 10));
    p.setBrush(kPaleBlue);
    p.drawRect(QRectF(54, 112, 6, 8));
    p.drawRect(QRectF(68, 112, 6, 8));
    // Undoes the scale, so the painter goes back to the caller as it came.
    p.restore();
}

QImage appPicture(int size) {
    QImage img = blank(size, size);
    QPainter p;
    begin(p, img);
    drawAppPicture(p, size);
    p.end();
    return img;
}

// A generic application window: frame, blue title bar, white client area.
QImage windowGlyph() {
    // Without antialiasing, the 13x11 rectangle with the default one-pixel pen outlines pixels 1
    // to 14 across and 2 to 13 down.
    QImage img = blank(16, 16);
    QPainter p(&img);
    p.setPen(QColor(0x33, 0x4a, 0x6e));
    p.setBrush(Qt::white);
    p.drawRect(1, 2, 13, 11);
    p.fillRect(2, 3, 12, 3, kMidBlue);
    p.fillRect(11, 4, 2, 1, Qt::white);
    p.fillRect(3, 8, 8, 1, QColor(0xc0, 0xc8, 0xd4));
    p.fillRect(3, 10, 6, 1, QColor(0xc0, 0xc8, 0xd4));
    p.end();
    return img;
}

// An abstract wordmark: a hexagon emblem and rounded bars standing in for letters.
QImage logo() {
    QImage img = blank(300, 80);
    QPainter p;
    begin(p, img);
    QPolygonF hex;
    for (int i = 0; i < 6; ++i) {
        // Vertices every 60 degrees from 30, so the hexagon has points at top and bottom and
        // vertical sides; radius 30 about (40,40) spans y 10 to 70 inside the 80-pixel height.
        const double t = M_PI / 3 * i + M_PI / 6;
        hex << QPointF(40 + 30 * std::cos(t), 40 + 30 * std::sin(t));
    }
    QLinearGradient g(10, 10, 70, 70);
    g.setColorAt(0, kLightBlue);
    g.setColorAt(1, kDeepBlue);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawPolygon(hex);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(40, 40), 10, 10);

    // Letter-like strokes of varying width and height.
    struct Bar {
        qreal x, y, w, h;
    };
    // Each bar is x, y, width, height in pixels; most of them reach down to y 58, the common
    // baseline of the strokes.
    const Bar bars[] = {{84, 22, 8, 36},  {96, 34, 8, 24},  {108, 22, 8, 36}, {126, 34, 24, 8},
                        {126, 50, 24, 8}, {156, 22, 8, 36}, {168, 22, 20, 8}, {168, 50, 20, 8},
                        {196, 34, 8, 24}, {208, 22, 8, 36}, {226, 30, 30, 8}, {236, 38, 8, 20}};
    p.setBrush(kDeepBlue);
    for (const Bar& bar : bars)
        p.drawRoundedRect(QRectF(bar.x, bar.y, bar.w, bar.h), 3, 3);
    p.setBrush(kMidBlue);
    // The underline runs from x 84, the first bar's left edge, to 256, the right edge of the bar
    // at x 226.
    p.drawRoundedRect(QRectF(84, 64, 172, 4), 2, 2);
    p.end();
    return img;
}

// A soft dark shadow around a transparent frame.
QImage shadow() {
    // d is the distance to the nearest border; alpha is 90*(d+1)/14 below 14, so the outermost
    // pixel gets 6, the one at d 13 gets 90, and the interior stays fully transparent.
    const int w = 210, h = 143, edge = 14;
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int d = std::min(std::min(x, w - 1 - x), std::min(y, h - 1 - y));
            int alpha = 0;
            if (d < edge)
                alpha = 90 * (d + 1) / edge;
            img.setPixel(x, y, qRgba(0, 0, 0, alpha));
        }
    }
    return img;
}

// A blue texture: a vertical gradient with fine diagonal hatching and a
// deterministic grain, so every build draws the same picture.
QImage background() {
    const int w = 1278, h = 849;
    QImage img(w, h, QImage::Format_RGB32);
    // A fixed seed and one linear congruential step per pixel give the same grain on every run;
    // the top 8 bits modulo 13, minus 6, give a grain from -6 to 6.
    std::uint32_t seed = 0x2545f491u;
    for (int y = 0; y < h; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        // t goes from 0 on the top row to 1 on the bottom, so blue rises from 140 to 220 and red
        // from 10 to 30 before grain and hatch.
        const double t = double(y) / (h - 1);
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int((seed >> 24) % 13) - 6;
            // Pixels where x+y is a multiple of 9 form diagonal lines, lifted by 10 in blue and 5
            // in green.
            const int hatch = ((x + y) % 9 == 0) ? 10 : 0;
            const int r = int(10 + 20 * t) + grain / 2;
            const int g = int(60 + 50 * t) + grain + hatch / 2;
            const int b = int(140 + 80 * t) + grain + hatch;
            line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
        }
    }
    return img;
}

// A dark panel with a cube emblem drawn as three shaded faces.
QImage screen() {
    const int w = 455, h = 592;
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p;
    begin(p, img);
    QLinearGradient bg(0, 0, 0, h);
    bg.setColorAt(0, QColor(0x1a, 0x1f, 0x2b));
    bg.setColorAt(1, QColor(0x07, 0x09, 0x10));
    p.fillRect(0, 0, w, h, bg);

    // The cube's centre is 20 pixels above the panel's middle; 0.87 is close to the cosine of 30
    // degrees, so with s 90 the side corners lie about 78 pixels to either side.
    const QPointF c(w / 2.0, h / 2.0 - 20);
    const qreal s = 90;
    const QPointF top(c.x(), c.y() - s), left(c.x() - s * 0.87, c.y() - s / 2),
        right(c.x() + s * 0.87, c.y() - s / 2), mid = c, bl(c.x() - s * 0.87, c.y() + s / 2),
                                                br(c.x() + s * 0.87, c.y() + s / 2), bottom(c.x(), c.y() + s);
    p.setPen(QPen(QColor(0x9f, 0xd8, 0xff), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0x3a, 0x8d, 0xe0));
    // The top face is the lightest, the left one darker and the right one darkest; all three meet
    // at mid.
    p.drawPolygon(QPolygonF({top, right, mid, left}));
    p.setBrush(QColor(0x1f, 0x5c, 0xa8));
    p.drawPolygon(QPolygonF({left, mid, bottom, bl}));
    p.setBrush(QColor(0x14, 0x3f, 0x78));
    p.drawPolygon(QPolygonF({mid, right, br, bottom}));

    // Drawn last, a faint tint at the centre fading to nothing at radius 220, over the cube and
    // the panel around it.
    QRadialGradient glow(c, 220);
    glow.setColorAt(0, QColor(0x3a, 0x8d, 0xe0, 40));
    glow.setColorAt(1, QColor(0, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(c, 220, 220);
    p.end();
    return img;
}

// White line icons in a 128 px square.
QPen linePen(const QColor& color = Qt::white, qreal width = 6) {
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

QImage lineIcon(void (*draw)(QPainter&), const QColor& backdrop = Qt::transparent) {
    QImage img = blank(128, 128);
    QPainter p;
    begin(p, img);
    // Only a visible backdrop is drawn, so the default transparent one leaves the corners empty;
    // the hover variants pass a colour here.
    if (backdrop.alpha() != 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(backdrop);
        p.drawRoundedRect(QRectF(8, 8, 112, 112), 16, 16);
    }
    // The draw function starts with this white 6-wide pen and no brush, so outlines stay unfilled.
    p.setPen(linePen());
    p.setBrush(Qt::NoBrush);
    draw(p);
    p.end();
    return img;
}

void shieldWithLightning(QPainter& p) {
    QPainterPath shield;
    shield.moveTo(64, 14);
    shield.lineTo(104, 28);
    // Two mirrored cubic curves bring the sides from y 28 down to the point at (64,114).
    shield.cubicTo(104, 74, 88, 98, 64, 114);
    shield.cubicTo(40, 98, 24, 74, 24, 28);
    shield.closeSubpath();
    p.drawPath(shield);
    p.drawPolyline(QPolygonF({QPointF(70, 34), QPointF(52, 66), QPointF(68, 66), QPointF(58, 94)}));
}

void monitorWithGear(QPainter& p) {
    p.drawRoundedRect(QRectF(14, 22, 100, 66), 6, 6);
    p.drawLine(QPointF(64, 88), QPointF(64, 104));
    p.drawLine(QPointF(44, 106), QPointF(84, 106));
    const QPointF c(64, 55);
    p.drawEllipse(c, 13, 13);
    // Eight teeth, one every 45 degrees, each a radial stroke from radius 15 to 22, just outside
    // the ring of radius 13.
    for (int i = 0; i < 8; ++i) {
        const double t = M_PI / 4 * i;
        p.drawLine(QPointF(c.x() + 15 * std::cos(t), c.y() + 15 * std::sin(t)),
                   QPointF(c.x() + 22 * std::cos(t), c.y() + 22 * std::sin(t)));
    }
}

void gridOfTiles(QPainter& p) {
    // Three by three tiles of 26 units at a 32-unit pitch leave 6-unit gaps and span from 18 to
    // 108.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            p.drawRoundedRect(QRectF(18 + col * 32, 18 + row * 32, 26, 26), 4, 4);
}

void expansionCard(QPainter& p) {
    // The board spans y 30 to 86; the fingers start at its lower edge at x 26, 38 and on to 98,
    // seven in all.
    p.drawRoundedRect(QRectF(14, 30, 100, 56), 4, 4);
    p.drawRect(QRectF(28, 44, 28, 20));
    p.drawRect(QRectF(66, 44, 34, 12));
    // Edge connector fingers.
    for (int x = 26; x <= 98; x += 12)
        p.drawLine(QPointF(x, 86), QPointF(x, 100));
    p.drawLine(QPointF(14, 30), QPointF(14, 16));
}

void signalMast(QPainter& p) {
    p.drawLine(QPointF(64, 50), QPointF(44, 114));
    p.drawLine(QPointF(64, 50), QPointF(84, 114));
    p.drawLine(QPointF(52, 88), QPointF(76, 88));
    p.drawEllipse(QPointF(64, 44), 6, 6);
    // Angles are in sixteenths of a degree: the inner arc runs from 30 to 150 degrees, the outer
    // from 35 to 145, both centred on the mast top at (64,44).
    p.drawArc(QRectF(40, 20, 48, 48), 30 * 16, 120 * 16);
    p.drawArc(QRectF(24, 4, 80, 80), 35 * 16, 110 * 16);
}

void menuBars(QPainter& p) {
    // Replaces lineIcon's 6-wide pen with an 8-wide one, as minimizeBar and closeCross also do.
    p.setPen(linePen(Qt::white, 8));
    for (int y : {40, 64, 88})
        p.drawLine(QPointF(30, y), QPointF(98, y));
}

void minimizeBar(QPainter& p) {
    p.setPen(linePen(Qt::white, 8));
    p.drawLine(QPointF(30, 80), QPointF(98, 80));
}

void closeCross(QPainter& p) {
    p.setPen(linePen(Qt::white, 8));
    p.drawLine(QPointF(36, 36), QPointF(92, 92));
    p.drawLine(QPointF(92, 36), QPointF(36, 92));
}

// Little-endian, low byte first, as the icon format stores numbers: put16 of 0x0102 appends 0x02,
// then 0x01.
void put16(QByteArray& out, std::uint16_t v) {
    out.append(char(v & 0xff));
    out.append(char(v >> 8));
}

void put32(QByteArray& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}

// One icon image as a 32-bpp DIB: header, bottom-up BGRA rows, then the AND
// mask (1 bpp, rows padded to 32 bits) that older readers use for cut-outs.
QByteArray dibEntry(const QImage& src) {
    const QImage img = src.convertToFormat(QImage::Format_ARGB32);
    const int w = img.width(), h = img.height();
    // Mask rows are padded to whole 32-bit words: width 48 gives 8 bytes a row, width 16 gives 4.
    const int maskStride = ((w + 31) / 32) * 4;
    QByteArray dib;
    put32(dib, 40);
    put32(dib, std::uint32_t(w));
    put32(dib, std::uint32_t(2 * h)); // colour rows plus mask rows
    put16(dib, 1);
    put16(dib, 32);
    put32(dib, 0); // BI_RGB
    // Colour bytes plus mask bytes; for 48x48 that is 9216 + 384 = 9600.
    put32(dib, std::uint32_t(w * h * 4 + maskStride * h));
    // The last four header fields, resolution and palette counts, stay zero.
    for (int i = 0; i < 4; ++i)
        put32(dib, 0);
    // Rows go out bottom row first, each pixel as blue, green, red, alpha; ARGB32 is not
    // premultiplied, so colours are stored unscaled.
    for (int y = h - 1; y >= 0; --y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            dib.append(char(qBlue(line[x])));
            dib.append(char(qGreen(line[x])));
            dib.append(char(qRed(line[x])));
            dib.append(char(qAlpha(line[x])));
        }
    }
    // A set bit marks a fully transparent pixel, most significant bit first: x 9 sets 0x40 in the
    // row's second byte.
    for (int y = h - 1; y >= 0; --y) {
        QByteArray row(maskStride, '\0');
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x)
            if (qAlpha(line[x]) == 0)
                row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        dib.append(row);
    }
    return dib;
}

// Windows icon file with DIB entries, which both Windows and Qt's ico reader
// understand.
QByteArray icoFile(const QVector<QImage>& images) {
    std::vector<QByteArray> entries;
    for (const QImage& img : images)
        entries.push_back(dibEntry(img));

    // A 6-byte header of reserved 0, type 1 and image count, then one 16-byte directory entry per
    // image.
    QByteArray out;
    put16(out, 0);
    put16(out, 1); // icon
    put16(out, std::uint16_t(images.size()));
    // The first image starts after header and directory: 6 + 16*3 = 54 for the three sizes main
    // writes.
    std::uint32_t offset = 6 + 16 * std::uint32_t(images.size());
    for (int i = 0; i < images.size(); ++i) {
        const int w = images[i].width(), h = images[i].height();
        // Each dimension field holds one byte, so 256 or more is written as 0.
        out.append(char(w >= 256 ? 0 : w));
        out.append(char(h >= 256 ? 0 : h));
        out.append(char(0)); // no palette
        out.append(char(0));
        put16(out, 1);  // planes
        put16(out, 32); // bits per pixel
        put32(out, std::uint32_t(entries[size_t(i)].size()));
        // Offsets advance by each entry's size; entries for 48, 32 and 16 pixels are 9640, 4264
        // and 1128 bytes, giving offsets 54, 9694 and 13958.
        put32(out, offset);
        offset += std::uint32_t(entries[size_t(i)].size());
    }
    for (const QByteArray& e : entries)
        out.append(e);
    return out;
}

bool save(const QString& path, const QImage& img) {
    // The format is named, so the file is PNG whatever the path ends in; the failure goes back to
    // the caller.
    if (!img.save(path, "PNG")) {
        std::fprintf(stderr, "imagegen: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    // Exit code 2 for wrong usage, 1 when a folder or any file could not be written, 0 otherwise.
    if (argc != 2) {
        std::fprintf(stderr, "usage: imagegen <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir dir;
    for (const char* sub : {"Resources", "images", "icons"}) {
        if (!dir.mkpath(out + '/' + sub)) {
            std::fprintf(stderr, "imagegen: cannot create %s/%s\n", argv[1], sub);
            return 1;
        }
    }

    // ok can only turn false, and every save still runs after a failure, so one bad file does not
    // stop the rest.
    bool ok = true;
    ok &= save(out + "/Resources/app.png", appPicture(128));
    ok &= save(out + "/Resources/shell32_3.png", windowGlyph());
    ok &= save(out + "/images/logo2.png", logo());
    ok &= save(out + "/images/shadow.png", shadow());
    ok &= save(out + "/images/background.png", background());
    ok &= save(out + "/images/screen.png", screen());
    ok &= save(out + "/images/DSC.png", lineIcon(shieldWithLightning));
    ok &= save(out + "/images/DT.png", lineIcon(monitorWithGear));
    ok &= save(out + "/images/PT.png", lineIcon(gridOfTiles));
    ok &= save(out + "/images/pci.png", lineIcon(expansionCard));
    ok &= save(out + "/images/log.png", lineIcon(signalMast));
    const QColor hover(255, 255, 255, 60);
    ok &= save(out + "/images/menu.png", lineIcon(menuBars));
    ok &= save(out + "/images/menu-hover.png", lineIcon(menuBars, hover));
    ok &= save(out + "/images/minimize.png", lineIcon(minimizeBar));
    ok &= save(out + "/images/minimize-hover.png", lineIcon(minimizeBar, hover));
    ok &= save(out + "/images/close.png", lineIcon(closeCross));
    ok &= save(out + "/images/close-hover.png", lineIcon(closeCross, QColor(0xe8, 0x11, 0x23)));

    // Installed application icons.
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        ok &= save(QStringLiteral("%1/icons/tarvex-%2.png").arg(out).arg(size), appPicture(size));

    QFile ico(out + "/Resources/app.ico");
    // Three sizes, largest first, each drawn afresh at its size rather than scaled from one
    // picture.
    const QByteArray icoData = icoFile({appPicture(48), appPicture(32), appPicture(16)});
    // A short write counts as a failure just as a failed open does.
    if (!ico.open(QIODevice::WriteOnly) || ico.write(icoData) != icoData.size()) {
        std::fprintf(stderr, "imagegen: cannot write %s\n", qPrintable(ico.fileName()));
        ok = false;
    }
    return ok ? 0 : 1;
}
