// The monitor and the Windows side of the platform layer on a Windows system
// (run under Wine here): the binding, the export walk, the table passes
// against the real Iphlpapi.dll, the process lookups, icon extraction and the
// named mutex across two processes. Plain C++ so it builds without Qt.
//
// Beside the program: exports32.dll (a 32-bit build of exports.c),
// exports64.dll, iconholder.exe and iconlib.dll.
#include "platform.h"

#include "connection.h"
#include "processidentity.h"
#include "tarvex.h"
#include "tcpstate.h"

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- a small check runner ---------------------------------------------------

int g_nPassed = 0;
int g_nFailed = 0;
const char* g_pszCase = "";

// Counts a passing check silently. A failing one prints the case name, the caller's line and the
// expression text, then the optional printf-style message in parentheses, and flushes so the line
// is not held back behind later output.
void Check(bool bOk, const char* pszExpr, int nLine, const char* pszFormat = nullptr, ...) {
    if (bOk) {
        ++g_nPassed;
        return;
    }
    ++g_nFailed;
    std::printf("FAIL [%s] line %d: %s", g_pszCase, nLine, pszExpr);
    if (pszFormat != nullptr) {
        std::printf(" (");
        va_list args;
        va_start(args, pszFormat);
        std::vprintf(pszFormat, args);
        va_end(args);
        std::printf(")");
    }
    std::printf("\n");
    std::fflush(stdout);
}

// The expression is turned into text for the failure line, and __LINE__ expands at the call site,
// so the reported line is the caller's, not Check's.
#define CHECK(expr) Check((expr), #expr, __LINE__)
// Everything after the expression becomes Check's format and its values, so at least a format
// string must follow the expression.
#define CHECK_MSG(expr, ...) Check((expr), #expr, __LINE__, __VA_ARGS__)

// A case is reported ok only if it added no failures while its body ran; its passes are not
// counted here. "ok  " is padded to the width of "FAIL" so the case names line up.
void RunCase(const char* pszName, const std::function<void()>& body) {
    g_pszCase = pszName;
    const int nFailedBefore = g_nFailed;
    body();
    std::printf("%s %s\n", g_nFailed == nFailedBefore ? "ok  " : "FAIL", pszName);
    std::fflush(stdout);
}

// ---- helpers ----------------------------------------------------------------

std::string ProgramDir() {
    // GetModuleFileNameA with a null module gives this executable's path. Its return value is the
    // number of characters written, which bounds the string below.
    char szPath[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string path(szPath, n);
    // The path is cut at its last slash or backslash; "C:\t\a.exe" gives "C:\t". A bare file name
    // with no separator gives ".".
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The full executable path is used to start second copies of this program and to compare against
// the path lookups.
std::string ProgramPath() {
    char szPath[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    return std::string(szPath, n);
}

bool SameTextNoCase(const std::string& a, const std::string& b) {
    // _stricmp ignores ASCII case, matching how Windows treats file names and paths.
    return _stricmp(a.c_str(), b.c_str()) == 0;
}

// Runs fn with the C run-time's standard output sent to a temporary file and
// returns what it wrote.
std::string CaptureStdout(const std::function<void()>& fn) {
    char szDir[MAX_PATH] = {};
    char szFile[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szDir);
    // A unique value of 0 makes GetTempFileNameA create the empty file. That is why _open below
    // can open it without _O_CREAT.
    if (GetTempFileNameA(szDir, "tvx", 0, szFile) == 0)
        return "<no temp file>";
    // Flushing before the redirect keeps text printed earlier out of the capture.
    std::fflush(stdout);
    // This is a second descriptor for the real standard output, kept so descriptor 1 can be put
    // back afterwards.
    const int nSaved = _dup(1);
    const int nFile = _open(szFile, _O_WRONLY | _O_TRUNC | _O_BINARY);
    // On failure the returned marker text never equals an expected line, so the caller's
    // comparison fails instead of the program stopping.
    if (nSaved < 0 || nFile < 0)
        return "<no redirect>";
    // Descriptor 1 now refers to the temporary file, so the C run-time's printf output from fn
    // lands there.
    _dup2(nFile, 1);
    fn();
    // Anything fn left in the stdout buffer must reach the file before descriptor 1 is restored,
    // or it would appear on the console instead.
    std::fflush(stdout);
    _dup2(nSaved, 1);
    _close(nSaved);
    _close(nFile);

    std::string text;
    // The file is read back in binary mode, so line ends arrive exactly as fn wrote them.
    if (FILE* f = std::fopen(szFile, "rb")) {
        char buf[512];
        size_t n;
        // Reading stops once 64 KiB has been gathered; the last block can push the text up to 511
        // bytes past that.
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0 && text.size() < 65536)
            text.append(buf, n);
        std::fclose(f);
    }
    DeleteFileA(szFile);
    return text;
}

// A child process of this test, ended by its handle if it outlives the test.
struct Child {
    // Filled by CreateProcessA. The destructor uses its handles, and the cases read the child's
    // PID from it.
    PROCESS_INFORMATION pi{};
    // Set only when CreateProcessA succeeded, so the destructor and WaitExit never touch unfilled
    // handles.
    bool bStarted = false;

    // A child still running when its scope ends is ended with exit code 99. The destructor then
    // waits up to 10 s for it to go and closes both handles, so no child is left behind by a
    // failed case.
    ~Child() {
        if (!bStarted)
            return;
        if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT)
            TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, 10000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }

    bool Start(const std::string& exe, const std::string& args, HANDLE hStdout = nullptr) {
        // The executable is quoted so a path with spaces stays one argument.
        std::string cmd = "\"" + exe + "\" " + args;
        // CreateProcessA may write into its command line, so it gets a writable copy ending in a
        // null character.
        std::vector<char> cmdLine(cmd.begin(), cmd.end());
        cmdLine.push_back('\0');
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        // The standard handles are passed only when an output handle is given. Handle inheritance,
        // the fifth argument below, is switched on only then, and the handle must itself be
        // inheritable.
        if (hStdout != nullptr) {
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = hStdout;
            si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
            si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        }
        bStarted = CreateProcessA(exe.c_str(), cmdLine.data(), nullptr, nullptr, hStdout != nullptr, 0,
                                  nullptr, nullptr, &si, &pi) != 0;
        return bStarted;
    }

    // The exit code, or -1 when it has not ended within ms.
    long WaitExit(DWORD ms) {
        // -1 also covers a child that was never started. Exit codes that do not fit a long are
        // converted by the cast.
        if (!bStarted || WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0)
            return -1;
        DWORD dwCode = 0;
        GetExitCodeProcess(pi.hProcess, &dwCode);
        return static_cast<long>(dwCode);
    }
};

// The export directory as winnt.h describes it, read with the SDK's own
// structures: the reference the walk is compared with.
struct ExportFacts {
    bool bValid = false;
    // The ordinal of the first address-table slot. Slot i holds the entry for ordinal dwBase + i.
    DWORD dwBase = 0;
    DWORD dwNumFunctions = 0;
    DWORD dwNumNames = 0;
    // Points into the image itself, so it is usable only while that image stays mapped.
    const DWORD* pFunctions = nullptr;
};

// pImage must be a mapped image whose relative addresses are offsets from pImage. Only the DOS
// signature and the optional-header magic are checked. The result has bValid false when either is
// unknown or when there is no export directory.
ExportFacts ReadExportFacts(const BYTE* pImage) {
    ExportFacts facts;
    const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pImage);
    if (pDos->e_magic != IMAGE_DOS_SIGNATURE)
        return facts;
    const BYTE* pNt = pImage + pDos->e_lfanew;
    const IMAGE_DATA_DIRECTORY* pDir = nullptr;
    // Magic sits at the same offset in the 32-bit and 64-bit headers, so reading it through the
    // 32-bit type is enough to tell which layout follows.
    const WORD wMagic = reinterpret_cast<const IMAGE_NT_HEADERS32*>(pNt)->OptionalHeader.Magic;
    if (wMagic == IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        pDir = &reinterpret_cast<const IMAGE_NT_HEADERS32*>(pNt)->OptionalHeader.DataDirectory[0];
    else if (wMagic == IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        pDir = &reinterpret_cast<const IMAGE_NT_HEADERS64*>(pNt)->OptionalHeader.DataDirectory[0];
    // Data directory 0 is the export directory. A zero address means the image exports nothing.
    if (pDir == nullptr || pDir->VirtualAddress == 0)
        return facts;
    const auto* pExports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(pImage + pDir->VirtualAddress);
    facts.bValid = true;
    facts.dwBase = pExports->Base;
    facts.dwNumFunctions = pExports->NumberOfFunctions;
    facts.dwNumNames = pExports->NumberOfNames;
    // AddressOfFunctions is a relative address, turned into a pointer by adding the image base.
    facts.pFunctions = reinterpret_cast<const DWORD*>(pImage + pExports->AddressOfFunctions);
    return facts;
}

// The image behind a handle from LoadLibraryEx as data: its low bits only
// tell how it was mapped.
const BYTE* ImageOf(HMODULE hModule) {
    // Clearing the two low bits gives the base of the mapping. For example, a handle ending in 2
    // gives an address ending in 0.
    return reinterpret_cast<const BYTE*>(reinterpret_cast<ULONG_PTR>(hModule) & ~static_cast<ULONG_PTR>(3));
}

FARPROC ByOrdinal(HMODULE hModule, DWORD dwOrdinal) {
    // GetProcAddress takes an ordinal instead of a name when the pointer's value fits in the low
    // word, so the number itself is passed as the pointer.
    return GetProcAddress(hModule, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(dwOrdinal)));
}

void* AsPointer(FARPROC proc) {
    // Lets function addresses be compared with the void* results of GetExportAddress.
    return reinterpret_cast<void*>(proc);
}

// ---- the window stand-in ----------------------------------------------------

struct Delivery {
    unsigned int nCode;
    // Held by value, so a record stays valid after NotifyConn returns.
    ConnInfo info;
};

// Guards g_deliveries between the worker thread, which calls NotifyConn, and the test thread,
// which reads the records.
std::mutex g_deliveriesMutex;
std::vector<Delivery> g_deliveries;

// The swap under the lock hands the caller every record so far and leaves the shared list empty.
// The cases also call it just to discard records.
std::vector<Delivery> TakeDeliveries() {
    std::lock_guard<std::mutex> lock(g_deliveriesMutex);
    std::vector<Delivery> taken;
    taken.swap(g_deliveries);
    return taken;
}

size_t CountDeliveries() {
    // Lets the test see whether anything arrived after the worker was stopped, without taking the
    // records.
    std::lock_guard<std::mutex> lock(g_deliveriesMutex);
    return g_deliveries.size();
}

// ---- loopback sockets made by the test -------------------------------------

struct LoopbackSockets {
    SOCKET listener = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    SOCKET udp = INVALID_SOCKET;
    WORD wListenPort = 0;
    WORD wClientPort = 0;
    WORD wUdpPort = 0;

    // getsockname returns the bound port in network order; it is returned in host order. A failure
    // gives 0, which Open treats as a failure.
    static WORD PortOf(SOCKET s) {
        sockaddr_in addr{};
        int nLen = sizeof(addr);
        if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
            return 0;
        return ntohs(addr.sin_port);
    }

    // The listener listens before the client connects, so the connection completes into its
    // backlog and accept returns at once. The result is three TCP rows: the listener in LISTEN and
    // one ESTAB row for each end. On the first failure Open returns false, and the destructor
    // closes whatever was made.
    bool Open() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port.
        addr.sin_port = 0;
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener == INVALID_SOCKET ||
            bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 4) != 0)
            return false;
        wListenPort = PortOf(listener);
        // The client connects to the same loopback address on the listener's chosen port.
        addr.sin_port = htons(wListenPort);
        client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (client == INVALID_SOCKET ||
            connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            return false;
        wClientPort = PortOf(client);
        server = accept(listener, nullptr, nullptr);
        if (server == INVALID_SOCKET)
            return false;
        udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        // The shared address still holds the listener's port, so it is reset for the UDP bind.
        addr.sin_port = 0;
        if (udp == INVALID_SOCKET || bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            return false;
        wUdpPort = PortOf(udp);
        return wListenPort != 0 && wClientPort != 0 && wUdpPort != 0;
    }

    ~LoopbackSockets() {
        // Only sockets that were actually created are closed, so a partly failed Open is handled
        // too.
        for (SOCKET s : {client, server, listener, udp})
            if (s != INVALID_SOCKET)
                closesocket(s);
    }
};

const DWORD kLoopback = htonl(INADDR_LOOPBACK);

// A match needs protocol 6, the given state and the loopback local address and port. For LISTEN
// the remote side is ignored, since a listener has no peer. For example, HasTcp(all, ESTAB, client
// port, listener port) finds the client's end of the connection.
bool HasTcp(const std::vector<Delivery>& all, BYTE byState, WORD wLocalPort, WORD wRemotePort) {
    for (const Delivery& d : all)
        if (d.nCode == MSG_ADD_TCP_CONN && d.info.byProtocol == 6 && d.info.byState == byState &&
            d.info.dwLocalAddr == kLoopback && d.info.wLocalPort == wLocalPort &&
            (byState == MIB_TCP_STATE_LISTEN ||
             (d.info.dwRemoteAddr == kLoopback && d.info.wRemotePort == wRemotePort)))
            return true;
    return false;
}

// A match needs protocol 17 and the loopback local address and port; UDP rows have no remote side
// to compare.
bool HasUdp(const std::vector<Delivery>& all, WORD wLocalPort) {
    for (const Delivery& d : all)
        if (d.nCode == MSG_ADD_UDP_CONN && d.info.byProtocol == 17 && d.info.dwLocalAddr == kLoopback &&
            d.info.wLocalPort == wLocalPort)
            return true;
    return false;
}

// ---- the cases ---------------------------------------------------------------

void TestBinding() {
    // The module is looked up, not loaded. A null result means the binding did not leave
    // Iphlpapi.dll in the process.
    HMODULE hIphlp = GetModuleHandleW(L"iphlpapi.dll");
    CHECK(hIphlp != nullptr);
    CHECK(g_Connection.m_bLoaded == 1);
    // The bound pointers must be exactly the entries the loader resolves for the same names.
    CHECK(reinterpret_cast<void*>(g_Connection.m_pfnGetExtendedTcpTable) ==
          AsPointer(GetProcAddress(hIphlp, "GetExtendedTcpTable")));
    CHECK(reinterpret_cast<void*>(g_Connection.m_pfnGetExtendedUdpTable) ==
          AsPointer(GetProcAddress(hIphlp, "GetExtendedUdpTable")));
    CHECK(g_Connection.m_pfnSetTcpEntry != nullptr);
    CHECK(reinterpret_cast<void*>(g_Connection.m_pfnSetTcpEntry) ==
          AsPointer(GetProcAddress(hIphlp, "SetTcpEntry")));

    // The line the binding printed while this program's static objects were
    // built: start a second copy that ends at once and read its output.
    const ExportFacts facts = ReadExportFacts(reinterpret_cast<const BYTE*>(hIphlp));
    CHECK(facts.bValid);
    // The line the binding must have printed, built from the directory fields. For example, base 1
    // with 300 functions gives "Base:1\tNum:300\n".
    char szExpected[64];
    std::snprintf(szExpected, sizeof(szExpected), "Base:%d\tNum:%d\n", static_cast<int>(facts.dwBase),
                  static_cast<int>(facts.dwNumFunctions));

    // bInheritHandle is TRUE so the child can take this file as its standard output.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    char szDir[MAX_PATH] = {};
    char szFile[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szDir);
    CHECK(GetTempFileNameA(szDir, "tvb", 0, szFile) != 0);
    HANDLE hOut = CreateFileA(szFile, GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    CHECK(hOut != INVALID_HANDLE_VALUE);
    std::string output;
    {
        Child child;
        // With this argument main returns at once, so the only output is what was printed while
        // static objects were built.
        CHECK(child.Start(ProgramPath(), "--exit-at-once", hOut));
        CHECK_MSG(child.WaitExit(30000) == 0, "the second copy ends by itself");
    }
    // Our copy of the handle is closed before the file is read back and deleted.
    CloseHandle(hOut);
    if (FILE* f = std::fopen(szFile, "rb")) {
        char buf[256] = {};
        // One byte is kept free so buf stays terminated; the expected line is far shorter than
        // that.
        const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
        output.assign(buf, n);
        std::fclose(f);
    }
    DeleteFileA(szFile);
    // The child's standard output is a file in text mode: its line ends are CR LF.
    std::string::size_type cr;
    // Each CR LF loses its CR, leaving LF to match the expected text.
    while ((cr = output.find("\r\n")) != std::string::npos)
        output.erase(cr, 1);
    CHECK_MSG(output == szExpected, "got \"%s\", expected \"%s\"", output.c_str(), szExpected);
    CHECK_MSG(facts.dwBase == 1, "Wine's Iphlpapi.dll counts its ordinals from 1, got %lu", facts.dwBase);
}

void TestExportAddressOnIphlpapi() {
    HMODULE hIphlp = GetModuleHandleW(L"iphlpapi.dll");
    const ExportFacts facts = ReadExportFacts(reinterpret_cast<const BYTE*>(hIphlp));

    struct NameCase {
        const char* pszAsked;
        const char* pszExported;
    };
    // Name lookups must ignore case and resolve to the entry exported under the properly cased
    // name.
    const NameCase names[] = {
        {"SetTcpEntry", "SetTcpEntry"},
        {"settcpentry", "SetTcpEntry"},
        {"SETTCPENTRY", "SetTcpEntry"},
        {"GetExtendedTcpTable", "GetExtendedTcpTable"},
        {"getextendedudptable", "GetExtendedUdpTable"},
    };
    for (const NameCase& c : names) {
        void* pFound = nullptr;
        const std::string line =
            CaptureStdout([&] { pFound = GetExportAddress("Iphlpapi.dll", c.pszAsked, 0); });
        CHECK_MSG(pFound != nullptr && pFound == AsPointer(GetProcAddress(hIphlp, c.pszExported)), "name %s",
                  c.pszAsked);
        char szExpected[64];
        std::snprintf(szExpected, sizeof(szExpected), "Base:%d\tNum:%d\n", static_cast<int>(facts.dwBase),
                      static_cast<int>(facts.dwNumFunctions));
        // Each call must print the directory line exactly once.
        CHECK_MSG(line == szExpected, "one line per call, got \"%s\"", line.c_str());
    }

    // By ordinal: base 1 here, so every entry's ordinal is its index + 1.
    const DWORD ordinals[] = {facts.dwBase, facts.dwBase + facts.dwNumFunctions / 2,
                              facts.dwBase + facts.dwNumFunctions - 1};
    for (DWORD dwOrdinal : ordinals) {
        void* pFound = nullptr;
        CaptureStdout(
            [&] { pFound = GetExportAddress("Iphlpapi.dll", nullptr, static_cast<int>(dwOrdinal)); });
        void* pExpected = AsPointer(ByOrdinal(hIphlp, dwOrdinal));
        // A gap in the ordinals has no function; the walk then gives the
        // image base, GetProcAddress nothing. Compare real entries only.
        if (facts.pFunctions[dwOrdinal - facts.dwBase] != 0)
            CHECK_MSG(pFound == pExpected, "ordinal %lu", dwOrdinal);
    }
    // A name that is not there falls through to the ordinal walk.
    {
        void* pFound = nullptr;
        const int nOrdinal = static_cast<int>(facts.dwBase);
        // The name is missing, so the result must be the entry for the ordinal given beside it.
        CaptureStdout([&] { pFound = GetExportAddress("Iphlpapi.dll", "NoSuchExportAnywhere", nOrdinal); });
        CHECK(pFound == AsPointer(ByOrdinal(hIphlp, facts.dwBase)));
    }
    // Misses: ordinal 0 below Wine's base, a missing name, a missing library.
    void* pMiss = reinterpret_cast<void*>(1);
    CaptureStdout([&] { pMiss = GetExportAddress("Iphlpapi.dll", nullptr, 0); });
    CHECK(pMiss == nullptr);
    CaptureStdout([&] { pMiss = GetExportAddress("Iphlpapi.dll", "NoSuchExportAnywhere", 0); });
    CHECK(pMiss == nullptr);
    // Confirms the name really is absent, so the misses above are genuine.
    CHECK(GetProcAddress(hIphlp, "NoSuchExportAnywhere") == nullptr);
    const std::string none =
        CaptureStdout([&] { pMiss = GetExportAddress("no_such_library_here.dll", "X", 1); });
    CHECK(pMiss == nullptr);
    CHECK_MSG(none.empty(), "nothing printed without a library, got \"%s\"", none.c_str());

    // The library stays loaded: the walk returns what it took.
    CHECK(GetModuleHandleW(L"iphlpapi.dll") == hIphlp);
}

// Our own library with a known table, loaded as code in this 64-bit process.
void TestExportAddressOnKnownTable64() {
    // The library must sit beside this program.
    const std::string path = ProgramDir() + "\\exports64.dll";
    HMODULE hLib = LoadLibraryA(path.c_str());
    CHECK_MSG(hLib != nullptr, "%s", path.c_str());
    if (hLib == nullptr)
        return;
    struct Case {
        const char* pszName;
        int nOrdinal;
        DWORD dwExpectedOrdinal; // 0: nothing
    };
    // The table has base 5 and five slots, ordinals 5 to 9. Names resolve without regard to case,
    // HiddenEntry is not found by name, ordinals 4 and 10 fall outside the table, and "Nope" with
    // ordinal 7 falls back to ordinal 7.
    const Case cases[] = {
        {"AlphaEntry", 0, 5},  {"alphaentry", 0, 5}, {"GAMMAENTRY", 0, 7}, {nullptr, 6, 6}, {nullptr, 9, 9},
        {"HiddenEntry", 0, 0}, {nullptr, 4, 0},      {nullptr, 10, 0},     {"Nope", 7, 7},
    };
    for (const Case& c : cases) {
        void* pFound = nullptr;
        const std::string line =
            CaptureStdout([&] { pFound = GetExportAddress(path.c_str(), c.pszName, c.nOrdinal); });
        // The expected address is what the loader gives for the expected ordinal, or null for a
        // miss.
        void* pExpected =
            c.dwExpectedOrdinal != 0 ? AsPointer(ByOrdinal(hLib, c.dwExpectedOrdinal)) : nullptr;
        CHECK_MSG(pFound == pExpected, "%s / %d", c.pszName ? c.pszName : "(null)", c.nOrdinal);
        // Hits and misses alike print the same directory line, since the library is found in every
        // case.
        CHECK_MSG(line == "Base:5\tNum:5\n", "got \"%s\"", line.c_str());
    }
    // Calling what was found runs the right function.
    void* pBeta = nullptr;
    CaptureStdout([&] { pBeta = GetExportAddress(path.c_str(), "betaentry", 0); });
    // The address is turned into a function pointer through an integer. Calling it returns 6,
    // which shows it is the executable entry behind "betaentry", not just a matching number.
    CHECK(pBeta != nullptr && reinterpret_cast<int (*)()>(reinterpret_cast<ULONG_PTR>(pBeta))() == 6);
    // Releases only the load this test made with LoadLibraryA.
    FreeLibrary(hLib);
}

// A 32-bit library cannot be loaded as code here; mapped as an image
// resource its sections still sit at their relative addresses, which is all
// the walk reads.
void TestExportWalkOnMapped32BitImage() {
    const std::string path = ProgramDir() + "\\exports32.dll";
    // The image-resource flag maps the sections at their relative addresses; no code runs and
    // nothing is relocated.
    HMODULE hMapped =
        LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    CHECK_MSG(hMapped != nullptr, "%s, error %lu", path.c_str(), GetLastError());
    if (hMapped == nullptr)
        return;
    const BYTE* pImage = ImageOf(hMapped);
    const ExportFacts facts = ReadExportFacts(pImage);
    CHECK(facts.bValid);
    // Confirms the file really is a 32-bit image, so this case reads the 32-bit header layout.
    CHECK(reinterpret_cast<const IMAGE_NT_HEADERS32*>(
              pImage + reinterpret_cast<const IMAGE_DOS_HEADER*>(pImage)->e_lfanew)
              ->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    // The same table as the 64-bit build: base 5, five slots and three named entries.
    CHECK(facts.dwBase == 5 && facts.dwNumFunctions == 5 && facts.dwNumNames == 3);

    // The expected result is an address inside the mapping, the image base plus the slot's
    // relative address. Ordinal 7 reads slot 2; ordinal 0 stands for no result.
    auto expect = [&](DWORD dwOrdinal) -> const void* {
        return dwOrdinal == 0 ? nullptr : pImage + facts.pFunctions[dwOrdinal - facts.dwBase];
    };
    struct Case {
        const char* pszName;
        int nOrdinal;
        DWORD dwExpectedOrdinal;
        bool bByOrdinal;
    };
    // bByOrdinal must be true only when the result came from the ordinal path: a null name with an
    // ordinal, or a missing name that falls back to ordinal 7. Name hits and all misses leave it
    // false.
    const Case cases[] = {
        {"AlphaEntry", 0, 5, false}, {"ALPHAENTRY", 0, 5, false}, {"betaEntry", 0, 6, false},
        {"gammaentry", 0, 7, false}, {nullptr, 9, 9, true},       {nullptr, 5, 5, true},
        {"Missing", 7, 7, true},     {"Missing", 0, 0, false},    {nullptr, 0, 0, false},
        {nullptr, 10, 0, false},
    };
    for (const Case& c : cases) {
        const void* pFound = nullptr;
        bool bByOrdinal = false;
        const std::string line =
            CaptureStdout([&] { pFound = WalkExportDirectory(pImage, c.pszName, c.nOrdinal, &bByOrdinal); });
        CHECK_MSG(pFound == expect(c.dwExpectedOrdinal), "%s / %d", c.pszName ? c.pszName : "(null)",
                  c.nOrdinal);
        CHECK_MSG(bByOrdinal == c.bByOrdinal, "%s / %d", c.pszName ? c.pszName : "(null)", c.nOrdinal);
        CHECK_MSG(line == "Base:5\tNum:5\n", "got \"%s\"", line.c_str());
    }
    // The mapped copy is not the loaded one: the 32-bit library cannot be
    // taken as code by this process, so GetExportAddress gives nothing.
    void* pLoaded = reinterpret_cast<void*>(1);
    // pLoaded starts non-null, so only a real null result passes.
    CaptureStdout([&] { pLoaded = GetExportAddress(path.c_str(), "AlphaEntry", 0); });
    CHECK(pLoaded == nullptr);
    // Releases the mapping; pImage and facts.pFunctions point into it and are not used after this.
    FreeLibrary(hMapped);
}

void TestTablePasses() {
    // The sockets live until the function returns, so their rows stay in the tables while the
    // worker runs later.
    LoopbackSockets sockets;
    CHECK(sockets.Open());

    // The first read of a pass has room for one row: with our three TCP
    // sockets it is too small, and the size protocol tells how much is needed.
    DWORD dwSize = sizeof(MIB_TCPTABLE_OWNER_PID);
    // This table type holds a count and room for a single row.
    MIB_TCPTABLE_OWNER_PID oneRow{};
    const DWORD dwRet =
        g_Connection.m_pfnGetExtendedTcpTable(&oneRow, &dwSize, TRUE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    CHECK_MSG(dwRet == ERROR_INSUFFICIENT_BUFFER, "got %lu", dwRet);
    // The needed size covers at least the count and our three rows. With 24-byte rows that is 4 +
    // 3 * 24 = 76 bytes.
    CHECK(dwSize >= sizeof(DWORD) + 3 * sizeof(MIB_TCPROW_OWNER_PID));

    // The worker is given this object's address. It stays alive until StopThread below, after
    // which no more calls are expected.
    Tarvex window;
    g_Connection.SetWnd(&window);
    // Discards any records that arrived before this case began.
    TakeDeliveries();
    // A table that grows between the two reads of a pass fails that pass (and
    // other programs on this machine open sockets all the time): a few passes
    // are allowed for ours to come through.
    auto passStart = std::chrono::steady_clock::now();
    std::vector<Delivery> tcp;
    int nTcpPasses = 0;
    // All three of our TCP rows must come from the same pass.
    auto ourTcpArrived = [&] {
        return HasTcp(tcp, MIB_TCP_STATE_LISTEN, sockets.wListenPort, 0) &&
               HasTcp(tcp, MIB_TCP_STATE_ESTAB, sockets.wClientPort, sockets.wListenPort) &&
               HasTcp(tcp, MIB_TCP_STATE_ESTAB, sockets.wListenPort, sockets.wClientPort);
    };
    // Up to five passes are run. Each pass's records replace the previous ones, so the checks
    // below look at one whole pass.
    while (nTcpPasses < 5 && !ourTcpArrived()) {
        ++nTcpPasses;
        g_Connection.RefreshTcpTable();
        tcp = TakeDeliveries();
    }
    std::printf("     TCP pass: %u records in %.2f s, %d pass(es)\n", static_cast<unsigned>(tcp.size()),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - passStart).count(),
                nTcpPasses);
    CHECK(!tcp.empty());
    CHECK_MSG(HasTcp(tcp, MIB_TCP_STATE_LISTEN, sockets.wListenPort, 0), "listener on %u",
              sockets.wListenPort);
    CHECK(HasTcp(tcp, MIB_TCP_STATE_ESTAB, sockets.wClientPort, sockets.wListenPort));
    CHECK(HasTcp(tcp, MIB_TCP_STATE_ESTAB, sockets.wListenPort, sockets.wClientPort));
    bool bOnlyTcp = true;
    // A pass must deliver only add-TCP records and must leave out rows in TIME_WAIT.
    for (const Delivery& d : tcp)
        bOnlyTcp = bOnlyTcp && d.nCode == MSG_ADD_TCP_CONN && d.info.byState != MIB_TCP_STATE_TIME_WAIT;
    CHECK(bOnlyTcp);
    // The texts the window will show for what arrived.
    CHECK(std::wstring(static_cast<LPCWSTR>(TcpStateToString(MIB_TCP_STATE_LISTEN))) == L"LISTEN");
    CHECK(std::wstring(static_cast<LPCWSTR>(TcpStateToString(MIB_TCP_STATE_ESTAB))) == L"ESTAB");
    // A state outside the known ones gives "<ERR>" rather than failing.
    CHECK(std::wstring(static_cast<LPCWSTR>(TcpStateToString(99))) == L"<ERR>");

    passStart = std::chrono::steady_clock::now();
    std::vector<Delivery> udp;
    int nUdpPasses = 0;
    while (nUdpPasses < 5 && !HasUdp(udp, sockets.wUdpPort)) {
        ++nUdpPasses;
        g_Connection.RefreshUdpTable();
        udp = TakeDeliveries();
    }
    std::printf("     UDP pass: %u records in %.2f s, %d pass(es)\n", static_cast<unsigned>(udp.size()),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - passStart).count(),
                nUdpPasses);
    CHECK_MSG(HasUdp(udp, sockets.wUdpPort), "UDP on %u", sockets.wUdpPort);
    // Starts false for an empty pass, so a pass that delivered nothing fails.
    bool bOnlyUdp = !udp.empty();
    for (const Delivery& d : udp)
        bOnlyUdp = bOnlyUdp && d.nCode == MSG_ADD_UDP_CONN;
    CHECK(bOnlyUdp);

    // The worker does the same on its own thread and stops when told.
    g_Connection.StartThread();
    const auto start = std::chrono::steady_clock::now();
    bool bBoth = false;
    // The worker gets at most 3600 polls of 50 ms each, 180 s in all, to deliver both our listener
    // and our UDP socket.
    for (int i = 0; i < 3600 && !bBoth; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The worker may be appending at this moment, so the list is read under its lock.
        std::lock_guard<std::mutex> lock(g_deliveriesMutex);
        bBoth = HasTcp(g_deliveries, MIB_TCP_STATE_LISTEN, sockets.wListenPort, 0) &&
                HasUdp(g_deliveries, sockets.wUdpPort);
    }
    CHECK_MSG(bBoth, "the worker delivered both tables");
    g_Connection.StopThread();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Stopping must mean no further deliveries: the count must not change during the next 200 ms.
    const size_t nAfterStop = CountDeliveries();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CHECK(CountDeliveries() == nAfterStop);
    std::printf("     worker: first cycle and stop in %.2f s\n", seconds);
    // Empties the list so the window's records do not carry over to later cases.
    TakeDeliveries();
}

void TestProcessLookups() {
    const DWORD dwSelf = GetCurrentProcessId();
    // Mode 0 must give the executable's file name, and mode 1 its full path.
    const char* pszName = GetProcessPathByPid(dwSelf, 0);
    CHECK(pszName != nullptr);
    CHECK_MSG(pszName != nullptr && SameTextNoCase(pszName, "tarvex_wintest.exe"), "%s",
              pszName ? pszName : "");
    // The text is copied now, because the next lookup reuses the same buffer.
    const std::string name = pszName ? pszName : "";
    const char* pszPath = GetProcessPathByPid(dwSelf, 1);
    CHECK_MSG(pszPath != nullptr && SameTextNoCase(pszPath, ProgramPath()), "%s", pszPath ? pszPath : "");
    // One buffer for every call: the earlier result now shows the path.
    CHECK(pszName == pszPath);

    // PID 0 gives an empty text, not a null pointer.
    const char* pszZero = GetProcessPathByPid(0, 1);
    CHECK(pszZero != nullptr && *pszZero == '\0');

    // A process that has ended: both modes give the empty text.
    DWORD dwGone = 0;
    {
        Child child;
        CHECK(child.Start(ProgramPath(), "--exit-at-once"));
        CHECK(child.WaitExit(30000) == 0);
        // The PID is kept after the Child scope has ended the child and closed its handles.
        dwGone = child.pi.dwProcessId;
    }
    for (int nMode : {0, 1}) {
        const char* pszGone = GetProcessPathByPid(dwGone, nMode);
        CHECK_MSG(pszGone != nullptr && *pszGone == '\0', "mode %d: \"%s\"", nMode,
                  pszGone ? pszGone : "(null)");
    }
}

// GetIconInfo hands back copies of the icon's color and mask bitmaps, which this function deletes
// before returning. A monochrome icon has no color bitmap, and then the function returns false.
bool CenterPixel(HICON hIcon, BYTE* pbyBlue, BYTE* pbyGreen, BYTE* pbyRed) {
    ICONINFO ii{};
    if (!GetIconInfo(hIcon, &ii))
        return false;
    bool bOk = false;
    BITMAP bm{};
    if (ii.hbmColor != nullptr && GetObject(ii.hbmColor, sizeof(bm), &bm) != 0 && bm.bmWidth > 0 &&
        bm.bmHeight > 0) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
        bi.bmiHeader.biWidth = bm.bmWidth;
        // A negative height asks for top-down rows, so row 0 is the top of the icon.
        bi.bmiHeader.biHeight = -bm.bmHeight;
        bi.bmiHeader.biPlanes = 1;
        // Each 32-bit BI_RGB pixel is stored as blue, green, red, then one unused byte.
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        std::vector<BYTE> pixels(static_cast<size_t>(bm.bmWidth) * bm.bmHeight * 4);
        HDC hdc = CreateCompatibleDC(nullptr);
        // Success requires every row to have been copied.
        if (GetDIBits(hdc, ii.hbmColor, 0, bm.bmHeight, pixels.data(), &bi, DIB_RGB_COLORS) == bm.bmHeight) {
            // The byte offset of the centre pixel. For a 32 x 32 icon it is (16 * 32 + 16) * 4 =
            // 2112.
            const size_t at = (static_cast<size_t>(bm.bmHeight / 2) * bm.bmWidth + bm.bmWidth / 2) * 4;
            *pbyBlue = pixels[at];
            *pbyGreen = pixels[at + 1];
            *pbyRed = pixels[at + 2];
            bOk = true;
        }
        DeleteDC(hdc);
    }
    if (ii.hbmColor != nullptr)
        DeleteObject(ii.hbmColor);
    if (ii.hbmMask != nullptr)
        DeleteObject(ii.hbmMask);
    return bOk;
}

void TestIcons() {
    const std::string holder = ProgramDir() + "\\iconholder.exe";
    // Index -1 asks for the number of icons; the count comes back in the handle.
    const HICON hCount = ExtractIconA(GetModuleHandleA(nullptr), holder.c_str(), static_cast<UINT>(-1));
    // iconholder.exe must hold exactly two icons.
    CHECK_MSG(reinterpret_cast<ULONG_PTR>(hCount) == 2, "got %lu",
              static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(hCount)));

    struct Case {
        int nIndex;
        BYTE byBlue, byRed;
    };
    // At its centre, icon 0 must be pure red and icon 1 pure blue.
    for (const Case& c : {Case{0, 0, 255}, Case{1, 255, 0}}) {
        HICON hIcon = GetExeIcon(holder.c_str(), c.nIndex);
        CHECK_MSG(hIcon != nullptr, "icon %d", c.nIndex);
        if (hIcon == nullptr)
            continue;
        BYTE b = 0, g = 0, r = 0;
        CHECK(CenterPixel(hIcon, &b, &g, &r));
        CHECK_MSG(b == c.byBlue && g == 0 && r == c.byRed, "icon %d is %02x%02x%02x", c.nIndex, r, g, b);
        DestroyIcon(hIcon);
    }
    // Index 2 is past the last of the two icons.
    CHECK(GetExeIcon(holder.c_str(), 2) == nullptr);
    CHECK(GetExeIcon(ProgramPath().c_str(), 0) == nullptr); // no icon resources
    CHECK(GetExeIcon("", 0) == nullptr);
    CHECK(GetExeIcon(nullptr, 0) == nullptr);
    CHECK(GetExeIcon((ProgramDir() + "\\no_such_file.exe").c_str(), 0) == nullptr);

    // Reading a library's icons runs none of its code. The control below
    // shows that loading it as code would have.
    const std::string lib = ProgramDir() + "\\iconlib.dll";
    char szMark[64];
    // An event of this name opens only after the library's own code has run in this process, as
    // the control below shows.
    std::snprintf(szMark, sizeof(szMark), "Local\\tarvex_iconlib_ran_%lu", GetCurrentProcessId());
    HICON hLibIcon = GetExeIcon(lib.c_str(), 0);
    CHECK(hLibIcon != nullptr);
    HANDLE hMark = OpenEventA(SYNCHRONIZE, FALSE, szMark);
    CHECK_MSG(hMark == nullptr, "the library's start-up code ran");
    if (hMark != nullptr)
        CloseHandle(hMark);
    if (hLibIcon != nullptr)
        DestroyIcon(hLibIcon);
    // The control: loading the library as code must make the event exist.
    HMODULE hCode = LoadLibraryA(lib.c_str());
    hMark = OpenEventA(SYNCHRONIZE, FALSE, szMark);
    CHECK_MSG(hCode != nullptr && hMark != nullptr, "control: loading as code runs it");
    if (hMark != nullptr)
        CloseHandle(hMark);
    if (hCode != nullptr)
        FreeLibrary(hCode);

    // The cache, through the PID of a running iconholder: one extraction,
    // the same handle for every later record of that path.
    char szEvent[64];
    // The running holder is given this name and must end with code 0 once the event is set below.
    std::snprintf(szEvent, sizeof(szEvent), "tarvex_iconholder_go_%lu", GetCurrentProcessId());
    HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, szEvent);
    Child holderProcess;
    CHECK(holderProcess.Start(holder, szEvent));
    const DWORD dwHolder = holderProcess.pi.dwProcessId;
    // Waits up to 2 s for the holder to finish starting before its name and path are looked up.
    WaitForInputIdle(holderProcess.pi.hProcess, 2000);
    const char* pszHolderName = GetProcessPathByPid(dwHolder, 0);
    CHECK_MSG(pszHolderName != nullptr && SameTextNoCase(pszHolderName, "iconholder.exe"), "%s",
              pszHolderName ? pszHolderName : "(null)");
    const char* pszHolderPath = GetProcessPathByPid(dwHolder, 1);
    CHECK_MSG(pszHolderPath != nullptr && SameTextNoCase(pszHolderPath, holder), "%s",
              pszHolderPath ? pszHolderPath : "(null)");
    // Both calls for the same PID must return the very same handle, which shows the icon is
    // extracted once and then reused.
    HICON hFirst = g_Connection.GetIconOfPid(dwHolder);
    HICON hAgain = g_Connection.GetIconOfPid(dwHolder);
    CHECK(hFirst != nullptr);
    CHECK(hFirst == hAgain);
    // This program has no icon resources, and PID 0 has no path, so both give null.
    CHECK(g_Connection.GetIconOfPid(GetCurrentProcessId()) == nullptr);
    CHECK(g_Connection.GetIconOfPid(0) == nullptr);
    SetEvent(hGo);
    CHECK(holderProcess.WaitExit(30000) == 0);
    CloseHandle(hGo);
}

void TestMutexAcrossProcesses() {
    char szReady[64];
    char szRelease[64];
    // The PID in the event names keeps two runs of this test from sharing events.
    std::snprintf(szReady, sizeof(szReady), "tarvex_mutex_ready_%lu", GetCurrentProcessId());
    std::snprintf(szRelease, sizeof(szRelease), "tarvex_mutex_release_%lu", GetCurrentProcessId());
    // Both events exist before the holder starts, since HoldMutex opens them and returns 5 if
    // either is missing.
    HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, szReady);
    HANDLE hRelease = CreateEventA(nullptr, TRUE, FALSE, szRelease);
    {
        Child holder;
        CHECK(holder.Start(ProgramPath(), std::string("--hold-mutex ") + szReady + " " + szRelease));
        // Once ready is set, the holder owns the name.
        CHECK_MSG(WaitForSingleObject(hReady, 30000) == WAIT_OBJECT_0, "the holder took the mutex");

        // Clearing the last error first means the code read below comes from CreateMutexW alone.
        SetLastError(0);
        HANDLE hSecond = CreateMutexW(nullptr, FALSE, L"Global\\kelvor");
        const DWORD dwError = GetLastError();
        CHECK(hSecond != nullptr);
        // CreateMutexW still returns a handle when the name exists; only the last error tells the
        // cases apart, and 183 is ERROR_ALREADY_EXISTS.
        CHECK_MSG(dwError == ERROR_ALREADY_EXISTS && dwError == 183, "got %lu", dwError);
        if (hSecond != nullptr)
            CloseHandle(hSecond);

        // Lets the holder close its mutex and end with 0.
        SetEvent(hRelease);
        CHECK(holder.WaitExit(30000) == 0);
    }
    // With the holder gone the name is free again.
    SetLastError(0);
    // With both earlier handles closed, the object is gone, so this call creates a new one and
    // leaves the last error at 0.
    HANDLE hAfter = CreateMutexW(nullptr, FALSE, L"Global\\kelvor");
    CHECK(hAfter != nullptr);
    CHECK_MSG(GetLastError() == 0, "got %lu", GetLastError());
    if (hAfter != nullptr)
        CloseHandle(hAfter);
    CloseHandle(hReady);
    CloseHandle(hRelease);
}

// Runs in the second copy. It returns 4 if the mutex could not be created or already existed, 5 if
// either event cannot be opened, 6 if release is not set within 30 s, and 0 otherwise.
int HoldMutex(const char* pszReady, const char* pszRelease) {
    HANDLE hMutex = CreateMutexW(nullptr, FALSE, L"Global\\kelvor");
    if (hMutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS)
        return 4;
    // Setting an event needs EVENT_MODIFY_STATE, and waiting on one needs SYNCHRONIZE.
    HANDLE hReady = OpenEventA(EVENT_MODIFY_STATE, FALSE, pszReady);
    HANDLE hRelease = OpenEventA(SYNCHRONIZE, FALSE, pszRelease);
    if (hReady == nullptr || hRelease == nullptr)
        return 5;
    SetEvent(hReady);
    const DWORD dwWait = WaitForSingleObject(hRelease, 30000);
    // Closing the only handle frees the name for the parent's final check.
    CloseHandle(hMutex);
    return dwWait == WAIT_OBJECT_0 ? 0 : 6;
}

} // namespace

// Called by the worker thread, and by the test thread during its own Refresh calls. pConnInfo must
// point at a ConnInfo, which is copied under the lock. The second argument is ignored, and the
// return value is always 0.
int Tarvex::NotifyConn(unsigned int nCode, unsigned int, void* pConnInfo) {
    std::lock_guard<std::mutex> lock(g_deliveriesMutex);
    g_deliveries.push_back({nCode, *static_cast<const ConnInfo*>(pConnInfo)});
    return 0;
}

int main(int argc, char** argv) {
    // The child modes are handled before WSAStartup and before any case, so those copies do
    // nothing else.
    if (argc >= 2 && std::strcmp(argv[1], "--exit-at-once") == 0)
        return 0;
    if (argc >= 4 && std::strcmp(argv[1], "--hold-mutex") == 0)
        return HoldMutex(argv[2], argv[3]);

    // Unbuffered output sends each printf straight to descriptor 1, keeping progress lines in
    // order with the redirections made by CaptureStdout.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    WSADATA wsa{};
    // Sockets need Winsock 2.2 to be started first. A failure still prints a summary line in the
    // usual form.
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        std::printf("WSAStartup failed\n0 passed, 1 failed\n");
        return 1;
    }

    // The cases run in order. TestTablePasses hands the window to g_Connection and stops its
    // worker before the icon cache is used in TestIcons.
    RunCase("binding and its export-directory line", TestBinding);
    RunCase("GetExportAddress on Iphlpapi.dll", TestExportAddressOnIphlpapi);
    RunCase("GetExportAddress on a known 64-bit table", TestExportAddressOnKnownTable64);
    RunCase("export walk on a mapped 32-bit image", TestExportWalkOnMapped32BitImage);
    RunCase("TCP and UDP passes on loopback sockets", TestTablePasses);
    RunCase("process snapshot and path lookups", TestProcessLookups);
    RunCase("icons: count, first icon, data-only loading, cache", TestIcons);
    RunCase("named mutex across two processes", TestMutexAcrossProcesses);

    std::printf("%d passed, %d failed\n", g_nPassed, g_nFailed);
    // The exit code is 0 only when no check failed.
    return g_nFailed == 0 ? 0 : 1;
}
