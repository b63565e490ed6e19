/*
 * Reads a file under a size cap, and puts new text in place through a synced temporary neighbour.
 * Both writers take the same path: PrivateTemp writes and syncs the text, one link or rename gives
 * it the final name, then the folder is synced. That order must stay, since the name must not
 * appear before the bytes behind it are on disk.
 */
#include "services/common/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "services/http/files.h"

namespace maelstrand::files {

namespace {

namespace fs = std::filesystem;
using http::UniqueFd;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

// A bare name such as "key.txt" has an empty parent path, which open would refuse, so "." stands
// for it.
fs::path folder_of(const fs::path& path) {
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

void write_all(int fd, const std::string& text, const fs::path& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A call may take only part of the text: after 4 of 10 bytes, the next one offers the 6
        // from offset 4.
        auto wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            fail("cannot write", path, errno);
        done += static_cast<std::size_t>(wrote);
    }
}

// Makes a new name in the folder durable, so that a crash cannot lose the file just placed.
void sync_folder(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.get());
}

// A written and synced temporary file beside the target, removed unless it was renamed away.
class PrivateTemp {
  public:
    // For target a/key the template is a/.key.XXXXXX. It shares the target's folder because link
    // and rename cannot cross file systems.
    PrivateTemp(const fs::path& target, const std::string& text)
        : name_((folder_of(target) / ("." + target.filename().string() + ".XXXXXX")).string()) {
        UniqueFd fd(::mkostemp(name_.data(), O_CLOEXEC));
        if (!fd) {
            name_.clear();
            fail("cannot create a file in", folder_of(target), errno);
        }
        ::fchmod(fd.get(), S_IRUSR | S_IWUSR);
        write_all(fd.get(), text, target);
        if (::fsync(fd.get()) != 0)
            fail("cannot write", target, errno);
    }
    ~PrivateTemp() {
        if (!name_.empty())
            ::unlink(name_.c_str());
    }
    PrivateTemp(const PrivateTemp&) = delete;
    PrivateTemp& operator=(const PrivateTemp&) = delete;

    const std::string& name() const { return name_; }
    void forget() { name_.clear(); }

  private:
    std::string name_;
};

}  // namespace

std::string read_small_file(const fs::path& path, std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        fail("cannot read", path, errno);
    std::string text;
    char buffer[4096];
    for (;;) {
        auto got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("cannot read", path, errno);
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
        // Exactly max_bytes still passes. Checking after each piece keeps the text within one
        // buffer of the limit, whatever the file's size.
        if (text.size() > max_bytes)
            throw std::runtime_error(path.string() + " is larger than expected");
    }
}

bool create_private_file(const fs::path& path, const std::string& text) {
    PrivateTemp temp(path, text);
    // The file keeps its content under path when the destructor of temp unlinks the other name.
    if (::link(temp.name().c_str(), path.c_str()) != 0) {
        if (errno == EEXIST)
            return false;
        fail("cannot create", path, errno);
    }
    sync_folder(folder_of(path));
    return true;
}

void replace_private_file(const fs::path& path, const std::string& text) {
    PrivateTemp temp(path, text);
    if (std::rename(temp.name().c_str(), path.c_str()) != 0)
        fail("cannot replace", path, errno);
    // The temporary name is gone by now, so the destructor must not unlink whatever may hold it
    // next.
    temp.forget();
    sync_folder(folder_of(path));
}

bool open_to_others(const fs::path& path) {
    struct stat info {};
    // Mode 0640 leaves 0040 under the mask, hence true; a failed stat gives false.
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

}  // namespace maelstrand::files
