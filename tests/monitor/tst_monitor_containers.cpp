// CMap and CStringW with the MFC meanings the monitor relies on, and the TCP
// state names.
#include "mfc.h"
#include "tcpstate.h"

#include <clocale>
#include <gtest/gtest.h>
#include <string>

namespace {

// One case per state value: the number given to TcpStateToString and the whole text it must
// return.
struct StateCase {
    int state;
    const wchar_t* text;
};

class TcpStateNames : public ::testing::TestWithParam<StateCase> {};

TEST_P(TcpStateNames, TextIsExact) {
    const StateCase& c = GetParam();
    // Both sides become std::wstring, so the text must match in full, not only as a pointer or a
    // prefix.
    EXPECT_EQ(std::wstring(TcpStateToString(c.state)), std::wstring(c.text)) << "state " << c.state;
}

// Values 1 to 12 each have a name. 0, 13, -1 and 255 lie outside that range. 0x10002 has 2 in its
// low bits, and its <ERR> shows that the value is not masked down before the lookup.
INSTANTIATE_TEST_SUITE_P(
    AllStates, TcpStateNames,
    ::testing::Values(StateCase{1, L"CLOSED"}, StateCase{2, L"LISTEN"}, StateCase{3, L"SYN_SENT"},
                      StateCase{4, L"SYN_RCVD"}, StateCase{5, L"ESTAB"}, StateCase{6, L"FIN_WAIT1"},
                      StateCase{7, L"FIN_WAIT2"}, StateCase{8, L"CLOSE"}, StateCase{9, L"CLOSING"},
                      StateCase{10, L"LAST ACK"}, StateCase{11, L"TIME WAIT"}, StateCase{12, L"DELETE TCB"},
                      StateCase{0, L"<ERR>"}, StateCase{13, L"<ERR>"}, StateCase{-1, L"<ERR>"},
                      StateCase{255, L"<ERR>"}, StateCase{0x10002, L"<ERR>"}));

TEST(CStringW, BuildsFromWideAndNarrowText) {
    EXPECT_TRUE(CStringW().IsEmpty());
    // A null pointer of either width gives an empty string rather than a crash.
    EXPECT_TRUE(CStringW(static_cast<const wchar_t*>(nullptr)).IsEmpty());
    EXPECT_TRUE(CStringW(static_cast<const char*>(nullptr)).IsEmpty());
    EXPECT_TRUE(CStringW("").IsEmpty());
    const CStringW narrow("/usr/bin/ss");
    // Constructing from narrow text keeps one wide character per ASCII byte, so the 11 bytes of
    // "/usr/bin/ss" give 11 characters.
    EXPECT_EQ(narrow.GetLength(), 11);
    EXPECT_EQ(std::wstring(static_cast<LPCWSTR>(narrow)), L"/usr/bin/ss");
    EXPECT_TRUE(narrow == L"/usr/bin/ss");
    EXPECT_TRUE(narrow != L"/usr/bin/SS");
    EXPECT_TRUE(narrow == CStringW(L"/usr/bin/ss"));
}

// Narrow text is widened through the current locale. Under C.UTF-8 the two three-byte sequences
// become two wide characters, so the length is 5 + 2 + 2 = 9.
TEST(CStringW, WidensThroughTheLocaleCharacterSet) {
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no UTF-8 locale on this machine";
    const CStringW path("/opt/\xe5\xb7\xa5\xe5\x85\xb7/x"); // "工具" in UTF-8
    EXPECT_EQ(std::wstring(path), std::wstring(L"/opt/\u5de5\u5177/x"));
    EXPECT_EQ(path.GetLength(), 9);
    // Puts back the "C" locale so later tests do not widen through UTF-8. A failed EXPECT does not
    // return early, so this line still runs.
    std::setlocale(LC_ALL, "C");
}

// A fresh map has 17 buckets and allocates its entries in blocks of 10. InitHashTable on the empty
// map then resizes the bucket count.
TEST(CMap, DefaultsToSeventeenBucketsAndBlocksOfTen) {
    CMap<CStringW, LPCWSTR, HICON, HICON> map;
    EXPECT_EQ(map.GetHashTableSize(), 17u);
    EXPECT_EQ(map.GetBlockSize(), 10);
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_EQ(map.GetCount(), 0);
    map.InitHashTable(31);
    EXPECT_EQ(map.GetHashTableSize(), 31u);
}

// Keys are matched as whole texts and by case, so "app" and "App" are two entries and a prefix
// finds neither.
TEST(CMap, KeysAreWholeCaseSensitiveTexts) {
    CMap<CStringW, LPCWSTR, HICON, HICON> map;
    HICON a = reinterpret_cast<HICON>(0x1000);
    HICON b = reinterpret_cast<HICON>(0x2000);
    map.SetAt(L"/usr/bin/app", a);
    map.SetAt(L"/usr/bin/App", b);
    map.SetAt(nullptr, nullptr); // a null path is the empty key
    EXPECT_EQ(map.GetCount(), 3);

    HICON found = nullptr;
    ASSERT_TRUE(map.Lookup(L"/usr/bin/app", found));
    EXPECT_EQ(found, a);
    ASSERT_TRUE(map.Lookup(L"/usr/bin/App", found));
    EXPECT_EQ(found, b);
    EXPECT_FALSE(map.Lookup(L"/usr/bin/ap", found));
    // A failed Lookup leaves the out argument as it was, here the value b from the previous hit.
    EXPECT_EQ(found, b) << "a miss leaves the value alone";
    ASSERT_TRUE(map.Lookup(L"", found));
    EXPECT_EQ(found, nullptr);

    // The null key was stored as the empty string, so operator[] with "" returns the same entry
    // and the count stays at 3.
    map[L""] = a; // operator[] finds the same entry as the null key
    ASSERT_TRUE(map.Lookup(nullptr, found));
    EXPECT_EQ(found, a);
    EXPECT_EQ(map.GetCount(), 3);

    EXPECT_TRUE(map.RemoveKey(L"/usr/bin/App"));
    // A second RemoveKey of the same key reports false, since the entry is already gone.
    EXPECT_FALSE(map.RemoveKey(L"/usr/bin/App"));
    EXPECT_EQ(map.GetCount(), 2);
    map.RemoveAll();
    EXPECT_TRUE(map.IsEmpty());
}

struct IconInfo {
    int nIndex = 0;
    bool bUsed = false;
};

// With a reference ARG_VALUE, operator[] hands back the stored value itself, so setting bUsed
// through it changes what a later Lookup copies out.
TEST(CMap, IntegerKeysWithReferenceArguments) {
    CMap<int, int, IconInfo, IconInfo&> map;
    IconInfo info;
    for (int i = 0; i < 100; ++i) {
        info.nIndex = i * 3;
        map.SetAt(i, info);
    }
    EXPECT_EQ(map.GetCount(), 100);
    IconInfo out;
    ASSERT_TRUE(map.Lookup(42, out));
    // Key 42 was stored with nIndex 42 * 3 = 126.
    EXPECT_EQ(out.nIndex, 126);
    map[42].bUsed = true;
    ASSERT_TRUE(map.Lookup(42, out));
    EXPECT_TRUE(out.bUsed);
    EXPECT_FALSE(map.Lookup(100, out));
}

} // namespace
