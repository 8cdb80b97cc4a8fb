// The file a process runs, carried from the path query to the data-only load
// of that path.
//
// GetModuleFileNameExA hands out only text, and the icon lookup later gets
// only that text. Opening the text again by name would read whatever sits at
// that path by then (a planted link, a FIFO, another program, the host's file
// for a process in another mount namespace). So each path query records, in a
// slot of the calling thread, which process the text came from and which file
// (device, inode, size, change time) that process's /proc/<pid>/exe was at the
// query. A data-only load of exactly that text on the same thread reads
// through /proc/<pid>/exe and only while it is still that file; when the
// process cannot be tied to its file, the load fails. Every later path query
// on the thread replaces the record, a failed one clears it.
#pragma once

#include "files.h"

#include <cstdint>
#include <string>

namespace platform::processfile {

struct Record {
    std::string text;       // what the query handed out (code page, maybe cut)
    std::string kernelName; // the file name as the kernel gave it, " (deleted)" cut
    std::uint32_t pid = 0;
    bool tied = false; // identity is the file the process ran at the query
    files::FileIdentity identity;
};

void Remember(Record record);
void Forget();

// The record of the last path query on this thread, when it handed out text.
bool Lookup(const char* text, Record& out);

} // namespace platform::processfile
