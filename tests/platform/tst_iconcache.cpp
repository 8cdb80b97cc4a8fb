// The monitor's icon cache, with real child processes started from copies of
// a small program whose icons come from desktop entries in a fixture folder.
#include "child_process.h"
#include "connection.h"
#include "iconimage.h"
#include "identity_testing.h"
#include "open_watch.h"
#include "pe_writer.h"
#include "processidentity.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef SLEEPER_PROGRAM
#error "SLEEPER_PROGRAM names a small ELF program"
#endif

namespace {

class IconCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.ok());
        m_data = m_root.path() + "/data";
        std::filesystem::create_directories(m_data + "/applications");
        setenv("XDG_DATA_DIRS", m_data.c_str(), 1);
        setenv("XDG_DATA_HOME", (m_root.path() + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root.path() + "/config").c_str(), 1);
    }

    // A program copy with a desktop entry naming a picture of the given colour.
    std::string ProgramWithIcon(const std::string& name, QRgb colour) {
        const std::string program = Program(name);
        const std::string iconName = "tarvex-cache-" + std::to_string(m_icons++);
        const std::string dir = m_data + "/icons/hicolor/32x32/apps";
        std::filesystem::create_directories(dir);
        QImage img(32, 32, QImage::Format_ARGB32);
        img.fill(colour);
        EXPECT_TRUE(img.save(QString::fromStdString(dir + "/" + iconName + ".png"), "PNG"));
        AddEntry(iconName + ".desktop", program, iconName);
        return program;
    }
    std::string Program(const std::string& name) {
        const std::string program = m_root.path() + "/bin/" + name;
        EXPECT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
        return program;
    }
    void AddEntry(const std::string& file, const std::string& program, const std::string& iconName) {
        std::ofstream(m_data + "/applications/" + file)
            << "[Desktop Entry]\nType=Application\nExec=" << program << "\nIcon=" << iconName << "\n";
    }
    static std::uint64_t Loads() { return platform::testing::DataFileLoadCount(); }
    static QRgb Colour(HICON icon) {
        return qRgba(icon->rgba[0], icon->rgba[1], icon->rgba[2], icon->rgba[3]);
    }

    CConnection m_monitor;
    testchild::TempDir m_root;
    std::string m_data;
    int m_icons = 0;
};

TEST_F(IconCache, PidZeroGivesNoIconWithoutSnapshotOrLoad) {
    const std::uint64_t snapshots = platform::testing::ProcessSnapshotCount();
    const std::uint64_t loads = Loads();
    EXPECT_EQ(m_monitor.GetIconOfPid(0), nullptr);
    EXPECT_EQ(platform::testing::ProcessSnapshotCount(), snapshots);
    EXPECT_EQ(Loads(), loads);
    // The empty path is a key like any other, holding null.
    HICON held = reinterpret_cast<HICON>(1);
    EXPECT_TRUE(m_monitor.m_mapPathIcon.Lookup(L"", held));
    EXPECT_EQ(held, nullptr);
}

TEST_F(IconCache, SamePathExtractsOnceAndSharesTheHandle) {
    const std::string program = ProgramWithIcon("shared-program", qRgb(1, 2, 3));
    testchild::Child a, b;
    ASSERT_TRUE(a.Start(program));
    ASSERT_TRUE(b.Start(program));
    const std::uint64_t loads = Loads();
    HICON first = m_monitor.GetIconOfPid(DWORD(a.pid()));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Colour(first), qRgb(1, 2, 3));
    EXPECT_EQ(Loads(), loads + 1);
    EXPECT_EQ(m_monitor.GetIconOfPid(DWORD(b.pid())), first);
    EXPECT_EQ(m_monitor.GetIconOfPid(DWORD(a.pid())), first);
    EXPECT_EQ(Loads(), loads + 1) << "a cached icon is never extracted again";
    EXPECT_EQ(m_monitor.m_mapPathIcon.GetCount(), 1);
}

TEST_F(IconCache, PathsDifferingInLetterCaseAreTwoEntries) {
    const std::string upper = ProgramWithIcon("CaseProbe", qRgb(200, 0, 0));
    const std::string lower = ProgramWithIcon("caseprobe", qRgb(0, 0, 200));
    testchild::Child a, b;
    ASSERT_TRUE(a.Start(upper));
    ASSERT_TRUE(b.Start(lower));
    const std::uint64_t loads = Loads();
    HICON iconUpper = m_monitor.GetIconOfPid(DWORD(a.pid()));
    HICON iconLower = m_monitor.GetIconOfPid(DWORD(b.pid()));
    ASSERT_NE(iconUpper, nullptr);
    ASSERT_NE(iconLower, nullptr);
    EXPECT_NE(iconUpper, iconLower);
    EXPECT_EQ(Colour(iconUpper), qRgb(200, 0, 0));
    EXPECT_EQ(Colour(iconLower), qRgb(0, 0, 200));
    EXPECT_EQ(Loads(), loads + 2);
    EXPECT_EQ(m_monitor.m_mapPathIcon.GetCount(), 2);
    HICON held = nullptr;
    EXPECT_TRUE(m_monitor.m_mapPathIcon.Lookup(CStringW(upper.c_str()), held));
    EXPECT_EQ(held, iconUpper);
}

// A program without an icon is asked about at every delivery, but once its
// file has settled the answer comes from memory: the file is not read again.
// Changing the file, or installing an entry for it, brings a full lookup
// back, and the icon then appears.
TEST_F(IconCache, AFailedLookupIsNotRepeatedUntilTheProgramOrItsEntriesChange) {
    const std::string program = Program("no-entry-yet");
    testchild::Child child;
    ASSERT_TRUE(child.Start(program));
    const DWORD pid = DWORD(child.pid());
    testwatch::OpenWatch opens(program);
    ASSERT_TRUE(opens.ok());
    const std::uint64_t loads = Loads();
    EXPECT_EQ(m_monitor.GetIconOfPid(pid), nullptr);
    EXPECT_GT(opens.Events(), 0) << "the first lookup reads the file";
    // A file changed within the file times' granularity is read again; wait
    // (bounded) until deliveries stop reading it.
    bool quiet = false;
    QElapsedTimer waited;
    waited.start();
    while (!quiet && waited.elapsed() < 10000) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(m_monitor.GetIconOfPid(pid), nullptr);
        }
        quiet = opens.Events() == 0;
    }
    ASSERT_TRUE(quiet) << "every delivery reads the program file again";
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(m_monitor.GetIconOfPid(pid), nullptr);
    }
    EXPECT_EQ(opens.Events(), 0);
    EXPECT_GE(Loads(), loads + 54) << "every delivery still asks";
    EXPECT_EQ(m_monitor.m_mapPathIcon.GetCount(), 1);

    // The program gets its desktop entry: the icon appears within a bounded wait.
    const std::string dir = m_data + "/icons/hicolor/32x32/apps";
    std::filesystem::create_directories(dir);
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(qRgb(9, 9, 9));
    ASSERT_TRUE(img.save(QString::fromStdString(dir + "/late.png"), "PNG"));
    AddEntry("late.desktop", program, "late");
    HICON icon = nullptr;
    waited.restart();
    while (icon == nullptr && waited.elapsed() < 10000) {
        icon = m_monitor.GetIconOfPid(pid);
    }
    ASSERT_NE(icon, nullptr) << "the icon installed later never appeared";
    EXPECT_EQ(Colour(icon), qRgb(9, 9, 9));
    EXPECT_EQ(m_monitor.m_mapPathIcon.GetCount(), 1);
    EXPECT_EQ(m_monitor.GetIconOfPid(pid), icon);
}

// A Windows program without icons: once settled, loading it again reads
// nothing; written over, it is read again.
TEST_F(IconCache, AFileWithoutIconsIsReadAgainOnlyOnceChanged) {
    const std::string exe = m_root.path() + "/plain.exe";
    const testpe::Bytes plain = testpe::PeFile({});
    std::ofstream(exe, std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
    testwatch::OpenWatch opens(exe);
    ASSERT_TRUE(opens.ok());
    bool quiet = false;
    QElapsedTimer waited;
    waited.start();
    while (!quiet && waited.elapsed() < 10000) {
        EXPECT_EQ(GetExeIcon(exe.c_str(), 0), nullptr);
        quiet = opens.Events() == 0;
    }
    ASSERT_TRUE(quiet) << "every lookup reads the file again";
    // Written over in place: same inode, new size and change time.
    std::ofstream(exe, std::ios::binary | std::ios::app) << "more";
    opens.Events();
    EXPECT_EQ(GetExeIcon(exe.c_str(), 0), nullptr);
    EXPECT_GT(opens.Events(), 0) << "the changed file was not read again";
}

// In a locale that cannot hold their names, two programs whose names differ
// only in such characters still get their own icons: files are opened and
// keyed by the kernel's bytes, not by the code page's lossy text.
TEST_F(IconCache, NamesTheCodePageCannotHoldKeepTheirOwnIcons) {
    const std::string first = ProgramWithIcon("prog-\xC3\xA9", qRgb(200, 0, 0));  // é
    const std::string second = ProgramWithIcon("prog-\xC3\xBC", qRgb(0, 0, 200)); // ü
    testchild::Child a, b;
    ASSERT_TRUE(a.Start(first));
    ASSERT_TRUE(b.Start(second));
    // This thread alone switches to the plain C locale (ASCII), as the
    // worker of a program started in such a locale would be.
    locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    ASSERT_NE(c, static_cast<locale_t>(0));
    const locale_t old = uselocale(c);
    const std::string shownFirst = GetProcessPathByPid(DWORD(a.pid()), 1);
    HICON iconFirst = m_monitor.GetIconOfPid(DWORD(a.pid()));
    HICON iconSecond = m_monitor.GetIconOfPid(DWORD(b.pid()));
    uselocale(old);
    freelocale(c);
    EXPECT_EQ(shownFirst, m_root.path() + "/bin/prog-?") << "the text stays the code page's";
    ASSERT_NE(iconFirst, nullptr);
    ASSERT_NE(iconSecond, nullptr);
    EXPECT_NE(iconFirst, iconSecond);
    EXPECT_EQ(Colour(iconFirst), qRgb(200, 0, 0));
    EXPECT_EQ(Colour(iconSecond), qRgb(0, 0, 200));
    EXPECT_EQ(m_monitor.m_mapPathIcon.GetCount(), 2);
}

TEST_F(IconCache, EndedProcessGivesNoIcon) {
    testchild::Child child;
    ASSERT_TRUE(child.Start(ProgramWithIcon("ends-soon", qRgb(5, 5, 5))));
    const DWORD pid = DWORD(child.pid());
    child.Stop();
    EXPECT_EQ(m_monitor.GetIconOfPid(pid), nullptr);
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
