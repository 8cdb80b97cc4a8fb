// The task-file iterator, set up with raw bpf(2) calls: the offsets the
// program reads at come from the kernel's own BTF, so it needs no compiler
// and no library, and the verifier checks every load against the same BTF.
#include "bpf_owners.h"

#include "btf.h"
#include "readall.h"
#include "uniquefd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/capability.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sockets {

namespace {

constexpr char kVmlinuxBtf[] = "/sys/kernel/btf/vmlinux";
// The kernel's BTF is a few MiB; anything far beyond that is not it.
constexpr std::size_t kMaxBtfSize = std::size_t{64} << 20;
// The initial PID namespace's fixed inode (PROC_PID_INIT_INO).
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFC;
constexpr std::uint64_t kSockfsMagic = 0x534F434B;
// What one read may bring: far more sockets than a machine holds. Past it
// the read is abandoned and the walk answers.
constexpr std::size_t kMaxRecords = std::size_t{4} << 20;

// The record the program writes for each socket descriptor.
struct Record {
    std::uint32_t tgid;
    std::uint32_t fd;
    std::uint64_t ino;
};
static_assert(sizeof(Record) == 16, "the program writes 16 bytes");

// struct bpf_iter__task_file, the program's context: fixed by the kernel's
// iterator interface.
constexpr short kCtxMeta = 0, kCtxTask = 8, kCtxFd = 16, kCtxFile = 24;

long Bpf(int cmd, bpf_attr& attr) {
    return ::syscall(__NR_bpf, cmd, &attr, sizeof attr);
}

// ---- Instructions.

bpf_insn Insn(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
    bpf_insn insn{};
    insn.code = code;
    insn.dst_reg = dst & 0xf;
    insn.src_reg = src & 0xf;
    insn.off = off;
    insn.imm = imm;
    return insn;
}

bool LoadSize(std::uint32_t bytes, std::uint8_t& size) {
    switch (bytes) {
    case 1:
        size = BPF_B;
        return true;
    case 2:
        size = BPF_H;
        return true;
    case 4:
        size = BPF_W;
        return true;
    case 8:
        size = BPF_DW;
        return true;
    default:
        return false;
    }
}

// A field's place in the kernel's structures, with a load that fits it.
struct Load {
    std::int16_t offset;
    std::uint8_t size;
};

bool FindLoad(const BtfTypes& btf, const char* structName, const char* member, Load& load,
              std::uint32_t wantSize = 0) {
    BtfTypes::Field field;
    if (!btf.Member(structName, member, field) || field.offset > 0x7fff ||
        (wantSize != 0 && field.size != wantSize)) {
        return false;
    }
    load.offset = static_cast<std::int16_t>(field.offset);
    return LoadSize(field.size, load.size);
}

struct Layout {
    std::uint32_t attachId = 0;
    Load fileInode, inodeMode, inodeIno, inodeSb, sbMagic, taskTgid, taskPid;
};

// The kernel's layout of what the program reads, or why it is not known.
bool ReadLayout(Layout& layout, std::string& why) {
    UniqueFd fd(::open(kVmlinuxBtf, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        why = std::string("no kernel BTF: ") + std::strerror(errno);
        return false;
    }
    // The size the file reports is a first guess; the read goes to the end.
    std::vector<unsigned char> blob;
    if (!ReadToEnd(fd.get(), blob, static_cast<std::size_t>(st.st_size) + 1, kMaxBtfSize)) {
        why = "kernel BTF unreadable or too large";
        return false;
    }
    BtfTypes btf;
    if (!btf.Load(std::move(blob))) {
        why = "kernel BTF not readable";
        return false;
    }
    if (!btf.FuncId("bpf_iter_task_file", layout.attachId)) {
        why = "no bpf_iter_task_file in kernel BTF";
        return false;
    }
    if (!FindLoad(btf, "file", "f_inode", layout.fileInode, 8) ||
        !FindLoad(btf, "inode", "i_mode", layout.inodeMode) ||
        !FindLoad(btf, "inode", "i_ino", layout.inodeIno) ||
        !FindLoad(btf, "inode", "i_sb", layout.inodeSb, 8) ||
        !FindLoad(btf, "super_block", "s_magic", layout.sbMagic) ||
        !FindLoad(btf, "task_struct", "tgid", layout.taskTgid, 4) ||
        !FindLoad(btf, "task_struct", "pid", layout.taskPid, 4)) {
        why = "a field the program reads is not in kernel BTF";
        return false;
    }
    return true;
}

// For every open file: skip it unless it is a socket (a sockfs inode whose
// mode says socket: an O_PATH descriptor of a socket file on disk has the
// mode but another file system, and /proc shows it as a path) held in the
// descriptor table of a thread-group leader (the table /proc/<pid>/fd shows;
// a thread that unshared its table is not seen there), then write {tgid, fd,
// inode}. Loads through the task and file follow BTF pointers, which the
// verifier allows and makes fault-safe.
std::vector<bpf_insn> Program(const Layout& l) {
    constexpr std::uint8_t r0 = 0, r1 = 1, r2 = 2, r3 = 3, r6 = 6, r7 = 7, r8 = 8, r9 = 9, fp = 10;
    std::vector<bpf_insn> p;
    std::vector<std::size_t> toOut; // jumps to the end, patched below
    auto load = [&](std::uint8_t dst, std::uint8_t src, Load what) {
        p.push_back(Insn(BPF_LDX | BPF_MEM | what.size, dst, src, what.offset, 0));
    };
    auto skipIf = [&](std::uint8_t op, std::uint8_t reg, std::int32_t imm) {
        toOut.push_back(p.size());
        p.push_back(Insn(BPF_JMP | op | BPF_K, reg, 0, 0, imm));
    };
    p.push_back(Insn(BPF_ALU64 | BPF_MOV | BPF_X, r6, r1, 0, 0));
    load(r7, r6, {kCtxTask, BPF_DW});
    skipIf(BPF_JEQ, r7, 0);
    load(r8, r6, {kCtxFile, BPF_DW});
    skipIf(BPF_JEQ, r8, 0);
    load(r2, r7, l.taskTgid);
    load(r3, r7, l.taskPid);
    toOut.push_back(p.size());
    p.push_back(Insn(BPF_JMP | BPF_JNE | BPF_X, r2, r3, 0, 0));
    p.push_back(Insn(BPF_STX | BPF_MEM | BPF_W, fp, r2, -16, 0));
    load(r9, r8, l.fileInode);
    skipIf(BPF_JEQ, r9, 0);
    load(r2, r9, l.inodeMode);
    p.push_back(Insn(BPF_ALU64 | BPF_AND | BPF_K, r2, 0, 0, S_IFMT));
    skipIf(BPF_JNE, r2, S_IFSOCK);
    load(r2, r9, l.inodeSb);
    skipIf(BPF_JEQ, r2, 0);
    load(r2, r2, l.sbMagic);
    skipIf(BPF_JNE, r2, static_cast<std::int32_t>(kSockfsMagic));
    load(r2, r6, {kCtxFd, BPF_DW});
    p.push_back(Insn(BPF_STX | BPF_MEM | BPF_W, fp, r2, -12, 0));
    load(r2, r9, l.inodeIno);
    p.push_back(Insn(BPF_STX | BPF_MEM | BPF_DW, fp, r2, -8, 0));
    // bpf_seq_write(ctx->meta->seq, fp - 16, 16)
    load(r1, r6, {kCtxMeta, BPF_DW});
    load(r1, r1, {0, BPF_DW});
    p.push_back(Insn(BPF_ALU64 | BPF_MOV | BPF_X, r2, fp, 0, 0));
    p.push_back(Insn(BPF_ALU64 | BPF_ADD | BPF_K, r2, 0, 0, -16));
    p.push_back(Insn(BPF_ALU64 | BPF_MOV | BPF_K, r3, 0, 0, sizeof(Record)));
    p.push_back(Insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_seq_write));
    const std::size_t out = p.size();
    p.push_back(Insn(BPF_ALU64 | BPF_MOV | BPF_K, r0, 0, 0, 0));
    p.push_back(Insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    for (const std::size_t at : toOut) {
        p[at].off = static_cast<std::int16_t>(out - at - 1);
    }
    return p;
}

std::string Failure(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

// Loads the program; on failure, loads it again with the verifier's log
// kept, for the reason.
int LoadProgram(const std::vector<bpf_insn>& insns, std::uint32_t attachId, std::string& why) {
    static const char kLicense[] = "Dual MIT/GPL";
    std::vector<char> log;
    for (int attempt = 0; attempt < 2; ++attempt) {
        bpf_attr attr;
        std::memset(&attr, 0, sizeof attr);
        attr.prog_type = BPF_PROG_TYPE_TRACING;
        attr.expected_attach_type = BPF_TRACE_ITER;
        attr.attach_btf_id = attachId;
        attr.insns = reinterpret_cast<std::uintptr_t>(insns.data());
        attr.insn_cnt = static_cast<std::uint32_t>(insns.size());
        attr.license = reinterpret_cast<std::uintptr_t>(kLicense);
        std::strncpy(attr.prog_name, "socket_owners", sizeof attr.prog_name - 1);
        if (attempt == 1) {
            log.assign(64 * 1024, '\0');
            attr.log_level = 1;
            attr.log_buf = reinterpret_cast<std::uintptr_t>(log.data());
            attr.log_size = static_cast<std::uint32_t>(log.size());
        }
        const long fd = Bpf(BPF_PROG_LOAD, attr);
        if (fd >= 0) {
            return static_cast<int>(fd);
        }
        if (attempt == 0) {
            why = Failure("BPF_PROG_LOAD");
        }
    }
    log.back() = '\0';
    if (log[0] != '\0') {
        why += "\n";
        why += log.data();
    }
    return -1;
}

struct Iterator {
    std::mutex mutex;
    bool tried = false;
    UniqueFd program;
    UniqueFd link;
    std::string refusal;
};

Iterator& TheIterator() {
    static Iterator iterator;
    return iterator;
}

std::atomic<bool> g_forceWalk{false};
std::atomic<bool> g_lastFromIterator{false};

// Whether this process may read other users' descriptor folders. Root
// without it (in some containers) sees only its own processes' in /proc.
bool MayReadEveryProcess() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return ::syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_SYS_PTRACE)) != 0;
}

// Where the iterator means what the walk means: as root that may read every
// process, every process's descriptors; in the initial PID namespace, with
// /proc mounted for it, the kernel's process IDs.
bool Eligible(std::string& why) {
    if (::geteuid() != 0 || !MayReadEveryProcess()) {
        why = "not root, or root without CAP_SYS_PTRACE";
        return false;
    }
    struct stat ns {};
    if (::stat("/proc/self/ns/pid", &ns) != 0 || ns.st_ino != kInitialPidNamespace) {
        why = "not in the initial PID namespace";
        return false;
    }
    char self[32];
    const ssize_t len = ::readlink("/proc/self", self, sizeof self - 1);
    if (len <= 0 || std::to_string(::getpid()) != std::string(self, static_cast<std::size_t>(len))) {
        why = "/proc belongs to another PID namespace";
        return false;
    }
    return true;
}

void SetUp(Iterator& it) {
    it.tried = true;
    Layout layout;
    if (!Eligible(it.refusal) || !ReadLayout(layout, it.refusal)) {
        return;
    }
    it.program.reset(LoadProgram(Program(layout), layout.attachId, it.refusal));
    if (it.program.get() < 0) {
        return;
    }
    bpf_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.link_create.prog_fd = static_cast<std::uint32_t>(it.program.get());
    attr.link_create.attach_type = BPF_TRACE_ITER;
    it.link.reset(static_cast<int>(Bpf(BPF_LINK_CREATE, attr)));
    if (it.link.get() < 0) {
        it.refusal = Failure("BPF_LINK_CREATE");
        it.program.reset();
    }
}

bool ReadOnce(int linkFd, std::vector<SocketHolder>& out) {
    bpf_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.iter_create.link_fd = static_cast<std::uint32_t>(linkFd);
    UniqueFd iter(static_cast<int>(Bpf(BPF_ITER_CREATE, attr)));
    if (iter.get() < 0) {
        return false;
    }
    // The kernel may cut a record between two reads: the stream is taken
    // whole, then split.
    std::vector<unsigned char> bytes;
    if (!ReadToEnd(iter.get(), bytes, 64 * 1024, kMaxRecords * sizeof(Record))) {
        return false;
    }
    const std::size_t used = bytes.size();
    if (used % sizeof(Record) != 0) {
        return false;
    }
    const std::size_t start = out.size();
    out.resize(start + used / sizeof(Record));
    for (std::size_t i = 0; i < used / sizeof(Record); ++i) {
        Record r;
        std::memcpy(&r, bytes.data() + i * sizeof(Record), sizeof r);
        out[start + i] = SocketHolder{r.tgid, r.fd, r.ino};
    }
    return true;
}

} // namespace

bool ListSocketHoldersInKernel(std::vector<SocketHolder>& out) {
    bool ok = false;
    if (!g_forceWalk.load(std::memory_order_relaxed)) {
        Iterator& it = TheIterator();
        std::lock_guard<std::mutex> lock(it.mutex);
        if (!it.tried) {
            SetUp(it);
        }
        // The link stays usable after this process gives up root (or in a
        // child that does): from then on the walk shows what it may see.
        ok = it.link.get() >= 0 && ::geteuid() == 0 && ReadOnce(it.link.get(), out);
    }
    g_lastFromIterator.store(ok, std::memory_order_relaxed);
    return ok;
}

void ForceOwnerWalkForTesting(bool force) {
    g_forceWalk.store(force, std::memory_order_relaxed);
}

bool LastOwnersFromKernelIteratorForTesting() {
    return g_lastFromIterator.load(std::memory_order_relaxed);
}

std::string KernelIteratorRefusalForTesting() {
    Iterator& it = TheIterator();
    std::lock_guard<std::mutex> lock(it.mutex);
    return it.refusal;
}

} // namespace sockets
