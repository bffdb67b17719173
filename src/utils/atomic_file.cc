#include "utils/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "utils/io_error.h"

namespace larkspan {

std::string os_error_text(int errno_value) {
    char buf[256];
    // The GNU strerror_r returns the text (possibly not in buf); the XSI one fills buf.
    auto text = [&](auto r) -> const char * {
        if constexpr (std::is_same_v<decltype(r), char *>)
            return r;
        else
            return r == 0 ? buf : "Unknown error";
    };
    std::string s = text(strerror_r(errno_value, buf, sizeof buf));
    return s + " (os error " + std::to_string(errno_value) + ")";
}

namespace {

[[noreturn]] void fail_create(int errno_value) {
    throw OsError("Failed to create file: " + os_error_text(errno_value));
}

// The file a write to `path` would reach: symbolic links followed while the
// target exists; a dangling link is replaced like a missing file.
std::string resolve(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : path;
}

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// "dir/.name.tmp-<pid>-<n>": hidden, unique within the process and, through
// O_EXCL, never another process's file.
std::string temp_name(const std::string &path, unsigned attempt) {
    static std::atomic<unsigned long> counter{0};
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Keep the name within the folder entry limit of 255 bytes.
    if (base.size() > 200) base = "larkspan";
    return dir + "." + base + ".tmp-" + std::to_string(getpid()) + "-" +
           std::to_string(counter.fetch_add(1) + attempt);
}

// Removes the named temporaries a killed writer left next to `target`
// ("dir/.name.tmp-<pid>-<n>" of a process that no longer runs). Writers of
// the same target in running processes keep theirs.
void remove_stale_temporaries(const std::string &target) {
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 200) base = "larkspan";
    std::string prefix = "." + base + ".tmp-";
    std::string dir = folder_of(target);
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (const dirent *e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = name.substr(prefix.size());
        size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string_view::npos) continue;
        long pid = 0;
        bool digits = true;
        for (char c : rest.substr(0, dash)) {
            // Process ids stay below 2^22 on Linux; anything longer is no pid.
            if (c < '0' || c > '9' || pid > 4194304) {
                digits = false;
                break;
            }
            pid = pid * 10 + (c - '0');
        }
        if (!digits || pid <= 0) continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            (void)unlinkat(dirfd(d), std::string(name).c_str(), 0);
    }
    closedir(d);
}

// Makes a rename in the target's folder durable; a folder that cannot be
// synced is no error.
void sync_folder(const std::string &target) {
    int dir = open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
}

// An unnamed file in `dir` (O_TMPFILE): nothing to clean up if the process
// dies while writing it. -1 where the kernel or the file system cannot make
// one, or where it could not be given a name later (no /proc).
int open_unnamed(const std::string &dir) {
#ifdef O_TMPFILE
    if (access("/proc/self/fd", X_OK) != 0) return -1;
    return open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
    (void)dir;
    return -1;
#endif
}

}  // namespace

AtomicFile::AtomicFile(const std::string &path) {
    if (path.find('\0') != std::string::npos)
        throw OsError("Failed to create file: the path contains a NUL character");
    if (path.empty()) fail_create(ENOENT);
    // "dir/" names a folder, which can never become a file.
    if (path.back() == '/') fail_create(EISDIR);
    target_ = resolve(path);

    struct stat st;
    bool exists = stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) fail_create(EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe: there is nothing to protect, write as a plain open would.
        fd_ = open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) fail_create(errno);
        return;
    }
    // A plain open would refuse a write-protected file; so does this.
    if (exists && access(target_.c_str(), W_OK) != 0) fail_create(errno);

    remove_stale_temporaries(target_);
    fd_ = open_unnamed(folder_of(target_));
    unnamed_ = fd_ >= 0;
    for (unsigned attempt = 0; fd_ < 0; ++attempt) {
        temp_ = temp_name(target_, attempt);
        fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        if (errno != EEXIST || attempt >= 100) {
            int e = errno;
            temp_.clear();
            fail_create(e);
        }
    }
    // The replacement keeps the owner (where allowed) and the permissions of
    // the file it replaces.
    if (exists) {
        (void)fchown(fd_, st.st_uid, st.st_gid);
        (void)fchmod(fd_, st.st_mode & 07777);
    }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
    if (fd_ >= 0) close(fd_);
    unnamed_ = false;
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

int AtomicFile::write(const void *data, size_t len) {
    if (fd_ < 0) return EBADF;
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = ::write(fd_, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int AtomicFile::commit() {
    if (fd_ < 0) return EBADF;
    if (unnamed_) return commit_unnamed();
    if (temp_.empty()) {
        int r = close(fd_) == 0 ? 0 : errno;
        fd_ = -1;
        return r;
    }
    // Durable before visible: the new name never points at missing data.
    int e = 0;
    if (fsync(fd_) != 0 && errno != EINVAL) e = errno;
    if (close(fd_) != 0 && e == 0) e = errno;
    fd_ = -1;
    if (e == 0 && rename(temp_.c_str(), target_.c_str()) != 0) e = errno;
    if (e != 0) {
        discard();
        return e;
    }
    temp_.clear();
    sync_folder(target_);
    return 0;
}

// The complete, synced file gets a temporary name only now, renamed over
// the target at once: a process killed before leaves nothing, one killed in
// between a complete file that the next write removes.
int AtomicFile::commit_unnamed() {
    unnamed_ = false;
    int e = fsync(fd_) != 0 && errno != EINVAL ? errno : 0;
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (unsigned attempt = 0; e == 0; ++attempt) {
        temp_ = temp_name(target_, attempt);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
        e = errno;
        temp_.clear();
        if (e == EEXIST && attempt < 100) e = 0;
    }
    if (e == 0 && rename(temp_.c_str(), target_.c_str()) != 0) e = errno;
    if (e != 0) {
        discard();
        return e;
    }
    temp_.clear();
    e = close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    sync_folder(target_);
    return e;
}

void replace_file(const std::string &path, std::string_view data) {
    AtomicFile file(path);
    int e = file.write(data.data(), data.size());
    if (e == 0) e = file.commit();
    if (e != 0) throw DataError("Failed to write file: " + os_error_text(e));
}

void replace_file_from(const std::string &path, int fd) {
    AtomicFile file(path);
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw DataError("Failed to read file: " + os_error_text(errno));
        if (n == 0) break;
        if (int e = file.write(buf, static_cast<size_t>(n))) throw DataError("Failed to write file: " + os_error_text(e));
    }
    if (int e = file.commit()) throw DataError("Failed to write file: " + os_error_text(e));
}

}  // namespace larkspan
