// Hostile things the monitor meets on a real machine: a desktop entry whose
// icon is an absurd path, a program file whose icon resources lie, an
// executable whose name is not text in the locale, and processes that end
// between the snapshot and the look at them. Each gives "no icon" or an
// empty name, never a crash or a hang. The icon lookups run in a fresh copy
// of this program, so a crash or a hang is seen as such and ends nothing else.
#include "../soak/soak_child.h"
#include "../soak/soak_net.h"
#include "pe_writer.h"

#include "connection.h"
#include "icon_decode.h"
#include "platform.h"
#include "processidentity.h"
#include "tarvex.h"
#include "testhooks.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef HOSTILE_HOLDER_PROGRAM
#error "HOSTILE_HOLDER_PROGRAM must name the helper program"
#endif

namespace fs = std::filesystem;
using testpe::Bytes;

namespace {

constexpr int kLookupLimitMs = 20000;

std::string SelfPath() {
    char buf[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tarvex-hostile-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty())
            fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

bool WriteBytes(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

bool CopyProgram(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_directories(fs::path(to).parent_path(), ec);
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec))
        return false;
    fs::permissions(to, fs::perms::owner_all, ec);
    return !ec;
}

// What a fresh copy of this program answers when run with args: its answer
// line ("icon", "none" or "done"), or what went wrong ("hang", "crash ...").
std::string AnswerInChild(const std::vector<std::string>& args) {
    soak::Child child;
    std::vector<std::string> argv{SelfPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!child.Start(argv))
        return "not started";
    // The monitor's start-up line may come first.
    std::string line;
    bool answered = false;
    QElapsedTimer t;
    t.start();
    while (!answered && t.elapsed() < kLookupLimitMs && child.ReadLine(line, kLookupLimitMs))
        answered = line == "icon" || line == "none" || line == "done";
    // A child that ended without answering is waited for; one still busy
    // at the limit is ended.
    const bool timedOut = !answered && t.elapsed() >= kLookupLimitMs;
    const int status = child.End(timedOut ? 0 : 10000);
    if (!answered)
        return timedOut ? "hang" : "crash (no answer, status " + std::to_string(status) + ")";
    if (status != 0)
        return "crash (status " + std::to_string(status) + ") after " + line;
    return line;
}

// The icon lookup in a fresh copy of this program: "icon", "none", or what
// went wrong.
std::string IconInChild(const std::string& path) {
    return AnswerInChild({"--icon-of", path});
}

// ---- Pictures --------------------------------------------------------------

std::uint32_t Crc32(const unsigned char* data, std::size_t len) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < len; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::string SmallPng() {
    QImage img(16, 16, QImage::Format_ARGB32);
    img.fill(qRgba(200, 40, 40, 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return bytes.toStdString();
}

// A real PNG whose header claims width x height; the data is for 16x16.
std::string PngClaiming(std::uint32_t width, std::uint32_t height) {
    std::string png = SmallPng();
    // Signature (8), IHDR length (4) and type (4), then width and height.
    auto put = [&png](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            png[at + std::size_t(i)] = static_cast<char>(v >> (24 - 8 * i));
    };
    put(16, width);
    put(20, height);
    const std::uint32_t crc = Crc32(reinterpret_cast<const unsigned char*>(png.data()) + 12, 4 + 13);
    put(29, crc);
    return png;
}

// A 512x512 picture of noise (hardly compressible, so inflating it is real
// work) whose last data chunk has a wrong checksum: the decoder finds out
// only at the end.
std::string LargePngWithBadLastChunk() {
    QImage img(512, 512, QImage::Format_ARGB32);
    std::mt19937 r(11);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            img.setPixel(x, y, static_cast<QRgb>(r()));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    std::string png = bytes.toStdString();
    const std::size_t idat = png.rfind("IDAT");
    if (idat != std::string::npos && idat >= 4) {
        const std::size_t len = (std::size_t(static_cast<unsigned char>(png[idat - 4])) << 24) |
                                (std::size_t(static_cast<unsigned char>(png[idat - 3])) << 16) |
                                (std::size_t(static_cast<unsigned char>(png[idat - 2])) << 8) |
                                std::size_t(static_cast<unsigned char>(png[idat - 1]));
        const std::size_t crc = idat + 4 + len;
        if (crc + 4 <= png.size())
            png[crc] = static_cast<char>(png[crc] ^ 0x5A);
    }
    return png;
}

Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A 40-byte DIB header with the given fields and a little pixel data.
Bytes DibHeader(std::int32_t width, std::int32_t height, std::uint16_t bpp, std::uint32_t colours) {
    Bytes b;
    testpe::Append32(b, 40);
    testpe::Append32(b, static_cast<std::uint32_t>(width));
    testpe::Append32(b, static_cast<std::uint32_t>(height));
    testpe::Append16(b, 1);
    testpe::Append16(b, bpp);
    for (int i = 0; i < 4; ++i)
        testpe::Append32(b, 0);
    testpe::Append32(b, colours);
    testpe::Append32(b, 0);
    b.resize(b.size() + 64, 0x7F);
    return b;
}

// A program file with one icon group whose one image is `image`.
Bytes ProgramWithIcon(const Bytes& image, int width, int bpp) {
    testpe::Resources res;
    res[testpe::kRtIcon][1] = image;
    res[testpe::kRtGroupIcon][101] =
        testpe::GroupDirectory({{width, width, bpp, static_cast<std::uint32_t>(image.size()), 1}});
    return testpe::PeFile(res);
}

// ---- Desktop entries with absurd icons -------------------------------------

struct IconPathCase {
    const char* label;
    // The Icon value, given the scratch folder; may make files there.
    std::string (*make)(const std::string& dir);
    bool mustBeNone;
};

class HostileIconPaths : public ::testing::TestWithParam<IconPathCase> {};

TEST_P(HostileIconPaths, GiveNoIconPromptly) {
    const IconPathCase& c = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string program = dir.path() + "/bin/hostile-app";
    ASSERT_TRUE(CopyProgram(HOSTILE_HOLDER_PROGRAM, program));
    const std::string icon = c.make(dir.path());
    ASSERT_TRUE(WriteBytes(dir.path() + "/data/applications/hostile-app.desktop",
                           "[Desktop Entry]\nType=Application\nName=Hostile\nExec=" + program +
                               "\nIcon=" + icon + "\n"));
    fs::create_directories(dir.path() + "/home");
    ::setenv("XDG_DATA_DIRS", (dir.path() + "/data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);

    QElapsedTimer t;
    t.start();
    const std::string result = IconInChild(program);
    std::printf("%s: %s in %lld ms\n", c.label, result.c_str(), static_cast<long long>(t.elapsed()));
    if (c.mustBeNone)
        EXPECT_EQ(result, "none");
    else
        EXPECT_TRUE(result == "none" || result == "icon") << result;
}

std::string Fifo(const std::string& dir) {
    const std::string p = dir + "/pictures/pipe.png";
    fs::create_directories(dir + "/pictures");
    return ::mkfifo(p.c_str(), 0600) == 0 ? p : std::string("/nonexistent-fifo");
}

std::string SparseHuge(const std::string& dir) {
    const std::string p = dir + "/pictures/huge.png";
    WriteBytes(p, SmallPng());
    // 8 GiB that take no room: a reader that swallows whole files would choke.
    if (::truncate(p.c_str(), 8LL << 30) != 0)
        return std::string("/nonexistent-huge");
    return p;
}

std::string InheritsBomb(const std::string& dir) {
    std::string list;
    for (int i = 0; i < 30000; ++i)
        list += (i == 0 ? "t" : ",t") + std::to_string(i);
    const std::string theme = "[Icon Theme]\nName=t\nInherits=" + list + "\n";
    const std::string icons = dir + "/data/icons";
    if (!WriteBytes(icons + "/bomb/index.theme", theme) || !WriteBytes(dir + "/common.theme", theme) ||
        !WriteBytes(dir + "/config/gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=bomb\n"))
        return std::string("/nonexistent-bomb");
    // One file, linked into every theme folder: cheap to make, costly to follow.
    for (int i = 0; i < 2000; ++i) {
        const std::string folder = icons + "/t" + std::to_string(i);
        if (::mkdir(folder.c_str(), 0700) != 0 ||
            ::link((dir + "/common.theme").c_str(), (folder + "/index.theme").c_str()) != 0)
            return std::string("/nonexistent-bomb");
    }
    return std::string("no-such-icon-anywhere");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, HostileIconPaths,
    ::testing::Values(
        IconPathCase{"huge_name", [](const std::string&) { return std::string(200000, 'a'); }, true},
        IconPathCase{"huge_absolute_path",
                     [](const std::string&) { return "/" + std::string(100000, 'b') + ".png"; }, true},
        IconPathCase{"deep_path",
                     [](const std::string&) {
                         std::string p;
                         for (int i = 0; i < 3000; ++i)
                             p += "/d";
                         return p + "/x.png";
                     },
                     true},
        IconPathCase{"traversal_to_dev_zero",
                     [](const std::string&) { return std::string("../../../../../../../../../../dev/zero"); },
                     true},
        IconPathCase{"dev_zero", [](const std::string&) { return std::string("/dev/zero"); }, true},
        IconPathCase{"own_input", [](const std::string&) { return std::string("/dev/stdin"); }, true},
        IconPathCase{"proc_mem", [](const std::string&) { return std::string("/proc/self/mem"); }, true},
        IconPathCase{"fifo", Fifo, true},
        IconPathCase{"directory",
                     [](const std::string& dir) {
                         fs::create_directories(dir + "/pictures/folder.png");
                         return dir + "/pictures/folder.png";
                     },
                     true},
        IconPathCase{"symlink_loop",
                     [](const std::string& dir) {
                         fs::create_directories(dir + "/pictures");
                         const std::string p = dir + "/pictures/loop.png";
                         fs::create_symlink(p, p);
                         return p;
                     },
                     true},
        // A real picture at the head of 8 GiB: showing it is fine, reading
        // all of it is not (the limit per lookup catches that).
        IconPathCase{"picture_then_8_gib", SparseHuge, false},
        IconPathCase{"garbage_png",
                     [](const std::string& dir) {
                         std::mt19937 r(7);
                         std::string junk(4096, '\0');
                         for (char& ch : junk)
                             ch = static_cast<char>(r());
                         WriteBytes(dir + "/pictures/junk.png", junk);
                         return dir + "/pictures/junk.png";
                     },
                     true},
        IconPathCase{"png_claiming_60000_square",
                     [](const std::string& dir) {
                         WriteBytes(dir + "/pictures/bomb.png", PngClaiming(60000, 60000));
                         return dir + "/pictures/bomb.png";
                     },
                     true},
        // A theme whose Inherits names 30000 themes, 2000 of which exist
        // and name the same 30000 again: a handful is followed, each once.
        IconPathCase{"theme_inherits_bomb", InheritsBomb, true},
        IconPathCase{"control_characters",
                     [](const std::string&) { return std::string("a\x01\x7f\x1b[2J\tb"); }, true},
        // A relative name that climbs out of every icon folder to a real
        // picture: showing it is harmless, failing is too; crashing is not.
        IconPathCase{"traversal_to_a_real_picture",
                     [](const std::string& dir) {
                         WriteBytes(dir + "/outside/real.png", SmallPng());
                         return "../../../../../../../../../../.." + dir + "/outside/real";
                     },
                     false}),
    [](const ::testing::TestParamInfo<IconPathCase>& i) { return std::string(i.param.label); });

// ---- Program files whose icon resources lie --------------------------------

struct ResourceCase {
    const char* label;
    Bytes (*make)();
};

class CorruptIconResources : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(CorruptIconResources, GiveNoIconPromptly) {
    const ResourceCase& c = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const Bytes file = c.make();
    const std::string path = dir.path() + "/corrupt.exe";
    ASSERT_TRUE(WriteBytes(path, std::string(file.begin(), file.end())));
    QElapsedTimer t;
    t.start();
    const std::string result = IconInChild(path);
    std::printf("%s: %s in %lld ms\n", c.label, result.c_str(), static_cast<long long>(t.elapsed()));
    EXPECT_EQ(result, "none");
}

INSTANTIATE_TEST_SUITE_P(
    Files, CorruptIconResources,
    ::testing::Values(
        ResourceCase{"png_claiming_60000_square",
                     [] { return ProgramWithIcon(ToBytes(PngClaiming(60000, 60000)), 256, 32); }},
        ResourceCase{"png_claiming_zero_width",
                     [] { return ProgramWithIcon(ToBytes(PngClaiming(0, 16)), 16, 32); }},
        ResourceCase{"dib_huge_width",
                     [] { return ProgramWithIcon(DibHeader(0x40000000, 0x7FFFFFFE, 32, 0), 0, 32); }},
        ResourceCase{"dib_negative_height",
                     [] { return ProgramWithIcon(DibHeader(32, -64, 32, 0), 32, 32); }},
        ResourceCase{"dib_zero_size", [] { return ProgramWithIcon(DibHeader(0, 0, 32, 0), 32, 32); }},
        ResourceCase{"dib_palette_past_the_end",
                     [] { return ProgramWithIcon(DibHeader(16, 32, 8, 0xFFFFFFFFu), 16, 8); }},
        ResourceCase{"dib_odd_depth", [] { return ProgramWithIcon(DibHeader(16, 32, 7, 0), 16, 7); }},
        ResourceCase{"group_names_a_missing_image",
                     [] {
                         testpe::Resources res;
                         res[testpe::kRtIcon][1] = ToBytes(SmallPng());
                         res[testpe::kRtGroupIcon][101] = testpe::GroupDirectory({{16, 16, 32, 100, 9}});
                         return testpe::PeFile(res);
                     }},
        // 65535 entries that all name one large picture whose last chunk
        // is bad: decoded once, not 65535 times.
        ResourceCase{"group_holds_65535_entries_naming_one_bad_picture",
                     [] {
                         testpe::Resources res;
                         res[testpe::kRtIcon][1] = ToBytes(LargePngWithBadLastChunk());
                         const std::uint32_t bytes =
                             static_cast<std::uint32_t>(res[testpe::kRtIcon][1].size());
                         res[testpe::kRtGroupIcon][101] =
                             testpe::GroupDirectory(std::vector<testpe::GroupEntry>(
                                 0xFFFF, testpe::GroupEntry{256, 256, 32, bytes, 1}));
                         return testpe::PeFile(res);
                     }},
        ResourceCase{"resource_section_past_the_end",
                     [] {
                         Bytes f = ProgramWithIcon(ToBytes(SmallPng()), 16, 32);
                         // Data directory 2 (resources): size far past the file.
                         testpe::Put32(f, 0x44 + 20 + 112 + 2 * 8 + 4, 0x7FFFFFF0u);
                         // And the section's raw size too.
                         testpe::Put32(f, 0x44 + 20 + 240 + 16, 0x7FFFFFF0u);
                         f.resize(0x200 + 40);
                         return f;
                     }},
        ResourceCase{"header_offset_past_the_end",
                     [] {
                         Bytes f = ProgramWithIcon(ToBytes(SmallPng()), 16, 32);
                         testpe::Put32(f, 0x3C, 0xFFFFFFF0u);
                         return f;
                     }},
        ResourceCase{"cut_after_the_headers",
                     [] {
                         Bytes f = ProgramWithIcon(ToBytes(SmallPng()), 16, 32);
                         f.resize(0x200);
                         return f;
                     }}),
    [](const ::testing::TestParamInfo<ResourceCase>& i) { return std::string(i.param.label); });

// ---- Files changed while they are read -------------------------------------

// What the picture loader meets once a FIFO has been swapped in for an Icon=
// picture: it gives no picture, at once.
TEST(FilesChangedWhileRead, PictureThatIsAFifoByNowGivesNoneAtOnce) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string fifo = dir.path() + "/icon.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(AnswerInChild({"--picture-of", fifo}), "none");
}

// A program file loaded as data, then cut short before its icon is read:
// no icon, never a crash.
TEST(FilesChangedWhileRead, ProgramCutShortAfterLoadingGivesNoIcon) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // One large image, far past the first page of the file.
    testpe::DibLayout layout{256,
                             256,
                             32,
                             {},
                             [](int x, int y) {
                                 return testpe::Rgba{std::uint8_t(x), std::uint8_t(y), 90, 255}; },
                             nullptr};
    const Bytes file = ProgramWithIcon(testpe::Dib(layout), 0, 32);
    const std::string exe = dir.path() + "/cut.exe";
    ASSERT_TRUE(WriteBytes(exe, std::string(file.begin(), file.end())));
    EXPECT_EQ(IconInChild(exe), "icon") << "the whole file has an icon";
    EXPECT_EQ(AnswerInChild({"--icon-after-cut", exe}), "none");
}

// ---- Names that are not text, processes that vanish -------------------------

// The window's rows for a port, after up to limitMs of its own refreshes.
std::vector<std::pair<QString, int>> RowsForPort(Tarvex& window, const QString& addr, int port, int limitMs) {
    std::vector<std::pair<QString, int>> found;
    const QTableWidget* table = window.findChild<QTableWidget*>(QStringLiteral("tableWidget"));
    QElapsedTimer t;
    t.start();
    while (table != nullptr && found.empty() && t.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        for (int r = 0; r < table->rowCount(); ++r) {
            auto text = [&](int c) {
                return table->item(r, c) != nullptr ? table->item(r, c)->text() : QString();
            };
            if (text(2) == QLatin1String("TCP") && text(3) == addr && text(4) == QString::number(port))
                found.emplace_back(text(0), text(1).toInt());
        }
    }
    return found;
}

TEST(HostileNames, ExecutableNameThatIsNotTextGivesALossyNameAndARow) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string program = dir.path() + "/bad\xff\xfe-name";
    ASSERT_TRUE(CopyProgram(HOSTILE_HOLDER_PROGRAM, program));
    const std::uint32_t addr = (127u << 24) | static_cast<std::uint32_t>(2 + ::getpid() % 200);
    soak::Child holder;
    ASSERT_TRUE(holder.Start({program, soak::AddrText(addr)}));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(line, 10000));
    const int port = std::atoi(line.c_str());
    ASSERT_GT(port, 0);
    const DWORD pid = static_cast<DWORD>(holder.pid());

    const char* name = GetProcessPathByPid(pid, 0);
    ASSERT_NE(name, nullptr);
    const std::string nameText = name;
    const char* path = GetProcessPathByPid(pid, 1);
    ASSERT_NE(path, nullptr);
    const std::string pathText = path;
    std::printf("name [%s], path [%s]\n", nameText.c_str(), pathText.c_str());
    // Whatever the locale makes of the two bytes, the readable parts stay.
    EXPECT_EQ(nameText.rfind("bad", 0), 0u) << nameText;
    EXPECT_NE(nameText.find("-name"), std::string::npos) << nameText;
    EXPECT_EQ(g_Connection.GetIconOfPid(pid), nullptr) << "no entry names this program";

    Tarvex window;
    const auto rows = RowsForPort(window, QString::fromStdString(soak::AddrText(addr)), port, 20000);
    ASSERT_EQ(rows.size(), 1u) << "no row for the listener of the oddly named program";
    EXPECT_EQ(rows[0].second, static_cast<int>(pid));
    const QString shown = rows[0].first;
    std::printf("shown as [%s]\n", shown.toUtf8().constData());
    EXPECT_TRUE(shown.startsWith(QLatin1String("bad")) && shown.endsWith(QLatin1String("-name")))
        << shown.toStdString();
    EXPECT_FALSE(shown.contains(QChar(0))) << "a NUL in the shown name";
    EXPECT_EQ(holder.End(5000), 0);
}

// A process that has ended but is not yet reaped is still listed by the
// snapshot, yet its executable can no longer be read.
TEST(VanishingProcesses, EndedButNotReapedGivesEmptyOrRightAnswers) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        ::_exit(0);
    // Bounded wait for the zombie state.
    bool zombie = false;
    for (int i = 0; i < 500 && !zombie; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t close = text.rfind(')');
        zombie = close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
        if (!zombie)
            ::usleep(2000);
    }
    const std::string self = fs::path(SelfPath()).filename().string();
    const std::string name = GetProcessPathByPid(static_cast<DWORD>(pid), 0);
    const std::string path = GetProcessPathByPid(static_cast<DWORD>(pid), 1);
    HICON icon = g_Connection.GetIconOfPid(static_cast<DWORD>(pid));
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, static_cast<DWORD>(pid));
    if (h != nullptr)
        CloseHandle(h);
    std::printf("zombie %d (%s): name [%s], path [%s], handle %s\n", static_cast<int>(pid),
                zombie ? "seen" : "not seen", name.c_str(), path.c_str(), h != nullptr ? "yes" : "no");
    EXPECT_TRUE(name.empty() || name == self) << name;
    EXPECT_TRUE(path.empty() || path == SelfPath()) << path;
    EXPECT_EQ(icon, nullptr);

    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_STREQ(GetProcessPathByPid(static_cast<DWORD>(pid), 0), "");
    EXPECT_STREQ(GetProcessPathByPid(static_cast<DWORD>(pid), 1), "");
    EXPECT_EQ(g_Connection.GetIconOfPid(static_cast<DWORD>(pid)), nullptr);
}

// Children that end, and are reaped by another thread, at any moment while
// they are looked up: every answer is the child's (a copy of this program) or
// empty.
TEST(VanishingProcesses, LookupsRacingTheEndGiveEmptyOrRightAnswers) {
    constexpr int kChildren = 300;
    const std::string self = fs::path(SelfPath()).filename().string();
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    int named = 0, empty = 0;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kChildren && t.elapsed() < 60000; ++i) {
        const int lifeUs = static_cast<int>(random() % 3000);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::usleep(static_cast<useconds_t>(lifeUs));
            ::_exit(0);
        }
        std::thread reaper([pid] { ::waitpid(pid, nullptr, 0); });
        const DWORD dw = static_cast<DWORD>(pid);
        const std::string path = GetProcessPathByPid(dw, 1);
        g_Connection.GetIconOfPid(dw);
        const std::string name = GetProcessPathByPid(dw, 0);
        reaper.join();
        ASSERT_TRUE(path.empty() || path == SelfPath()) << path;
        ASSERT_TRUE(name.empty() || name == self) << name;
        (name.empty() ? empty : named) += 1;
    }
    std::printf("%d lookups named the child, %d found it gone, in %lld ms\n", named, empty,
                static_cast<long long>(t.elapsed()));
}

int IconOf(const char* path) {
    HICON icon = GetExeIcon(path, 0);
    std::printf("%s\n", icon != nullptr ? "icon" : "none");
    std::fflush(stdout);
    if (icon != nullptr)
        DestroyIcon(icon);
    return 0;
}

// The file is loaded as data, cut to its first page, and only then asked
// for its icon.
int IconAfterCut(const char* exe) {
    HMODULE module = platform::LoadLibraryAsDataFile(exe);
    if (module == nullptr || ::truncate(exe, 4096) != 0)
        return 2;
    HICON icon = ExtractIconA(module, exe, 0);
    std::printf("%s\n", icon != nullptr ? "icon" : "none");
    std::fflush(stdout);
    if (icon != nullptr)
        DestroyIcon(icon);
    FreeLibrary(module);
    return 0;
}

int PictureOf(const char* path) {
    platform::icons::RgbaImage image;
    std::printf("%s\n", platform::icons::LoadPictureFile(path, image) ? "icon" : "none");
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--icon-of") == 0)
        return IconOf(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--icon-after-cut") == 0)
        return IconAfterCut(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--picture-of") == 0)
        return PictureOf(argv[2]);
    platform::testing::SetMessageBoxRecorder([](const std::wstring&, const std::wstring&, unsigned int) {
        return 1; // IDOK
    });
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
