// The two MFC containers the monitor is written against, as small templates
// over the standard library. Only the members the program uses are here, with
// MFC's names and meanings.
#pragma once

#include "platform.h"

#include <cstddef>
#include <cwchar>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

// A UTF-16 (on Linux: wchar_t) text. Narrow text is widened through the
// thread's ANSI code page, as MFC's CStringW does.
class CStringW {
public:
    CStringW() = default;
    CStringW(const wchar_t* psz) {
        if (psz != nullptr)
            m_str.assign(psz);
    }
    CStringW(const char* psz) : m_str(platform::AnsiToWide(psz)) {}
    CStringW(const std::wstring& str) : m_str(str) {}

    operator const wchar_t*() const { return m_str.c_str(); }
    const wchar_t* GetString() const { return m_str.c_str(); }
    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    const std::wstring& str() const { return m_str; }

    // Whole texts, code unit by code unit: case matters.
    friend bool operator==(const CStringW& a, const CStringW& b) { return a.m_str == b.m_str; }
    friend bool operator!=(const CStringW& a, const CStringW& b) { return !(a == b); }
    friend bool operator==(const CStringW& a, const wchar_t* b) { return a == CStringW(b); }
    friend bool operator==(const wchar_t* a, const CStringW& b) { return CStringW(a) == b; }
    friend bool operator!=(const CStringW& a, const wchar_t* b) { return !(a == b); }
    friend bool operator!=(const wchar_t* a, const CStringW& b) { return !(a == b); }

private:
    std::wstring m_str;
};

namespace std {
template <> struct hash<CStringW> {
    std::size_t operator()(const CStringW& s) const noexcept { return std::hash<std::wstring>()(s.str()); }
};
} // namespace std

// A hash map keyed by KEY, looked up with ARG_KEY (converted to KEY), holding
// VALUE. The bucket count MFC reports is kept as a figure of its own: the
// standard container chooses its real bucket count itself.
template <class KEY, class ARG_KEY, class VALUE, class ARG_VALUE> class CMap {
public:
    explicit CMap(std::ptrdiff_t nBlockSize = 10) : m_nBlockSize(nBlockSize) {}
    CMap(const CMap&) = delete;
    CMap& operator=(const CMap&) = delete;

    BOOL Lookup(ARG_KEY key, VALUE& rValue) const {
        const auto it = m_map.find(KEY(key));
        if (it == m_map.end())
            return FALSE;
        rValue = it->second;
        return TRUE;
    }
    void SetAt(ARG_KEY key, ARG_VALUE newValue) { (*this)[key] = newValue; }
    VALUE& operator[](ARG_KEY key) { return m_map[KEY(key)]; }
    BOOL RemoveKey(ARG_KEY key) { return m_map.erase(KEY(key)) != 0 ? TRUE : FALSE; }
    void RemoveAll() { m_map.clear(); }
    std::ptrdiff_t GetCount() const { return static_cast<std::ptrdiff_t>(m_map.size()); }
    std::ptrdiff_t GetSize() const { return GetCount(); }
    BOOL IsEmpty() const { return m_map.empty() ? TRUE : FALSE; }
    void InitHashTable(UINT hashSize, BOOL bAllocNow = TRUE) {
        (void)bAllocNow;
        if (hashSize == 0)
            return;
        m_nHashTableSize = hashSize;
        m_map.rehash(hashSize);
    }
    UINT GetHashTableSize() const { return m_nHashTableSize; }
    std::ptrdiff_t GetBlockSize() const { return m_nBlockSize; }

    // Visits every entry; the order is unspecified, as in MFC.
    template <class F> void ForEach(F&& f) const {
        for (const auto& kv : m_map)
            f(kv.first, kv.second);
    }

private:
    std::unordered_map<KEY, VALUE> m_map;
    UINT m_nHashTableSize = 17;
    std::ptrdiff_t m_nBlockSize;
};
