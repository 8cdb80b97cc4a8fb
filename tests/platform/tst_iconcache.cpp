// The monitor's icon cache, with real child processes started from copies of
// a small program whose icons come from desktop entries in a fixture folder.
#include "child_process.h"
#include "connection.h"
#include "iconimage.h"
#include "identity_testing.h"
#include "processidentity.h"

#include <QGuiApplication>
#include <QImage>

#include <gtest/gtest.h>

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

TEST_F(IconCache, ACachedNullIsTriedAgainAndReplaced) {
    const std::string program = Program("no-entry-yet");
    testchild::Child child;
    ASSERT_TRUE(child.Start(program));
    const DWORD pid = DWORD(child.pid());
    const std::uint64_t loads = Loads();
    EXPECT_EQ(m_monitor.GetIconOfPid(pid), nullptr);
    EXPECT_EQ(m_monitor.GetIconOfPid(pid), nullptr);
    EXPECT_EQ(Loads(), loads + 2) << "no icon yet: every delivery tries again";
    EXPECT_EQ(m_monitor.m_mapPathIcon.GetCount(), 1);

    // The program gets its desktop entry; the next lookup finds the icon.
    const std::string dir = m_data + "/icons/hicolor/32x32/apps";
    std::filesystem::create_directories(dir);
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(qRgb(9, 9, 9));
    ASSERT_TRUE(img.save(QString::fromStdString(dir + "/late.png"), "PNG"));
    AddEntry("late.desktop", program, "late");
    HICON icon = m_monitor.GetIconOfPid(pid);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(m_monitor.m_mapPathIcon.GetCount(), 1);
    EXPECT_EQ(m_monitor.GetIconOfPid(pid), icon);
    EXPECT_EQ(Loads(), loads + 3);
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
