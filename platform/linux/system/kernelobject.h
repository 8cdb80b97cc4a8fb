// The objects behind the HANDLEs of the Linux layer. CloseHandle deletes
// whatever a handle points to, so every kind derives from this.
#pragma once

namespace platform {

struct KernelObject {
    KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    virtual ~KernelObject() = default;
};

} // namespace platform
