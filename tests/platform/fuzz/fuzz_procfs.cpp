// The /proc/<pid>/stat reader and the name rules (cmdline's first argument
// against the kernel's command name) on arbitrary bytes. The input is the
// stat text; split at its first newline it is also a cmdline and a comm.
#include "procfs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    platform::procfs::StatFacts facts;
    if (platform::procfs::ParseStat(text, size, facts)) {
        // The command name lies between the brackets of the input.
        if (facts.comm.size() > 64 || facts.comm.size() + 2 > size ||
            std::string(text, size).find("(" + facts.comm + ")") == std::string::npos) {
            std::abort();
        }
    }
    const std::string all(text, size);
    const std::size_t nl = all.find('\n');
    const std::string cmdline = all.substr(0, nl);
    const std::string comm = nl == std::string::npos ? std::string() : all.substr(nl + 1);
    const std::string argv0 = platform::procfs::Argv0FromCmdline(cmdline);
    if (argv0.find('\0') != std::string::npos || cmdline.compare(0, argv0.size(), argv0) != 0) {
        std::abort();
    }
    const std::string name = platform::procfs::NameFromArgv0AndComm(argv0, comm);
    // The command name itself, or a file name taken from argv[0].
    if (name != comm &&
        (name.empty() || name.find('/') != std::string::npos || argv0.find(name) == std::string::npos)) {
        std::abort();
    }
    return 0;
}
