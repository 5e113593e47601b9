/*
 * Reads files up to a size limit and replaces them through a synced temporary file and a rename.
 * Failures come back as POSIX errors, and UniqueFd closes the descriptors opened here.
 */
#include "platform/FileData.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Handle.hpp"

namespace tandrel {

Result<Bytes> readAllBounded(int fd, std::size_t limit) {
    Bytes data;
    std::uint8_t buffer[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return posixError(errno);
        if (n == 0) return data;
        // Checked before the append, so data never grows past limit: with a limit of 10, ten bytes
        // pass and an eleventh gives EFBIG.
        if (data.size() + static_cast<std::size_t>(n) > limit) return posixError(EFBIG);
        data.insert(data.end(), buffer, buffer + n);
    }
}

Result<Bytes> readFileBounded(const std::filesystem::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return posixError(errno);
    return readAllBounded(fd.get(), limit);
}

Result<void> syncDirectory(const std::filesystem::path& directory) {
    UniqueFd fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return posixError(errno);
    return {};
}

Result<void> writeFileAtomically(const std::filesystem::path& path, ByteView data, mode_t mode,
                                 const std::filesystem::path& tempDirectory) {
    const auto folder = tempDirectory.empty() ? path.parent_path() : tempDirectory;
    // mkstemp overwrites the six X in place, so temp then holds the real name, which unlink and
    // rename use.
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd out(::mkstemp(temp.data()));
    if (out.get() < 0) return posixError(errno);
    // The error number is passed in before unlink runs, because unlink may change errno.
    auto fail = [&](int e) -> Result<void> {
        ::unlink(temp.c_str());
        return posixError(e);
    };
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(out.get(), data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        written += static_cast<std::size_t>(n);
    }
    // The sync comes before the rename, or a crash could leave the final name on incomplete data.
    // mkstemp creates the file as 0600, so mode has to be set here.
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        return fail(errno);
    }
    // A failure here is reported although path already has the new content.
    return syncDirectory(path.parent_path());
}

}  // namespace tandrel
