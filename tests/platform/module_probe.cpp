// Loads "Iphlpapi.dll" the way the monitor does and says what it got:
// "loaded <value of TarvexProbe()>" or "null <last error>".
#include "platform.h"

#include <cstdio>

int main(int argc, char** argv) {
    const wchar_t* name = argc > 1 && argv[1][0] == 'u' ? L"IPHLPAPI.DLL" : L"Iphlpapi.dll";
    HMODULE module = LoadLibraryW(name);
    if (module == nullptr) {
        std::printf("null %u\n", static_cast<unsigned>(GetLastError()));
        return 0;
    }
    FARPROC probe = GetProcAddress(module, "TarvexProbe");
    std::printf("loaded %d\n",
                probe != nullptr ? reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(probe))() : -1);
    FreeLibrary(module);
    return 0;
}
