#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace tandrel {

// Owns one reference to a library handle. Traits supply retain(h), release(h) and null().
// Constructed from a handle the caller owns (adopt) or one it does not (retain).
template <class Traits>
class ManagedHandle {
public:
    using Handle = typename Traits::Handle;

    ManagedHandle() = default;
    static ManagedHandle adopt(Handle h) { return ManagedHandle(h); }
    static ManagedHandle retain(Handle h) {
        if (h != Traits::null()) Traits::retain(h);
        return ManagedHandle(h);
    }
    ~ManagedHandle() { reset(); }
    ManagedHandle(const ManagedHandle&) = delete;
    ManagedHandle& operator=(const ManagedHandle&) = delete;
    ManagedHandle(ManagedHandle&& o) noexcept : h_(std::exchange(o.h_, Traits::null())) {}
    ManagedHandle& operator=(ManagedHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, Traits::null());
        }
        return *this;
    }

    Handle get() const { return h_; }
    explicit operator bool() const { return h_ != Traits::null(); }
    Handle release() { return std::exchange(h_, Traits::null()); }
    void reset() {
        if (h_ != Traits::null()) Traits::release(std::exchange(h_, Traits::null()));
    }

private:
    explicit ManagedHandle(Handle h) : h_(h) {}
    Handle h_ = Traits::null();
};

struct FdTraits {
    using Handle = int;
    static int null() { return -1; }
    static void retain(int) = delete;  // descriptors are owned, never shared
    static void release(int fd) { ::close(fd); }
};

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// For a child between fork and exec (async-signal-safe only): closes every descriptor from
// `first` on, so that the program it runs holds nothing it was not handed.
inline void closeDescriptorsFrom(int first) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
    // Older kernels: one by one, up to the most any process may have open.
    rlimit limit{};
    rlim_t end = rlim_t(1) << 20;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) end = std::min(end, std::max(limit.rlim_cur, limit.rlim_max));
    for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace tandrel
