// The export-table walk over the real IP Helper module beside this program.
// dlopen and dlclose are counted here (this program's definitions take the
// place of the C library's for every caller), so a reference left behind or
// released twice shows up.
#include "connection.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
std::atomic<int> g_opens{0};
std::atomic<int> g_closes{0};
} // namespace

extern "C" void* dlopen(const char* file, int mode) {
    using Fn = void* (*)(const char*, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dlopen"));
    void* handle = real(file, mode);
    if (handle != nullptr)
        ++g_opens;
    return handle;
}

extern "C" int dlclose(void* handle) {
    using Fn = int (*)(void*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dlclose"));
    ++g_closes;
    return real(handle);
}

namespace {

std::string ModulePath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return std::string();
    std::string exe(buf, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/')) + "/libiphlpapi.so";
}

// The number of dynamic symbols as the file on disk states it: the size of
// its .dynsym section over the size of one entry.
long DynsymCountOnDisk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < sizeof(Elf64_Ehdr))
        return -1;
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof(eh));
    for (int i = 0; i < eh.e_shnum; ++i) {
        const std::size_t off = eh.e_shoff + static_cast<std::size_t>(i) * eh.e_shentsize;
        if (off + sizeof(Elf64_Shdr) > bytes.size())
            return -1;
        Elf64_Shdr sh;
        std::memcpy(&sh, bytes.data() + off, sizeof(sh));
        if (sh.sh_type == SHT_DYNSYM && sh.sh_entsize != 0)
            return static_cast<long>(sh.sh_size / sh.sh_entsize);
    }
    return -1;
}

class ExportAddress : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = ModulePath();
        // Our own handle keeps the module mapped so addresses stay comparable.
        m_self = dlopen(m_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (m_self == nullptr)
            m_self = dlopen(m_path.c_str(), RTLD_NOW);
        ASSERT_NE(m_self, nullptr) << m_path;
        m_setTcpEntry = dlsym(m_self, "SetTcpEntry");
        ASSERT_NE(m_setTcpEntry, nullptr);
    }
    void TearDown() override {
        if (m_self != nullptr)
            dlclose(m_self);
    }

    // Calls the walk and returns its result, the references it left taken
    // and its line on standard output.
    void* Call(const char* dll, const char* name, int ordinal, int& refsLeft, std::string& out) {
        const int opens = g_opens;
        const int closes = g_closes;
        ::testing::internal::CaptureStdout();
        void* address = GetExportAddress(dll, name, ordinal);
        out = ::testing::internal::GetCapturedStdout();
        refsLeft = (g_opens - opens) - (g_closes - closes);
        return address;
    }

    std::string m_path;
    void* m_self = nullptr;
    void* m_setTcpEntry = nullptr;
};

struct NameCase {
    const char* dll;
    const char* name;
};

class ExportByName : public ExportAddress, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ExportByName, FindsTheAddressDlsymGivesAndReleasesItsReference) {
    int refsLeft = -1;
    std::string out;
    void* address = Call(GetParam().dll, GetParam().name, 0, refsLeft, out);
    EXPECT_EQ(address, m_setTcpEntry);
    EXPECT_EQ(refsLeft, 0);
    EXPECT_TRUE(std::regex_match(out, std::regex("Base:0\tNum:[1-9][0-9]*\n"))) << out;
}

INSTANTIATE_TEST_SUITE_P(LetterCase, ExportByName,
                         ::testing::Values(NameCase{"Iphlpapi.dll", "SetTcpEntry"},
                                           NameCase{"Iphlpapi.dll", "settcpentry"},
                                           NameCase{"IPHLPAPI.DLL", "SETTCPENTRY"},
                                           NameCase{"iphlpapi.dll", "sEtTcPeNtRy"}));

TEST_F(ExportAddress, PrintsTheSymbolCountOfTheModuleOnceAndExactly) {
    const long expected = DynsymCountOnDisk(m_path);
    ASSERT_GT(expected, 0);
    int refsLeft = -1;
    std::string out;
    Call("Iphlpapi.dll", "SetTcpEntry", 0, refsLeft, out);
    EXPECT_EQ(out, "Base:0\tNum:" + std::to_string(expected) + "\n");
}

TEST_F(ExportAddress, MissingNameGivesNullAndReleasesItsReference) {
    int refsLeft = -1;
    std::string out;
    // Ordinal -1 is no symbol's, so the ordinal walk misses as well.
    EXPECT_EQ(Call("Iphlpapi.dll", "NoSuchExport", -1, refsLeft, out), nullptr);
    EXPECT_EQ(refsLeft, 0);
    EXPECT_NE(out.find("Base:0\tNum:"), std::string::npos);
    // A prefix of a real name is not that name.
    EXPECT_EQ(Call("Iphlpapi.dll", "SetTcpEntr", -1, refsLeft, out), nullptr);
    EXPECT_EQ(refsLeft, 0);
    // Imported names (undefined in the module) have no address in it.
    EXPECT_EQ(Call("Iphlpapi.dll", "malloc", -1, refsLeft, out), nullptr);
    EXPECT_EQ(refsLeft, 0);
}

TEST_F(ExportAddress, ModuleThatCannotBeLoadedGivesNullAndNoLine) {
    int refsLeft = -1;
    std::string out;
    EXPECT_EQ(Call("no-such-module.dll", "SetTcpEntry", 0, refsLeft, out), nullptr);
    EXPECT_EQ(refsLeft, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Call(nullptr, "SetTcpEntry", 0, refsLeft, out), nullptr);
    EXPECT_EQ(out, "");
}

TEST_F(ExportAddress, NullNameGoesToTheOrdinalWalk) {
    const long count = DynsymCountOnDisk(m_path);
    ASSERT_GT(count, 0);
    int hits = 0;
    int hitsOnSetTcpEntry = 0;
    for (long ordinal = 0; ordinal < count; ++ordinal) {
        int refsLeft = -1;
        std::string out;
        void* address = Call("Iphlpapi.dll", nullptr, static_cast<int>(ordinal), refsLeft, out);
        EXPECT_TRUE(std::regex_match(out, std::regex("Base:0\tNum:[0-9]+\n"))) << out;
        if (address != nullptr) {
            ++hits;
            // A match by ordinal keeps its reference, as the walk promises.
            EXPECT_EQ(refsLeft, 1) << "ordinal " << ordinal;
            if (address == m_setTcpEntry)
                ++hitsOnSetTcpEntry;
        } else {
            EXPECT_EQ(refsLeft, 0) << "ordinal " << ordinal;
        }
    }
    EXPECT_EQ(hitsOnSetTcpEntry, 1);
    EXPECT_GE(hits, 3) << "the three table calls at least";
    // Index 0 is the null symbol: no address, so ordinal 0 misses here.
    int refsLeft = -1;
    std::string out;
    EXPECT_EQ(Call("Iphlpapi.dll", nullptr, 0, refsLeft, out), nullptr);
    EXPECT_EQ(Call("Iphlpapi.dll", nullptr, static_cast<int>(count), refsLeft, out), nullptr);
    EXPECT_EQ(refsLeft, 0);
}

} // namespace
