// A file opened as data is read afresh at every load once it has changed,
// whatever is remembered of it: what that could get wrong is a file changed
// or replaced since being read as it was.
#include "child_process.h"
#include "iconimage.h"
#include "identity_testing.h"
#include "pe_writer.h"
#include "processidentity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using testpe::Bytes;
using testpe::Rgba;

// A Windows program whose one icon is 16x16 of one colour.
Bytes ProgramWithIcon(Rgba colour) {
    testpe::Resources res;
    testpe::DibLayout layout{16, 16, 32, {}, [colour](int, int) { return colour; }, nullptr};
    res[testpe::kRtIcon][1] = testpe::Dib(layout);
    res[testpe::kRtGroupIcon][1] = testpe::GroupDirectory({{16, 16, 32, std::uint32_t(res[3][1].size()), 1}});
    return testpe::PeFile(res);
}

// Writes over the file in place: same inode.
bool Overwrite(const std::string& path, const Bytes& b) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    return close(fd) == 0 && ok;
}

// The colour at the icon's centre, or 0 for no icon.
std::uint32_t CentreOf(HICON hIcon) {
    if (hIcon == nullptr || hIcon->width != 16 || hIcon->rgba.size() != 16 * 16 * 4)
        return 0;
    const std::uint8_t* p = &hIcon->rgba[(8 * 16 + 8) * 4];
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

std::uint32_t IconColourOf(const std::string& path) {
    HICON hIcon = GetExeIcon(path.c_str(), 0);
    const std::uint32_t c = CentreOf(hIcon);
    if (hIcon != nullptr)
        DestroyIcon(hIcon);
    return c;
}

class DataFileReuse : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.ok()); }
    std::string PathOf(const char* name) const { return m_dir.path() + "/" + name; }
    testchild::TempDir m_dir;
};

TEST_F(DataFileReuse, FileWrittenOverInPlaceIsReadAfresh) {
    const std::string exe = PathOf("rewritten.exe");
    ASSERT_TRUE(Overwrite(exe, testpe::PeFile({})));
    EXPECT_EQ(GetExeIcon(exe.c_str(), 0), nullptr);
    EXPECT_EQ(GetExeIcon(exe.c_str(), 0), nullptr); // perhaps answered from memory

    ASSERT_TRUE(Overwrite(exe, ProgramWithIcon(Rgba{200, 10, 10, 255})));
    EXPECT_EQ(IconColourOf(exe), 0xC80A0Au);
    // Same size, other picture, within the same clock tick as likely as not.
    ASSERT_TRUE(Overwrite(exe, ProgramWithIcon(Rgba{10, 200, 10, 255})));
    EXPECT_EQ(IconColourOf(exe), 0x0AC80Au);
    // Cut short: nothing is read past the file's new end.
    ASSERT_TRUE(Overwrite(exe, Bytes{'M', 'Z'}));
    EXPECT_EQ(GetExeIcon(exe.c_str(), 0), nullptr);
}

TEST_F(DataFileReuse, FileReplacedUnderItsNameIsReadAfresh) {
    const std::string exe = PathOf("replaced.exe");
    const std::string next = PathOf("next.exe");
    ASSERT_TRUE(Overwrite(exe, ProgramWithIcon(Rgba{10, 10, 200, 255})));
    EXPECT_EQ(IconColourOf(exe), 0x0A0AC8u);
    ASSERT_TRUE(Overwrite(next, ProgramWithIcon(Rgba{120, 120, 0, 255})));
    ASSERT_EQ(std::rename(next.c_str(), exe.c_str()), 0);
    EXPECT_EQ(IconColourOf(exe), 0x787800u);
}

TEST_F(DataFileReuse, TwoFilesInTurnEachGiveTheirOwn) {
    const std::string a = PathOf("a.exe");
    const std::string b = PathOf("b.exe");
    ASSERT_TRUE(Overwrite(a, ProgramWithIcon(Rgba{1, 2, 3, 255})));
    ASSERT_TRUE(Overwrite(b, ProgramWithIcon(Rgba{4, 5, 6, 255})));
    const std::uint64_t loads = platform::testing::DataFileLoadCount();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(IconColourOf(a), 0x010203u);
        EXPECT_EQ(IconColourOf(b), 0x040506u);
        EXPECT_EQ(IconColourOf(b), 0x040506u);
    }
    // Every load is still counted as one, answered from memory or not.
    EXPECT_EQ(platform::testing::DataFileLoadCount() - loads, 9u);
}

} // namespace
