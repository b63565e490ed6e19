/*
 * Wraps C stdio handles so that transfers can read, append and close with failures thrown as
 * std::system_error naming the path. The constructors open the file, so an object starts with a
 * usable handle, and its unique_ptr closes it at the latest on destruction. Written bytes may sit
 * in the stdio buffer, so a full disk can show up only in flush or close; call close to learn of
 * it.
 */
#include "session/transfer_files.h"

#include <cerrno>
#include <system_error>

#include "core/platform.h"

namespace maelstrand {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(int error, const std::string& what, const fs::path& path) {
    // An errno of 0 would make an exception whose code reads as success, so EIO stands in.
    throw std::system_error(error ? error : EIO, std::generic_category(),
                            what + " " + path.string());
}

FilePtr open_file(const fs::path& path, const char* mode, const char* what) {
    FilePtr file(platform::open_file(path, mode));
    if (!file)
        fail(errno, what, path);
    return file;
}

}  // namespace

FileReader::FileReader(const fs::path& path)
    : path_(path), file_(open_file(path, "rb", "Could not open")) {}

std::size_t FileReader::read(std::uint8_t* data, std::size_t count) {
    std::size_t got = std::fread(data, 1, count, file_.get());
    // A short count means either the end of the file or an error, and only ferror tells them
    // apart.
    if (got < count && std::ferror(file_.get()))
        fail(errno, "Could not read", path_);
    return got;
}

AppendFile::AppendFile(const fs::path& path)
    : path_(path), file_(open_file(path, "ab", "Could not open")) {}

void AppendFile::write(const std::uint8_t* data, std::size_t size) {
    if (!file_)
        fail(EBADF, "Could not write", path_);
    if (size == 0)
        return;
    if (std::fwrite(data, 1, size, file_.get()) != size)
        fail(errno, "Could not write", path_);
}

void AppendFile::flush() {
    if (file_ && std::fflush(file_.get()) != 0)
        fail(errno, "Could not write", path_);
}

void AppendFile::close() {
    if (!file_)
        return;
    // fclose gives up the handle even when it fails, so ownership is released first; otherwise the
    // destructor would close it twice. Afterwards write fails with EBADF, while flush and close do
    // nothing.
    int result = std::fclose(file_.release());
    if (result != 0)
        fail(errno, "Could not write", path_);
}

bool path_taken(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace maelstrand
