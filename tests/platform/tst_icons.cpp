// Icons: the DIB and PNG images of icon resources, the resource reader over
// PE files made by our own writer, the choice of image within a group,
// desktop entries and icon themes for Linux programs, and QtWin::fromHICON.
#include "child_process.h"
#include "desktop_entry.h"
#include "icon_decode.h"
#include "iconimage.h"
#include "open_watch.h"
#include "pe_writer.h"
#include "processidentity.h"
#include "qtwin.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef SLEEPER_PROGRAM
#error "SLEEPER_PROGRAM names a small ELF program"
#endif

using testpe::Bytes;
using testpe::Rgba;

namespace {

// Finds a pixel in a row-major buffer of four bytes per pixel, red first and alpha last, starting
// from the top row. For a width of 37, pixel (2,1) starts at byte (1*37+2)*4 = 156. The sizes are
// widened to size_t before multiplying so that large images do not overflow int.
Rgba PixelOf(const platform::icons::RgbaImage& img, int x, int y) {
    const std::size_t i = (std::size_t(y) * std::size_t(img.width) + std::size_t(x)) * 4;
    return Rgba{img.rgba[i], img.rgba[i + 1], img.rgba[i + 2], img.rgba[i + 3]};
}

// Same indexing as the RgbaImage overload, but reads the width and pixels through the icon handle,
// so the handle must not be null.
Rgba PixelOf(HICON icon, int x, int y) {
    const std::size_t i = (std::size_t(y) * std::size_t(icon->width) + std::size_t(x)) * 4;
    return Rgba{icon->rgba[i], icon->rgba[i + 1], icon->rgba[i + 2], icon->rgba[i + 3]};
}

// An existing file is truncated. The result is the stream's state after the write, so a failed
// open or a short write both give false.
bool WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return bool(f);
}
// Copies the characters byte for byte, with no line-ending changes.
bool WriteText(const std::string& path, const std::string& s) {
    return WriteFile(path, Bytes(s.begin(), s.end()));
}

// A picture drawn in code: a solid colour with a differently coloured
// top-left quarter and a transparent bottom-right pixel.
QImage Drawn(int side, QColor main, QColor corner) {
    // Format_ARGB32 keeps a real alpha channel, which the transparent pixel set below needs.
    QImage img(side, side, QImage::Format_ARGB32);
    img.fill(main);
    QPainter p(&img);
    // The quarter is side/2 pixels square, rounded down. For side 32 it covers x and y 0..15.
    p.fillRect(0, 0, side / 2, side / 2, corner);
    p.end();
    // Set after the painter has ended, so this single pixel is the last change made to the image.
    img.setPixel(side - 1, side - 1, qRgba(0, 0, 0, 0));
    return img;
}

// Encodes to PNG in memory through a QBuffer instead of a file. The result of save is not checked,
// so a failure shows up as empty bytes.
Bytes PngOf(const QImage& img) {
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return Bytes(bytes.begin(), bytes.end());
}

// Checks three pixels: (0,0) in the corner colour, (side-2, side-1) in the main colour, and
// (side-1, side-1) transparent. The second pixel sits on the bottom row, outside the top-left
// quarter and beside the transparent pixel. A failed ASSERT here leaves only this helper, not the
// calling test.
void ExpectDrawn(HICON icon, int side, QColor main, QColor corner) {
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(icon->width, side);
    ASSERT_EQ(icon->height, side);
    EXPECT_EQ(PixelOf(icon, 0, 0), (Rgba{std::uint8_t(corner.red()), std::uint8_t(corner.green()),
                                         std::uint8_t(corner.blue()), 255}));
    EXPECT_EQ(PixelOf(icon, side - 2, side - 1),
              (Rgba{std::uint8_t(main.red()), std::uint8_t(main.green()), std::uint8_t(main.blue()), 255}));
    EXPECT_EQ(PixelOf(icon, side - 1, side - 1).a, 0);
}

// ---- DIB images ----------------------------------------------------------

const std::vector<Rgba> kPalette16 = {
    {0, 0, 0, 0},       {200, 10, 10, 0},   {10, 200, 10, 0},   {10, 10, 200, 0},
    {250, 250, 0, 0},   {0, 250, 250, 0},   {250, 0, 250, 0},   {90, 90, 90, 0},
    {180, 180, 180, 0}, {1, 2, 3, 0},       {40, 50, 60, 0},    {70, 80, 90, 0},
    {100, 110, 120, 0}, {130, 140, 150, 0}, {160, 170, 180, 0}, {255, 255, 255, 0},
};

// One colour depth to test, with its bits per pixel and size in pixels. The label becomes the
// instance name through the naming lambda.
struct DibCase {
    const char* label;
    int bpp;
    int width;
    int height;
};

class DibImages : public ::testing::TestWithParam<DibCase> {};

// Builds a DIB with known pixels and a known mask, decodes it, and compares every pixel against
// what the layout was given.
TEST_P(DibImages, ColoursAndMaskDecodeToRgba) {
    const DibCase& c = GetParam();
    testpe::DibLayout layout;
    layout.width = c.width;
    layout.height = c.height;
    layout.bpp = c.bpp;
    // A paletted depth gets min(2^bpp, 16) colours: bpp1 gives 2, bpp4 gives 16, and bpp8 gives
    // min(256, 16) = 16. The 24- and 32-bit depths get 0 colours and no palette.
    const int colours = c.bpp <= 8 ? std::min(1 << c.bpp, 16) : 0;
    if (c.bpp <= 8) {
        layout.palette.assign(kPalette16.begin(), kPalette16.begin() + colours);
    }
    // Palette index per pixel. At bpp1, (1,0) gives 3 % 2 = 1. This is only called for paletted
    // depths, where colours is non-zero.
    const auto index = [colours](int x, int y) { return std::uint8_t((x * 3 + y) % colours); };
    // Direct colours wrap through the uint8_t cast. For example, x = 13 gives 260, which becomes
    // 4.
    const auto direct = [](int x, int y) {
        return Rgba{std::uint8_t(x * 20), std::uint8_t(y * 30), std::uint8_t(x + y), 255};
    };
    // For paletted depths the index rides in the red byte. The decoded pixel is then expected to
    // be the palette entry at that index.
    layout.pixel = [&](int x, int y) { return c.bpp <= 8 ? Rgba{index(x, y), 0, 0, 0} : direct(x, y); };
    // Every pixel whose x+y is divisible by 3 is marked transparent in the mask.
    layout.transparent = [](int x, int y) { return (x + y) % 3 == 0; };
    const Bytes dib = testpe::Dib(layout);

    platform::icons::RgbaImage img;
    ASSERT_TRUE(platform::icons::DecodeIconImage(dib.data(), dib.size(), img));
    ASSERT_EQ(img.width, c.width);
    ASSERT_EQ(img.height, c.height);
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            Rgba want = c.bpp <= 8 ? kPalette16[index(x, y)] : direct(x, y);
            // 32-bit images carry their own alpha; the others take the mask's.
            want.a = c.bpp == 32 ? 255 : ((x + y) % 3 == 0 ? 0 : 255);
            ASSERT_EQ(PixelOf(img, x, y), want) << "at " << x << "," << y;
        }
    }
}

// The widths exercise the padding of DIB rows to four bytes. At 1 bpp, 37 pixels take 5 bytes and
// pad to 8. At 4 bpp, 9 pixels take 4.5 bytes and pad to 8. At 24 bpp, 5 pixels take 15 bytes and
// pad to 16.
INSTANTIATE_TEST_SUITE_P(Depths, DibImages,
                         ::testing::Values(DibCase{"bpp1", 1, 37, 5}, DibCase{"bpp4", 4, 9, 7},
                                           DibCase{"bpp8", 8, 16, 16}, DibCase{"bpp24", 24, 5, 3},
                                           DibCase{"bpp32", 32, 32, 32}),
                         [](const ::testing::TestParamInfo<DibCase>& i) {
                             return std::string(i.param.label);
                         });

// The layout fields in order are width, height, bpp, palette, pixel and transparent. Every alpha
// byte here is zero, so the mask decides alpha. Column 1 comes out transparent and the other
// columns opaque, unlike the 32-bit case above, whose alpha of 255 wins over the mask.
TEST(DibImagesOld, ThirtyTwoBitsWithoutAlphaTakeTheMask) {
    testpe::DibLayout layout{
        4, 4, 32, {}, [](int, int) { return Rgba{9, 8, 7, 0}; }, [](int x, int) { return x == 1; }};
    const Bytes dib = testpe::Dib(layout);
    platform::icons::RgbaImage img;
    ASSERT_TRUE(platform::icons::DecodeDib(dib.data(), dib.size(), img));
    EXPECT_EQ(PixelOf(img, 0, 0), (Rgba{9, 8, 7, 255}));
    EXPECT_EQ(PixelOf(img, 1, 3), (Rgba{9, 8, 7, 0}));
}

TEST(DibImagesOld, MissingMaskLeavesTheImageOpaque) {
    // There is no transparency callback and the layout's last flag is false. Even though the pixel
    // callback gives alpha 0, the decoded pixel must come out opaque.
    testpe::DibLayout layout{3, 2, 24, {}, [](int, int) { return Rgba{1, 2, 3, 0}; }, nullptr, false};
    const Bytes dib = testpe::Dib(layout);
    platform::icons::RgbaImage img;
    ASSERT_TRUE(platform::icons::DecodeDib(dib.data(), dib.size(), img));
    EXPECT_EQ(PixelOf(img, 2, 1), (Rgba{1, 2, 3, 255}));
}

// One field to overwrite in an otherwise valid 8x8 DIB, to check that DecodeDib refuses the
// result.
struct Corruption {
    const char* label;
    std::size_t offset; // into the DIB header
    std::uint32_t value;
    // 4 writes the value with Put32; any other count writes its low 16 bits with Put16.
    int bytes;
};

class BadDibs : public ::testing::TestWithParam<Corruption> {};

TEST_P(BadDibs, AreRefused) {
    testpe::DibLayout layout{
        8, 8, 8, kPalette16, [](int x, int) { return Rgba{std::uint8_t(x % 16), 0, 0, 0}; }, nullptr};
    layout.palette.resize(16);
    // The base image is a valid 8x8 8-bit DIB with a 16-colour palette and no transparency
    // callback. Each case changes a single field of it.
    Bytes dib = testpe::Dib(layout);
    const Corruption& c = GetParam();
    if (c.bytes == 4) {
        testpe::Put32(dib, c.offset, c.value);
    } else {
        testpe::Put16(dib, c.offset, std::uint16_t(c.value));
    }
    platform::icons::RgbaImage img;
    EXPECT_FALSE(platform::icons::DecodeDib(dib.data(), dib.size(), img));
}

// The offsets follow the BITMAPINFOHEADER layout: size at 0, width at 4, height at 8, planes at
// 12, bit count at 14 and compression at 16. The icon height counts the colour rows and the mask
// rows together, which is why odd and negative heights are refused. rows_past_end asks for
// 1000-byte rows, far more than the data holds.
INSTANTIATE_TEST_SUITE_P(
    Fields, BadDibs,
    ::testing::Values(Corruption{"header_too_small", 0, 12, 4},
                      Corruption{"header_past_end", 0, 0x7FFFFFFF, 4}, Corruption{"zero_width", 4, 0, 4},
                      Corruption{"negative_width", 4, 0xFFFFFFF0u, 4}, Corruption{"huge_width", 4, 100000, 4},
                      Corruption{"odd_height", 8, 15, 4}, Corruption{"top_down", 8, 0xFFFFFFF0u, 4},
                      Corruption{"huge_height", 8, 0x7FFFFFFE, 4}, Corruption{"planes", 12, 2, 2},
                      Corruption{"sixteen_bits", 14, 16, 2}, Corruption{"compressed", 16, 1, 4},
                      Corruption{"rows_past_end", 4, 1000, 4}),
    [](const ::testing::TestParamInfo<Corruption>& i) { return std::string(i.param.label); });

// Each 4-bit row of 20 pixels is 10 bytes, padded to 12. Each mask row of 20 bits is 3 bytes,
// padded to 4. The image ends with 80 mask bytes after the colour rows. Cuts are tried at every
// length short of the full size.
TEST(DibImagesOld, EveryTruncationIsRefusedOrDecodedWithinBounds) {
    testpe::DibLayout layout{20,
                             20,
                             4,
                             kPalette16,
                             [](int x, int y) {
                                 return Rgba{std::uint8_t((x + y) % 16), 0, 0, 0};
                             },
                             [](int x, int) { return x < 3; }};
    const Bytes dib = testpe::Dib(layout);
    // 40 + 64 + 240 = 344. Every cut shorter than 344 must be refused, and every cut from 344 on
    // must decode.
    const std::size_t colourEnd = 40 + 16 * 4 + 12 * 20; // header, palette, 20 rows of 12 bytes
    for (std::size_t n = 0; n < dib.size(); ++n) {
        Bytes cut(dib.begin(), dib.begin() + std::ptrdiff_t(n));
        platform::icons::RgbaImage img;
        // Up to the mask the image is incomplete; without its mask it is opaque.
        EXPECT_EQ(platform::icons::DecodeDib(cut.data(), cut.size(), img), n >= colourEnd) << n;
    }
}

// Decodes a real 24x24 PNG, then checks that a widened copy and several truncated copies are all
// refused.
TEST(PngImages, DecodeAndRefuseOversizedOrBroken) {
    const Bytes png = PngOf(Drawn(24, QColor(10, 20, 30), QColor(200, 100, 50)));
    platform::icons::RgbaImage img;
    ASSERT_TRUE(platform::icons::DecodeIconImage(png.data(), png.size(), img));
    EXPECT_EQ(img.width, 24);
    EXPECT_EQ(PixelOf(img, 0, 0), (Rgba{200, 100, 50, 255}));
    EXPECT_EQ(PixelOf(img, 23, 23).a, 0);

    Bytes huge = png;
    // Put32 writes little-endian, so the bytes are 00 00 10 00. Read big-endian, as IHDR is, that
    // is 0x1000 = 4096.
    testpe::Put32(huge, 16, 0x00100000); // IHDR width, big-endian 4096
    EXPECT_FALSE(platform::icons::DecodeIconImage(huge.data(), huge.size(), img));
    // The cut at 8 leaves only the PNG signature, the cut at 20 ends inside the IHDR width, and
    // the third cuts off half the stream.
    for (std::size_t n : {std::size_t(8), std::size_t(20), png.size() / 2}) {
        EXPECT_FALSE(platform::icons::DecodeIconImage(png.data(), n, img)) << n;
    }
}

// ---- PE resources ---------------------------------------------------------

const QColor kMain1(30, 60, 90), kCorner1(250, 128, 1);
const QColor kMain2(5, 200, 5), kCorner2(90, 0, 160);

// Two group icons: the first with BMP images (16x16 8-bit, 32x32 32-bit),
// the second with a 48x48 PNG and a 16x16 4-bit BMP.
Bytes TwoIconProgram() {
    testpe::Resources res;
    const QImage big = Drawn(32, kMain1, kCorner1);
    // Copies the drawn 32x32 picture pixel for pixel, alpha included, so its transparent
    // bottom-right pixel reaches the DIB.
    testpe::DibLayout bmp32{32,
                            32,
                            32,
                            {},
                            [&big](int x, int y) {
                                const QRgb c = big.pixel(x, y);
                                return Rgba{std::uint8_t(qRed(c)), std::uint8_t(qGreen(c)),
                                            std::uint8_t(qBlue(c)), std::uint8_t(qAlpha(c))};
                            },
                            nullptr};
    // Both small images are one solid palette colour: index 1 for the 8-bit image and index 2 for
    // the 4-bit one.
    testpe::DibLayout bmp8{16, 16, 8, kPalette16, [](int, int) { return Rgba{1, 0, 0, 0}; }, nullptr};
    testpe::DibLayout bmp4{16, 16, 4, kPalette16, [](int, int) { return Rgba{2, 0, 0, 0}; }, nullptr};
    // Image ids 1 to 4 are separate from the group ids 101 and 102. The PNG has id 3 but is listed
    // second in group 102.
    res[testpe::kRtIcon][1] = testpe::Dib(bmp8);
    res[testpe::kRtIcon][2] = testpe::Dib(bmp32);
    res[testpe::kRtIcon][3] = PngOf(Drawn(48, kMain2, kCorner2));
    res[testpe::kRtIcon][4] = testpe::Dib(bmp4);
    res[testpe::kRtGroupIcon][101] = testpe::GroupDirectory(
        {{16, 16, 8, std::uint32_t(res[3][1].size()), 1}, {32, 32, 32, std::uint32_t(res[3][2].size()), 2}});
    res[testpe::kRtGroupIcon][102] = testpe::GroupDirectory(
        {{16, 16, 4, std::uint32_t(res[3][4].size()), 4}, {48, 48, 32, std::uint32_t(res[3][3].size()), 3}});
    return testpe::PeFile(res);
}

// Gives each test a temporary folder, and helpers to write files into it and count their icons.
class IconFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.ok()); }
    std::string Put(const std::string& name, const Bytes& b) {
        const std::string p = m_dir.path() + "/" + name;
        EXPECT_TRUE(WriteFile(p, b));
        return p;
    }
    static UINT Count(const std::string& path) {
        // An index of UINT(-1) asks for the number of group icons, which comes back in the
        // handle's value.
        return UINT(reinterpret_cast<std::uintptr_t>(ExtractIconA(nullptr, path.c_str(), UINT(-1))));
    }
    testchild::TempDir m_dir;
};

TEST_F(IconFiles, ProgramWithTwoGroupIcons) {
    const std::string exe = Put("two icons.exe", TwoIconProgram());
    // Two groups, 101 and 102, so the count is 2.
    EXPECT_EQ(Count(exe), 2u);

    HICON first = GetExeIcon(exe.c_str(), 0);
    ExpectDrawn(first, 32, kMain1, kCorner1); // the 32x32 image of the first group, from BMP
    HICON second = GetExeIcon(exe.c_str(), 1);
    ExpectDrawn(second, 48, kMain2, kCorner2); // the PNG of the second group
    // Group index 2 lies past the two groups, as does index 7 given to ExtractIconA.
    EXPECT_EQ(GetExeIcon(exe.c_str(), 2), nullptr);
    EXPECT_EQ(ExtractIconA(nullptr, exe.c_str(), 7), nullptr);
    DestroyIcon(first);
    DestroyIcon(second);
}

// A PE without resources, a script, an empty file, a bare "MZ" and an ELF program must all give a
// count of 0 and no icon.
TEST_F(IconFiles, FilesWithoutIconsGiveNone) {
    std::string text = "#!/bin/sh\necho hello\n";
    const std::string cases[] = {
        Put("plain.exe", testpe::PeFile({})),
        Put("script.sh", Bytes(text.begin(), text.end())),
        Put("empty", Bytes()),
        Put("mz-only", Bytes{'M', 'Z'}),
        SLEEPER_PROGRAM, // an ELF program that no desktop entry names
    };
    // No desktop entries anywhere for the ELF case.
    testchild::TempDir data;
    // Both XDG folders point into an empty temporary folder, so no desktop entry can name the ELF
    // program.
    setenv("XDG_DATA_HOME", (data.path() + "/home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (data.path() + "/sys").c_str(), 1);
    for (const std::string& path : cases) {
        EXPECT_EQ(Count(path), 0u) << path;
        EXPECT_EQ(GetExeIcon(path.c_str(), 0), nullptr) << path;
    }
    // A null path, an empty path and a missing file must also give null.
    EXPECT_EQ(GetExeIcon(nullptr, 0), nullptr);
    EXPECT_EQ(GetExeIcon("", 0), nullptr);
    EXPECT_EQ(GetExeIcon((m_dir.path() + "/absent.exe").c_str(), 0), nullptr);
}

// Each image is a (side, bits) pair, together with the side and declared depth of the image
// expected to be chosen.
struct Choice {
    const char* label;
    std::vector<std::pair<int, int>> images; // (side, bits per pixel)
    int wantSide;
    int wantBits;
};

class ImageChoice : public ::testing::TestWithParam<Choice> {};

// Each image is a solid colour that tells its size and depth apart.
TEST_P(ImageChoice, PicksTheLargeIconSizeThenTheDeepestImage) {
    const Choice& c = GetParam();
    testpe::Resources res;
    std::vector<testpe::GroupEntry> entries;
    std::uint16_t id = 1;
    for (const auto& [side, bits] : c.images) {
        // The colour encodes the side in red and the declared bits in green, so the first pixel
        // shows which image was chosen.
        const Rgba colour{std::uint8_t(side), std::uint8_t(bits), 7, 255};
        // Every image is stored as a 32-bit DIB. Only the group entry's bits field differs, so the
        // choice of depth follows the directory and not the image data.
        testpe::DibLayout layout{side, side, 32, {}, [colour](int, int) { return colour; }, nullptr};
        res[testpe::kRtIcon][id] = testpe::Dib(layout);
        entries.push_back({side, side, bits, std::uint32_t(res[3][id].size()), id});
        ++id;
    }
    res[testpe::kRtGroupIcon][1] = testpe::GroupDirectory(entries);
    const Bytes pe = testpe::PeFile(res);
    platform::icons::RgbaImage img;
    ASSERT_TRUE(platform::icons::ExtractPeIcon(pe.data(), pe.size(), 0, img));
    EXPECT_EQ(img.width, c.wantSide);
    EXPECT_EQ(PixelOf(img, 0, 0), (Rgba{std::uint8_t(c.wantSide), std::uint8_t(c.wantBits), 7, 255}));
}

// The cases trace the preference. exact_size_deepest prefers 32 over 48 and the 32-bit image over
// the 4-bit one. next_larger, with no 32, takes 64 over 128 and 16. largest_smaller, with
// everything below 32, takes 24. single has only one image.
INSTANTIATE_TEST_SUITE_P(
    Groups, ImageChoice,
    ::testing::Values(Choice{"exact_size_deepest", {{16, 8}, {32, 4}, {32, 32}, {48, 32}}, 32, 32},
                      Choice{"next_larger", {{16, 32}, {64, 32}, {128, 32}}, 64, 32},
                      Choice{"largest_smaller", {{16, 32}, {24, 8}}, 24, 8},
                      Choice{"single", {{20, 4}}, 20, 4}),
    [](const ::testing::TestParamInfo<Choice>& i) { return std::string(i.param.label); });

TEST(PeResources, ABrokenBestImageGivesWayToTheNext) {
    testpe::Resources res;
    // Image 1 is 100 bytes of 0xEE, which cannot decode as a DIB. The third group entry names id
    // 9, for which no image exists.
    res[testpe::kRtIcon][1] = Bytes(100, 0xEE); // says 32x32, is garbage
    testpe::DibLayout ok{16, 16, 24, {}, [](int, int) { return Rgba{1, 1, 1, 255}; }, nullptr};
    res[testpe::kRtIcon][2] = testpe::Dib(ok);
    res[testpe::kRtGroupIcon][1] =
        testpe::GroupDirectory({{32, 32, 32, 100, 1}, {16, 16, 24, 0, 2}, {48, 48, 32, 0, 9}});
    const Bytes pe = testpe::PeFile(res);
    platform::icons::RgbaImage img;
    ASSERT_TRUE(platform::icons::ExtractPeIcon(pe.data(), pe.size(), 0, img));
    // Only the 16x16 image is usable, so it is the one expected.
    EXPECT_EQ(img.width, 16);
}

TEST(PeResources, EveryTruncationAndByteFlipIsSurvived) {
    const Bytes pe = TwoIconProgram();
    ASSERT_EQ(platform::icons::CountPeIcons(pe.data(), pe.size()), 2u);
    // Cuts are made every 7 bytes. The extraction's result is ignored: the loop only needs every
    // call to return, and the count must never exceed the real 2.
    for (std::size_t n = 0; n < pe.size(); n += 7) {
        const Bytes cut(pe.begin(), pe.begin() + std::ptrdiff_t(n));
        EXPECT_LE(platform::icons::CountPeIcons(cut.data(), cut.size()), 2u);
        platform::icons::RgbaImage img;
        platform::icons::ExtractPeIcon(cut.data(), cut.size(), 0, img);
    }
    // Flip each byte of the headers and the resource directory in turn.
    const std::size_t directoryEnd = testpe::kSectionFileOffset + 0x120;
    for (std::size_t i = 0; i < directoryEnd && i < pe.size(); ++i) {
        // Each byte is set in turn to 0xFF, 0x80 and 0x00, then both group indices are tried.
        for (std::uint8_t v : {std::uint8_t(0xFF), std::uint8_t(0x80), std::uint8_t(0x00)}) {
            Bytes bad = pe;
            bad[i] = v;
            for (std::size_t g = 0; g < 2; ++g) {
                platform::icons::RgbaImage img;
                if (platform::icons::ExtractPeIcon(bad.data(), bad.size(), g, img)) {
                    // Whatever the damage, a successful extraction must still return a buffer of
                    // exactly width*height*4 bytes.
                    ASSERT_EQ(img.rgba.size(), std::size_t(img.width) * std::size_t(img.height) * 4);
                }
            }
        }
    }
}

TEST(PeResources, DirectoriesThatPointAtThemselvesEnd) {
    // Root directory with one type entry whose subdirectory is the root.
    testpe::Resources res;
    // A group directory with reserved 0, type 1 and a count of 0, so it lists no images.
    res[testpe::kRtGroupIcon][1] = Bytes{0, 0, 1, 0, 0, 0};
    Bytes pe = testpe::PeFile(res);
    const std::size_t root = testpe::kSectionFileOffset;
    // The root directory header is 16 bytes, and each entry is 8 bytes: an id followed by an
    // offset. The high bit of the offset marks a subdirectory, and offset 0 is the root itself.
    testpe::Put32(pe, root + 16 + 4, 0x80000000u); // type 14 -> offset 0, the root again
    EXPECT_LE(platform::icons::CountPeIcons(pe.data(), pe.size()), 1u);
    platform::icons::RgbaImage img;
    // With the loop in place, counting may give at most one group and extraction must fail.
    EXPECT_FALSE(platform::icons::ExtractPeIcon(pe.data(), pe.size(), 0, img));
}

// ---- Desktop entries and icon themes --------------------------------------

struct EntryCase {
    const char* label;
    const char* text;
    // Whether ParseDesktopEntry should succeed. The exec, icon and hidden fields are only checked
    // when it does.
    bool parses;
    const char* exec;
    const char* icon;
    bool hidden;
};

class DesktopEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DesktopEntries, Parse) {
    const EntryCase& c = GetParam();
    platform::desktop::DesktopEntry e;
    ASSERT_EQ(platform::desktop::ParseDesktopEntry(c.text, std::strlen(c.text), e), c.parses);
    if (c.parses) {
        EXPECT_EQ(e.exec, c.exec);
        EXPECT_EQ(e.icon, c.icon);
        EXPECT_EQ(e.hidden, c.hidden);
    }
}

// Keys under other groups such as [Desktop Action new] are ignored. CRLF endings and the spaces
// around "=" are trimmed, so "Icon = foo \r" gives "foo". A localised key such as Icon[de] does
// not set the icon. Text with no [Desktop Entry] group, or with an unclosed header, fails.
INSTANTIATE_TEST_SUITE_P(
    Texts, DesktopEntries,
    ::testing::Values(
        EntryCase{"plain", "[Desktop Entry]\nType=Application\nExec=foo %U\nIcon=foo\n", true, "foo %U",
                  "foo", false},
        EntryCase{
            "other_groups_ignored",
            "# c\n[Desktop Action new]\nExec=bar\nIcon=bar\n[Desktop Entry]\r\nIcon = foo \r\nExec=foo\n",
            true, "foo", "foo", false},
        EntryCase{"localised_icon_ignored", "[Desktop Entry]\nIcon[de]=x\nIcon=y\n", true, "", "y", false},
        EntryCase{"hidden", "[Desktop Entry]\nHidden=true\nIcon=z\n", true, "", "z", true},
        EntryCase{"no_group", "Exec=foo\nIcon=foo\n", false, "", "", false},
        EntryCase{"empty", "", false, "", "", false},
        EntryCase{"unterminated_header", "[Desktop Entry\nIcon=x", false, "", "", false}),
    [](const ::testing::TestParamInfo<EntryCase>& i) { return std::string(i.param.label); });

TEST(DesktopEntries, ExecProgramWord) {
    // Each pair is an Exec line and the program word expected from it. An unquoted path splits at
    // its first space. Quotes keep spaces, and a backslash escapes a quote. Leading env and
    // NAME=value words are skipped, leading spaces are dropped, and an unclosed quote gives the
    // rest of the line.
    const std::pair<const char*, const char*> cases[] = {
        {"foo %U", "foo"},
        {"/opt/My App/run", "/opt/My"},
        {"\"/opt/My App/run\" --x", "/opt/My App/run"},
        {"\"/opt/a\\\"b\"", "/opt/a\"b"},
        {"env LANG=C GDK_BACKEND=x11 /usr/bin/tool --flag", "/usr/bin/tool"},
        {"  spaced", "spaced"},
        {"", ""},
        {"\"unterminated", "unterminated"},
    };
    for (const auto& [exec, want] : cases) {
        EXPECT_EQ(platform::desktop::ExecProgram(exec), want) << exec;
    }
}

// A data folder with a program, its desktop entry and themed pictures.
class ThemedProgram : public ::testing::Test {
protected:
    // Copies the ELF program into bin, then points the XDG data folders, home and config at the
    // temporary root. PATH is saved here because one test changes it.
    void SetUp() override {
        ASSERT_TRUE(m_root.ok());
        m_data = m_root.path() + "/data";
        m_home = m_root.path() + "/home";
        m_program = m_root.path() + "/bin/tarvex-fixture-app";
        ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, m_program));
        std::filesystem::create_directories(m_data + "/applications");
        std::filesystem::create_directories(m_home + "/applications");
        setenv("XDG_DATA_DIRS", m_data.c_str(), 1);
        setenv("XDG_DATA_HOME", m_home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root.path() + "/config").c_str(), 1);
        // An unset PATH is saved as empty text.
        m_savedPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
    }
    // Only PATH is restored. The next SetUp overwrites the XDG values.
    void TearDown() override { setenv("PATH", m_savedPath.c_str(), 1); }

    void Picture(const std::string& rel, int side, QColor main, QColor corner) {
        const std::string path = m_data + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(Drawn(side, main, corner).save(QString::fromStdString(path), "PNG"));
    }
    void Entry(const std::string& dir, const std::string& name, const std::string& body) {
        // Every entry gets the group header and an application type before the test's own keys.
        ASSERT_TRUE(WriteText(dir + "/applications/" + name, "[Desktop Entry]\nType=Application\n" + body));
    }
    // Looks up group index 0 of the copied program.
    HICON Icon() { return GetExeIcon(m_program.c_str(), 0); }

    testchild::TempDir m_root;
    std::string m_data, m_home, m_program, m_savedPath;
};

// Three themed sizes are offered and the 32x32 picture is expected, the same size rule as for
// resource groups. The quoted Exec with %F must still match the program.
TEST_F(ThemedProgram, EntryWithAbsoluteExecGivesTheThemedIconOfTheBestSize) {
    Picture("icons/hicolor/16x16/apps/tarvex-fixture.png", 16, Qt::red, Qt::blue);
    Picture("icons/hicolor/32x32/apps/tarvex-fixture.png", 32, kMain1, kCorner1);
    Picture("icons/hicolor/128x128/apps/tarvex-fixture.png", 128, Qt::green, Qt::blue);
    Entry(m_data, "fixture.desktop", "Exec=\"" + m_program + "\" %F\nIcon=tarvex-fixture\n");
    HICON icon = Icon();
    ExpectDrawn(icon, 32, kMain1, kCorner1);
    DestroyIcon(icon);
}

TEST_F(ThemedProgram, RelativeExecIsFoundOnPath) {
    Picture("icons/hicolor/48x48/apps/tarvex-fixture.png", 48, kMain2, kCorner2);
    // bin is put first on PATH, so the bare command name in Exec resolves to the copied program.
    setenv("PATH", (m_root.path() + "/bin:" + m_savedPath).c_str(), 1);
    Entry(m_data, "fixture.desktop", "Exec=tarvex-fixture-app --new-window\nIcon=tarvex-fixture\n");
    HICON icon = Icon();
    ExpectDrawn(icon, 48, kMain2, kCorner2);
    DestroyIcon(icon);
}

// The Exec command cannot be found, so only TryExec can match. The entry sits in a subfolder of
// applications, and the only picture is under pixmaps.
TEST_F(ThemedProgram, TryExecMatchesAndPixmapsAreTheLastPlace) {
    Picture("pixmaps/tarvex-fixture.png", 24, kMain2, kCorner1);
    std::filesystem::create_directories(m_data + "/applications/sub");
    Entry(m_data, "sub/fixture.desktop",
          "Exec=launcher-that-does-not-exist\nTryExec=" + m_program + "\nIcon=tarvex-fixture\n");
    HICON icon = Icon();
    ExpectDrawn(icon, 24, kMain2, kCorner1);
    DestroyIcon(icon);
}

TEST_F(ThemedProgram, UserEntryHidesTheSystemOneAndChangesAreSeen) {
    Picture("icons/hicolor/32x32/apps/tarvex-fixture.png", 32, kMain1, kCorner1);
    Entry(m_data, "fixture.desktop", "Exec=" + m_program + "\nIcon=tarvex-fixture\n");
    // A first lookup must succeed before the user entry exists.
    HICON before = Icon();
    ASSERT_NE(before, nullptr);
    DestroyIcon(before);
    // The user deletes the entry with one of the same ID of their own.
    Entry(m_home, "fixture.desktop", "Exec=" + m_program + "\nIcon=tarvex-fixture\nHidden=true\n");
    EXPECT_EQ(Icon(), nullptr);
}

// The only entry with a usable icon is for another program, and the fixture's own entry names an
// icon that does not exist.
TEST_F(ThemedProgram, EntryForAnotherProgramOrAMissingPictureGivesNone) {
    Picture("icons/hicolor/32x32/apps/tarvex-fixture.png", 32, kMain1, kCorner1);
    Entry(m_data, "other.desktop", "Exec=/usr/bin/some-other-program\nIcon=tarvex-fixture\n");
    Entry(m_data, "fixture.desktop", "Exec=" + m_program + "\nIcon=no-such-icon-anywhere\n");
    EXPECT_EQ(Icon(), nullptr);
    // The index UINT(-1) asks for a count, which is 0 here, so the handle value is null.
    EXPECT_EQ(ExtractIconA(nullptr, m_program.c_str(), UINT(-1)), nullptr) << "a count of 0";
}

// ---- The icon a running program gets --------------------------------------

// Under root/data: a picture of Drawn(side) at rel, and a desktop entry that
// gives it to the program exec; the XDG folders are pointed there.
void GiveThemedIcon(const std::string& root, const std::string& exec, const std::string& rel, int side,
                    QColor main, QColor corner) {
    const std::string data = root + "/data";
    // The desktop file takes its name from the picture's stem: "own.png" gives own.desktop with
    // Icon=own.
    const std::string name = std::filesystem::path(rel).stem().string();
    std::filesystem::create_directories(std::filesystem::path(data + "/" + rel).parent_path());
    std::filesystem::create_directories(data + "/applications");
    ASSERT_TRUE(Drawn(side, main, corner).save(QString::fromStdString(data + "/" + rel), "PNG"));
    ASSERT_TRUE(WriteText(data + "/applications/" + name + ".desktop",
                          "[Desktop Entry]\nType=Application\nExec=" + exec + "\nIcon=" + name + "\n"));
    // The home and config folders are only named, not created.
    setenv("XDG_DATA_DIRS", data.c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
}

// A program runs from <root>/bin/p; its desktop entry names it through a
// second link to the same file, so the entry stays right whatever happens at
// bin/p. Then something is planted at bin/p, or bin is swapped for a link:
// the icon must still be the program's own, and nothing planted is ever
// opened.
struct Planting {
    // Names the instance through the naming lambda. An empty string returned by plant means the
    // planting failed.
    const char* label;
    // Plants at root/bin/p; returns the file to watch for opens.
    std::string (*plant)(const std::string& root, const std::string& bait);
};

class PlantedAtTheProgramsPath : public ::testing::TestWithParam<Planting> {};

TEST_P(PlantedAtTheProgramsPath, IconIsTheProgramsOwnAndThePlantIsNeverOpened) {
    testchild::TempDir root;
    ASSERT_TRUE(root.ok());
    const std::string program = root.path() + "/bin/p";
    const std::string alias = root.path() + "/alias/p";
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
    std::filesystem::create_directories(root.path() + "/alias");
    // A hard link, so alias/p is the same file as bin/p and stays so when bin/p is replaced.
    ASSERT_EQ(link(program.c_str(), alias.c_str()), 0);
    GiveThemedIcon(root.path(), alias, "icons/hicolor/32x32/apps/own.png", 32, kMain1, kCorner1);

    // The bait: a Windows program with an icon of other colours.
    testpe::Resources res;
    res[testpe::kRtIcon][1] = PngOf(Drawn(32, kMain2, kCorner2));
    res[testpe::kRtGroupIcon][1] = testpe::GroupDirectory({{32, 32, 32, std::uint32_t(res[3][1].size()), 1}});
    const std::string bait = root.path() + "/bait/p";
    std::filesystem::create_directories(root.path() + "/bait");
    ASSERT_TRUE(WriteFile(bait, testpe::PeFile(res)));

    testchild::Child child;
    // The child runs from bin/p, so the kernel's path for it is bin/p.
    ASSERT_TRUE(child.Start(program));
    // Planted between the path query and the icon lookup, as a racing user would.
    const char* found = GetProcessPathByPid(DWORD(child.pid()), 1);
    ASSERT_NE(found, nullptr);
    const std::string path = found;
    EXPECT_EQ(path, program) << "the path text is the kernel's";
    // Planted after the path query and before the icon lookup.
    const std::string watched = GetParam().plant(root.path(), bait);
    ASSERT_FALSE(watched.empty());
    // The watch starts before the lookup, so any open that the lookup makes of the planted file is
    // counted.
    testwatch::OpenWatch opens(watched);
    ASSERT_TRUE(opens.ok());
    HICON icon = GetExeIcon(path.c_str(), 0);
    ExpectDrawn(icon, 32, kMain1, kCorner1);
    if (icon != nullptr) {
        DestroyIcon(icon);
    }
    // Zero open events on the watched file.
    EXPECT_EQ(opens.Events(), 0) << "the planted file was opened";
}

// The first plant swaps bin/p for a symlink to the bait PE, and the bait is watched. The second
// swaps bin/p for a FIFO, which is watched itself; opening a FIFO for reading waits for a writer.
// The third renames bin to bin-old and links bin to the bait folder, so bin/p resolves to bait/p.
INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedAtTheProgramsPath,
    ::testing::Values(Planting{"link_to_another_program",
                               [](const std::string& root, const std::string& bait) {
                                   const std::string p = root + "/bin/p";
                                   return unlink(p.c_str()) == 0 && symlink(bait.c_str(), p.c_str()) == 0
                                              ? bait
                                              : std::string();
                               }},
                      Planting{"fifo",
                               [](const std::string& root, const std::string&) {
                                   const std::string p = root + "/bin/p";
                                   return unlink(p.c_str()) == 0 && mkfifo(p.c_str(), 0600) == 0
                                              ? p
                                              : std::string();
                               }},
                      Planting{"parent_folder_swapped_for_a_link",
                               [](const std::string& root, const std::string& bait) {
                                   const std::string bin = root + "/bin";
                                   const std::string baitDir = root + "/bait";
                                   return rename(bin.c_str(), (root + "/bin-old").c_str()) == 0 &&
                                                  symlink(baitDir.c_str(), bin.c_str()) == 0
                                              ? bait
                                              : std::string();
                               }}),
    [](const ::testing::TestParamInfo<Planting>& i) { return std::string(i.param.label); });

// A program upgraded on disk while it runs: the kernel names its file
// "... (deleted)", and the entry now names the new file; the running program
// keeps its entry's icon.
TEST(RunningProgram, ReplacedOnDiskKeepsItsEntrysIcon) {
    testchild::TempDir root;
    ASSERT_TRUE(root.ok());
    const std::string program = root.path() + "/bin/upgraded";
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
    // The entry names the program's path, which the replacement file takes over.
    GiveThemedIcon(root.path(), program, "icons/hicolor/32x32/apps/upgraded.png", 32, kMain1, kCorner1);
    testchild::Child child;
    ASSERT_TRUE(child.Start(program));
    const std::string next = root.path() + "/bin/upgraded.new";
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, next));
    // The rename replaces the path while the child keeps running the old file.
    ASSERT_EQ(rename(next.c_str(), program.c_str()), 0);
    const std::string path = GetProcessPathByPid(DWORD(child.pid()), 1);
    // The path must come back without the kernel's " (deleted)" suffix.
    EXPECT_EQ(path, program);
    HICON icon = GetExeIcon(path.c_str(), 0);
    ExpectDrawn(icon, 32, kMain1, kCorner1);
    if (icon != nullptr) {
        DestroyIcon(icon);
    }
}

// A picture of Drawn(), scaled down to 128x128.
void ExpectScaledDrawn(HICON icon, QColor main, QColor corner) {
    // Samples points well inside the corner quarter, which ends at 64, and well inside the main
    // area. This avoids the edges and the lone transparent pixel, where scaling may blend colours.
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->width, 128);
    EXPECT_EQ(icon->height, 128);
    ASSERT_EQ(icon->rgba.size(), std::size_t(128 * 128 * 4));
    EXPECT_EQ(PixelOf(icon, 10, 10), (Rgba{std::uint8_t(corner.red()), std::uint8_t(corner.green()),
                                           std::uint8_t(corner.blue()), 255}));
    EXPECT_EQ(PixelOf(icon, 100, 20),
              (Rgba{std::uint8_t(main.red()), std::uint8_t(main.green()), std::uint8_t(main.blue()), 255}));
}

// Large pictures are scaled down once, when decoded: the icon kept is at
// most a few times the 32x32 the window shows.
TEST(KeptIcons, LargePicturesAreScaledDownWhenDecoded) {
    testchild::TempDir root;
    ASSERT_TRUE(root.ok());
    testpe::Resources res;
    // A 256x256 PNG in the resources, declared as 256 in its group entry.
    res[testpe::kRtIcon][1] = PngOf(Drawn(256, kMain2, kCorner2));
    res[testpe::kRtGroupIcon][1] =
        testpe::GroupDirectory({{256, 256, 32, std::uint32_t(res[3][1].size()), 1}});
    const std::string exe = root.path() + "/large.exe";
    ASSERT_TRUE(WriteFile(exe, testpe::PeFile(res)));
    HICON fromResources = GetExeIcon(exe.c_str(), 0);
    ExpectScaledDrawn(fromResources, kMain2, kCorner2);

    // A themed picture of 1024x1024.
    const std::string program = root.path() + "/bin/large-themed";
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
    // The picture is under pixmaps as large.png, so the entry is large.desktop with Icon=large.
    GiveThemedIcon(root.path(), program, "pixmaps/large.png", 1024, kMain1, kCorner1);
    // A 1024x1024 themed picture must also come back at 128x128.
    HICON fromTheme = GetExeIcon(program.c_str(), 0);
    ExpectScaledDrawn(fromTheme, kMain1, kCorner1);
    for (HICON icon : {fromResources, fromTheme}) {
        if (icon != nullptr) {
            DestroyIcon(icon);
        }
    }
}

// ---- QtWin::fromHICON ------------------------------------------------------

TEST(FromHicon, CopiesTheImageAndRefusesBadHandles) {
    // A null handle, pixels too short for the size (10 bytes where 4x4 needs 64) and a zero width
    // must each give a null pixmap.
    EXPECT_TRUE(QtWin::fromHICON(nullptr).isNull());
    HICON bad = platform::MakeIcon(4, 4, std::vector<std::uint8_t>(10, 0));
    EXPECT_TRUE(QtWin::fromHICON(bad).isNull());
    DestroyIcon(bad);
    HICON zero = platform::MakeIcon(0, 3, {});
    EXPECT_TRUE(QtWin::fromHICON(zero).isNull());
    DestroyIcon(zero);

    // A 2x2 image in row-major order: red, then green, then half-transparent blue on the second
    // row, then fully transparent.
    std::vector<std::uint8_t> rgba(2 * 2 * 4, 0);
    const std::uint8_t px[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 128}, {0, 0, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        std::memcpy(&rgba[std::size_t(i) * 4], px[i], 4);
    }
    HICON icon = platform::MakeIcon(2, 2, rgba);
    const QPixmap pm = QtWin::fromHICON(icon);
    // The handle is destroyed before the pixmap is read, so the pixmap must hold its own copy.
    DestroyIcon(icon); // the pixmap is a copy
    ASSERT_EQ(pm.size(), QSize(2, 2));
    // ARGB32 is not premultiplied, so the pixels compare as straight values.
    const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(img.pixel(0, 0), qRgba(255, 0, 0, 255));
    EXPECT_EQ(img.pixel(1, 0), qRgba(0, 255, 0, 255));
    EXPECT_EQ(qAlpha(img.pixel(0, 1)), 128);
    // A blue of 255 at alpha 128 means the colour comes back unscaled by alpha.
    EXPECT_EQ(qBlue(img.pixel(0, 1)), 255);
    // Only alpha is checked for the fully transparent pixel, whose colour need not be kept.
    EXPECT_EQ(qAlpha(img.pixel(1, 1)), 0);
}

} // namespace

int main(int argc, char** argv) {
    // QImage, QPainter and QPixmap are used throughout, and QPixmap needs a QGuiApplication, so it
    // is made before the tests run.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
