#include "processfile.h"
#include "extensions.h"
#include "filenames.h"
#include "win32.h"

#include <cstring>
#include <utility>

namespace platform::processfile {

namespace {
// Per thread: the worker's queries never meet the window's. Destroyed with
// its thread, never while a lookup on that thread runs.
thread_local Record t_last;
thread_local bool t_have = false;
} // namespace

void Remember(Record record) {
    t_last = std::move(record);
    t_have = true;
}

void Forget() {
    t_have = false;
    t_last = Record();
}

bool Lookup(const char* text, Record& out) {
    if (!t_have || text == nullptr || t_last.text != text) {
        return false;
    }
    out = t_last;
    return true;
}

} // namespace platform::processfile

namespace platform {
std::wstring ExecutablePathKey(const char* path) {
    processfile::Record record;
    if (processfile::Lookup(path, record)) {
        return FileNameToKey(record.kernelName);
    }
    return AnsiToWide(path);
}
} // namespace platform
