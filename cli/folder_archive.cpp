/*
 * Packs a folder tree into a marked tar archive through libarchive and unpacks such an archive by
 * way of a staging folder. pack_folder gives a Packer the normalized source; its run writes
 * marker_blocks by hand, then lets libarchive append the entries to the same descriptor.
 * is_folder_archive compares a file's first bytes with those same blocks. unpack_folder runs an
 * Unpacker that creates everything relative to open folder descriptors, checks the collected links
 * once all entries are on disk, and only then has the result moved into place. Both directions
 * judge links with link_stays_inside.
 */
#include "cli/folder_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>

#include "core/json_util.h"
#include "session/relay_download.h"

namespace maelstrand::cli {
namespace fs = std::filesystem;
namespace {

// The tar unit: a header fills one block and data is padded to a multiple of it.
constexpr std::size_t BLOCK = 512;
constexpr std::size_t COPY_BYTES = 64 * 1024;
// Counted in bytes of the whole entry name, top folder included; exactly 4096 is still accepted.
constexpr std::size_t MAX_ENTRY_PATH_BYTES = 4096;
// Links followed while judging where one link leads; more means a loop.
constexpr int MAX_LINK_HOPS = 40;
// A fixed name inside the staging folder, so the received name plays no part until the finished
// folder is placed.
constexpr const char* UNPACKED_FOLDER = "folder";

// Sole owner of one descriptor. Declaring the moves removes the copies, so no descriptor is closed
// twice.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swapping leaves our old descriptor with `other`; when that is a temporary, as in `current =
    // UniqueFd(next)`, it is closed at the end of the statement.
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    // Closes now and reports whether the close succeeded (a late write error shows here).
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    // -1 means nothing is owned, and the destructor then does nothing.
    int fd_;
};

// libarchive converts names through the thread's character set; names travel as UTF-8, so the
// archive work runs under a UTF-8 character set whatever the user's locale says.
class Utf8Locale {
  public:
    // Switches the calling thread only. If the system has no such locale, locale_ stays null and
    // the thread keeps the one it had.
    Utf8Locale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
        if (locale_)
            previous_ = ::uselocale(locale_);
    }
    // The previous locale must be back in use before ours is freed, because a thread may not go on
    // using a freed locale.
    ~Utf8Locale() {
        if (locale_) {
            ::uselocale(previous_);
            ::freelocale(locale_);
        }
    }
    // A copy would restore and free the same locale a second time.
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

  private:
    locale_t locale_;
    locale_t previous_ = LC_GLOBAL_LOCALE;
};

// archive_write_free takes any archive state, so the writer is released on error paths too.
struct ArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

// libarchive returns null when it has recorded no error text, and a std::string cannot be built
// from null.
std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// Builds the message as std::system_error does, with the text for `error` appended, and returns
// only its runtime_error part: callers get the text, not the code. The caller passes errno as an
// argument, before later calls can change it.
std::runtime_error system_failure(const std::string& what, const fs::path& path, int error) {
    return std::system_error(error, std::generic_category(), what + " " + path.string());
}

// One write may take only part of the data, so the loop moves on by what was written. An
// interrupted call is repeated; a result of zero counts as failure, since retrying it could loop
// forever.
void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw system_failure("Could not write", path, errno);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// ---- The marker ----

std::string marker_record() {
    std::string body = " comment=" + std::string(FOLDER_ARCHIVE_COMMENT) + "\n";
    // The length counts its own digits.
    std::size_t length = body.size() + 1;
    // Searches upward for the length that agrees with its own digit count. The body is 37 bytes,
    // so 38 is tried first: two digits plus 37 make 39, no match. 39 matches, and the record
    // begins "39 comment=".
    while (std::to_string(length).size() + body.size() != length)
        ++length;
    return std::to_string(length) + body;
}

// Writes `value` as zero-padded octal in width - 1 digits and a closing NUL: 0644 in a field of 8
// becomes "0000644". Digits are filled from the right, and higher ones that do not fit are
// dropped, so the field must be wide enough.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && value;) {
        digits[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    std::memcpy(field, digits.data(), width - 1);
    field[width - 1] = '\0';
}

unsigned header_checksum(const char* header) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        // The checksum covers the field that will hold it, so those eight bytes count as spaces
        // whatever they contain now.
        bool in_field = i >= 148 && i < 156;
        sum += in_field ? ' ' : static_cast<unsigned char>(header[i]);
    }
    return sum;
}

// A pax global header holding the marker record, padded to whole blocks.
std::string marker_blocks() {
    std::string record = marker_record();
    std::string header(BLOCK, '\0');
    std::memcpy(header.data(), "pax_global_header", 17);
    // The offsets from here on are the fixed ustar header fields. The mode, ids, size and time
    // must all be in place before the checksum is taken. The time is zero so that the blocks come
    // out identical on each call, which is_folder_archive relies on.
    put_octal(&header[100], 8, 0644);
    put_octal(&header[108], 8, 0);
    put_octal(&header[116], 8, 0);
    put_octal(&header[124], 12, record.size());
    put_octal(&header[136], 12, 0);
    header[156] = 'g';
    // The literal is split because "\000" in one piece would be read as a single octal escape and
    // lose the two version digits.
    std::memcpy(&header[257],
                "ustar\0"
                "00",
                8);
    char checksum[8];
    // Six digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal. The
    // field ends up as six digits, a NUL and a space.
    std::snprintf(checksum, sizeof checksum, "%06o", header_checksum(header.data()));
    std::memcpy(&header[148], checksum, 7);
    header[155] = ' ';
    std::string data = record;
    // Rounds up to whole blocks: the 39-byte record fills one block of 512, so the marker is 1024
    // bytes in all.
    data.resize((record.size() + BLOCK - 1) / BLOCK * BLOCK, '\0');
    return header + data;
}

// ---- Paths and links ----

std::vector<std::string> split_path(std::string_view path) {
    // Empty parts and "." are dropped, so "a//./b/" gives {a, b}. ".." is kept, because each
    // caller has its own rule for it.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// Joins the first `count` parts with "/"; `count` must not exceed the number of parts.
std::string join_path(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i)
        path += (i ? "/" : "") + parts[i];
    return path;
}

// Follows the link at `parts` (below the folder open as `root_fd`) as the file system would,
// links within the folder included, and tells whether it stays inside: no step may climb above
// the folder and no target may be absolute. A link may look fine on its own and lead out
// through another one ("a -> b/..", "b -> .."), so only the whole walk can tell. A loop counts
// as leading out.
bool link_stays_inside(int root_fd, const std::vector<std::string>& parts) {
    // `at` is the place reached so far, with every link in it already resolved; `pending` holds
    // the components still to walk.
    std::vector<std::string> at;
    std::deque<std::string> pending(parts.begin(), parts.end());
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            // An empty `at` is the folder itself, so one more step up would leave it. Otherwise
            // dropping the last part gives the true parent, since no part of `at` is a link.
            if (at.empty())
                return false;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        std::string relative = join_path(at, at.size());
        struct stat info {};
        // A missing component counts as an ordinary name, so a dangling link whose target would
        // lie inside the folder passes.
        if (::fstatat(root_fd, relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(info.st_mode)) {
            continue;
        }
        if (++hops > MAX_LINK_HOPS)
            return false;
        std::string target(PATH_MAX, '\0');
        ssize_t length = ::readlinkat(root_fd, relative.c_str(), target.data(), target.size());
        if (length <= 0 || target.front() == '/')
            return false;
        target.resize(static_cast<std::size_t>(length));
        // A target is relative to the folder that holds the link, so the link's own name goes and
        // the target's parts are walked first. With "a -> b/.." and "b -> ..", walking a queues b
        // and "..", then b becomes another ".."; the first of the two finds `at` empty and the
        // link is refused.
        at.pop_back();
        auto next = split_path(target);
        pending.insert(pending.begin(), next.begin(), next.end());
    }
    return true;
}

// ---- Packing ----

class Packer {
  public:
    // `packed` is held by reference and filled in as the work goes on; its archive path must be
    // set before run is called.
    Packer(const fs::path& source, const std::string& root, PackedFolder& packed)
        : source_(source), root_(root), packed_(packed) {}

    void run() {
        // O_EXCL insists on a new file, and mode 0600 keeps the archive readable by its owner
        // alone.
        UniqueFd out(
            ::open(packed_.archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0)
            throw system_failure("Could not create", packed_.archive, errno);
        // The marker has to go out before libarchive gets the descriptor: libarchive writes from
        // the current position, and the marker is recognized only at the very start of the file.
        std::string marker = marker_blocks();
        write_all(out.get(), marker.data(), marker.size(), packed_.archive);

        Utf8Locale utf8;
        writer_.reset(archive_write_new());
        // Restricted pax adds extra records only for entries that plain ustar cannot express. A
        // last block of 1 byte keeps libarchive from padding the end of the file to its full
        // output block.
        if (!writer_ || archive_write_set_format_pax_restricted(writer_.get()) != ARCHIVE_OK ||
            archive_write_set_bytes_in_last_block(writer_.get(), 1) != ARCHIVE_OK ||
            archive_write_open_fd(writer_.get(), out.get()) != ARCHIVE_OK) {
            throw std::runtime_error("Could not start the archive: " +
                                     archive_error(writer_.get()));
        }
        // Depth first with an explicit stack, so a deep tree costs no call depth.
        std::vector<fs::path> folders = {fs::path()};
        // The empty path stands for the source folder. Each round packs one folder and pushes its
        // sub-folders, so a folder's header comes before anything inside it.
        while (!folders.empty()) {
            fs::path folder = std::move(folders.back());
            folders.pop_back();
            add_folder(folder, folders);
        }
        // Closing writes the buffered data and the end-of-archive blocks, so an archive is
        // complete only once this has succeeded.
        if (archive_write_close(writer_.get()) != ARCHIVE_OK)
            throw std::runtime_error("Could not finish the archive: " +
                                     archive_error(writer_.get()));
        writer_.reset();
        // libarchive leaves a descriptor it was handed open, so it is closed here, where a failure
        // can still be reported.
        if (!out.close())
            throw system_failure("Could not write", packed_.archive, errno);
    }

  private:
    // The path as the archive names it, top folder first: "sub/a.txt" in "photos" gives
    // "photos/sub/a.txt".
    std::string shown(const fs::path& relative) const {
        return (fs::path(root_) / relative).string();
    }

    EntryPtr entry_for(const fs::path& relative, const struct stat& info) {
        EntryPtr entry(archive_entry_new());
        std::string name = shown(relative);
        archive_entry_set_pathname(entry.get(), name.c_str());
        // Only the nine permission bits travel; set-user-ID, set-group-ID and the sticky bit are
        // dropped.
        archive_entry_set_perm(entry.get(), info.st_mode & 0777);
        archive_entry_set_mtime(entry.get(), info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
        // Who owns the files on the sending computer is none of the receiver's business.
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        return entry;
    }

    // Writes the header; false (and a note) for a name the archive cannot carry.
    bool write_header(archive_entry* entry, const fs::path& relative) {
        if (!is_valid_utf8(shown(relative))) {
            packed_.left_out.push_back("Left out " + utf8_replace_invalid(shown(relative)) +
                                       ": its name is not valid UTF-8.");
            return false;
        }
        // libarchive's results are negative and fall with severity, so mere warnings pass and only
        // real failures stop the packing.
        if (archive_write_header(writer_.get(), entry) < ARCHIVE_WARN) {
            throw std::runtime_error("Could not pack " + shown(relative) + ": " +
                                     archive_error(writer_.get()));
        }
        return true;
    }

    void add_folder(const fs::path& relative, std::vector<fs::path>& folders) {
        fs::path path = source_ / relative;
        struct stat info {};
        // Follows links, so a source folder given through a link is packed as a folder.
        // Sub-folders get here only after lstat has shown them to be real folders.
        if (::stat(path.c_str(), &info) != 0)
            throw system_failure("Could not read", path, errno);
        EntryPtr entry = entry_for(relative, info);
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        // Returning before the listing leaves out the whole subtree with a single note.
        if (!write_header(entry.get(), relative))
            return;
        std::vector<std::string> names;
        std::error_code ec;
        // All names are read before anything is packed, so the folder is not held open meanwhile.
        // A failed increment sets `ec` and ends the loop, and the check below turns it into an
        // error instead of a silently shortened list.
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        if (ec)
            throw system_failure("Could not read", path, ec.value());
        // The file system lists names in no fixed order; sorting makes the order of entries
        // repeatable.
        std::sort(names.begin(), names.end());
        // Reversed onto the stack, so that sub-folders come out in name order.
        std::vector<fs::path> subfolders;
        for (const auto& name : names) {
            fs::path child = relative / name;
            struct stat child_info {};
            // lstat looks at the link itself; with stat, a link to a folder would be packed as a
            // folder, and a link cycle might never end.
            if (::lstat((source_ / child).c_str(), &child_info) != 0)
                throw system_failure("Could not read", source_ / child, errno);
            if (S_ISDIR(child_info.st_mode)) {
                subfolders.push_back(child);
            } else if (S_ISREG(child_info.st_mode)) {
                add_file(child);
            } else if (S_ISLNK(child_info.st_mode)) {
                add_link(child, child_info);
            } else {
                packed_.left_out.push_back("Left out " + shown(child) +
                                           ": it is a device, FIFO or socket, not a file.");
            }
        }
        // The stack is taken from its back: for sub-folders a and b, b is pushed first and a is
        // packed next.
        folders.insert(folders.end(), subfolders.rbegin(), subfolders.rend());
    }

    void add_file(const fs::path& relative) {
        fs::path path = source_ / relative;
        // O_NOFOLLOW makes the open fail if the file was replaced by a link after lstat. The size
        // and mode then come from the open descriptor, so they describe the very file that is
        // read.
        UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (in.get() < 0 || ::fstat(in.get(), &info) != 0)
            throw system_failure("Could not read", path, errno);
        EntryPtr entry = entry_for(relative, info);
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size goes out in the header before the data, so the bytes that follow have to match
        // it exactly.
        archive_entry_set_size(entry.get(), info.st_size);
        if (!write_header(entry.get(), relative))
            return;
        std::vector<char> buffer(COPY_BYTES);
        std::int64_t total = 0;
        for (;;) {
            ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw system_failure("Could not read", path, errno);
            if (got == 0)
                break;
            total += got;
            // With 100 bytes announced and 150 read, the loop stops before writing the surplus. If
            // the file shrank to 60, reading ends early. Both leave `total` different from the
            // size, and the packing fails.
            if (total > info.st_size)
                break;
            if (archive_write_data(writer_.get(), buffer.data(), static_cast<std::size_t>(got)) <
                0) {
                throw std::runtime_error("Could not pack " + shown(relative) + ": " +
                                         archive_error(writer_.get()));
            }
        }
        if (total != info.st_size)
            throw std::runtime_error(path.string() + " changed while it was packed; try again.");
        ++packed_.files;
    }

    void add_link(const fs::path& relative, const struct stat& info) {
        std::error_code ec;
        fs::path target = fs::read_symlink(source_ / relative, ec);
        if (ec)
            throw system_failure("Could not read", source_ / relative, ec.value());
        // The link is walked in the source tree on disk, so other links it passes through are
        // taken into account.
        if (!link_stays_inside(source_fd(), split_path(relative.string())) ||
            !is_valid_utf8(target.string())) {
            packed_.left_out.push_back(
                "Left out the link " + utf8_replace_invalid(shown(relative)) + " -> " +
                utf8_replace_invalid(target.string()) + ": it leads outside the folder.");
            return;
        }
        EntryPtr entry = entry_for(relative, info);
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_set_symlink(entry.get(), target.c_str());
        write_header(entry.get(), relative);
    }

    // Opened for the first link and kept for later ones; a folder without links never needs it.
    int source_fd() {
        if (source_fd_.get() < 0) {
            source_fd_ = UniqueFd(::open(source_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (source_fd_.get() < 0)
                throw system_failure("Could not open", source_, errno);
        }
        return source_fd_.get();
    }

    fs::path source_;
    UniqueFd source_fd_;
    std::string root_;
    PackedFolder& packed_;
    std::unique_ptr<archive, ArchiveWriteFree> writer_;
};

// ---- Unpacking ----

class Unpacker {
  public:
    // `max_bytes` becomes a single budget that all files in the archive draw on together.
    Unpacker(const fs::path& archive_path, const fs::path& folder, std::int64_t max_bytes)
        : archive_path_(archive_path), folder_(folder), remaining_(max_bytes) {}

    void run() {
        // Everything is created relative to this descriptor, so replacing the folder's path later
        // cannot redirect the writes.
        root_ = UniqueFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (root_.get() < 0)
            throw system_failure("Could not open", folder_, errno);
        Utf8Locale utf8;
        reader_.reset(archive_read_new());
        // Only the tar format is enabled and no decompression filter, so a compressed archive is
        // refused as damaged.
        if (!reader_ || archive_read_support_format_tar(reader_.get()) != ARCHIVE_OK ||
            archive_read_open_filename(reader_.get(), archive_path_.c_str(), COPY_BYTES) !=
                ARCHIVE_OK) {
            throw FolderRefused("a damaged archive (" + archive_error(reader_.get()) + ")");
        }
        for (;;) {
            archive_entry* entry = nullptr;
            int result = archive_read_next_header(reader_.get(), &entry);
            if (result == ARCHIVE_EOF)
                break;
            if (result != ARCHIVE_OK && result != ARCHIVE_WARN)
                throw FolderRefused("a damaged archive (" + archive_error(reader_.get()) + ")");
            add_entry(entry);
        }
        if (top_.empty())
            throw FolderRefused("no folder");
        // Links wait until every entry exists, because a later one can change where an earlier one
        // leads: "a -> b/.." looks harmless until "b -> .." arrives. Meanwhile no write goes
        // through a link, since open_folders refuses them.
        for (const auto& link : links_) {
            if (!link_stays_inside(root_.get(), link.parts))
                throw FolderRefused("a link that leads outside the folder: " + link.name + " -> " +
                                    link.target);
        }
    }

  private:
    // Prefers the UTF-8 form, falls back to the native one when conversion failed, and gives an
    // empty text when there is neither.
    static std::string text_of(const char* utf8, const char* native) {
        if (utf8)
            return utf8;
        return native ? native : "";
    }

    void add_entry(archive_entry* entry) {
        const std::string name =
            text_of(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
        if (name.empty())
            throw FolderRefused("an entry without a name");
        if (name.size() > MAX_ENTRY_PATH_BYTES)
            throw FolderRefused("a path longer than " + std::to_string(MAX_ENTRY_PATH_BYTES) +
                                " bytes");
        if (name.front() == '/')
            throw FolderRefused("an absolute path: " + name);
        std::vector<std::string> parts = split_path(name);
        // Refused even where the path would end up inside, as in "a/b/../c", so later steps never
        // meet "..".
        if (std::find(parts.begin(), parts.end(), "..") != parts.end())
            throw FolderRefused("a path that climbs out with \"..\": " + name);
        if (parts.empty())
            throw FolderRefused("an entry without a name: " + name);
        // The first entry settles the top folder's name, and all later ones must share it.
        if (top_.empty())
            top_ = parts.front();
        if (parts.front() != top_)
            throw FolderRefused("a second top folder: " + name);
        // The top name is cut off and the rest lands directly in the staging folder:
        // "photos/2024/a.jpg" becomes {2024, a.jpg}. The top folder's own entry leaves no parts.
        parts.erase(parts.begin());
        // Tested before the type, so a hard link is refused whatever type its entry claims.
        if (archive_entry_hardlink(entry) || archive_entry_hardlink_utf8(entry))
            throw FolderRefused("a hard link: " + name);

        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                // For the top folder the count is zero and nothing is created. A folder listed
                // twice is accepted, and the archive's folder modes are not applied.
                open_folders(parts, parts.size(), name);
                return;
            case AE_IFREG:
                if (parts.empty())
                    throw FolderRefused("a file in place of the top folder: " + name);
                add_file(entry, parts, name);
                return;
            case AE_IFLNK:
                if (parts.empty())
                    throw FolderRefused("a link in place of the top folder: " + name);
                add_link(entry, parts, name);
                return;
            default:
                throw FolderRefused("a device, FIFO or socket: " + name);
        }
    }

    // Opens, creating where missing, the first `count` folders of `parts` below the top folder
    // without following a link anywhere.
    UniqueFd open_folders(const std::vector<std::string>& parts, std::size_t count,
                          const std::string& name) {
        // A duplicate, so that the walk can replace and close `current` while root_ stays open for
        // the next entry.
        UniqueFd current(::dup(root_.get()));
        if (current.get() < 0)
            throw system_failure("Could not open", folder_, errno);
        for (std::size_t i = 0; i < count; ++i) {
            const char* part = parts[i].c_str();
            constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int next = ::openat(current.get(), part, flags);
            // Entries may come without their parent folders, so missing ones are made on the way;
            // one that appeared in the meantime is simply opened.
            if (next < 0 && errno == ENOENT) {
                if (::mkdirat(current.get(), part, 0777) != 0 && errno != EEXIST)
                    throw system_failure("Could not create", folder_ / join_path(parts, i + 1),
                                         errno);
                next = ::openat(current.get(), part, flags);
            }
            // O_NOFOLLOW with O_DIRECTORY fails this way on a link or a plain file. An archive
            // with the link "d" followed by "d/x" is stopped here.
            if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
                throw FolderRefused("a path through a link or a file: " + name);
            if (next < 0)
                throw system_failure("Could not open", folder_ / join_path(parts, i + 1), errno);
            // The descriptor of the folder just left is closed here, so a deep path holds only one
            // open at a time.
            current = UniqueFd(next);
        }
        return current;
    }

    void add_file(archive_entry* entry, const std::vector<std::string>& parts,
                  const std::string& name) {
        // Refuses an oversized file before creating it: with 1000 bytes allowed and 600 used, a
        // file of 500 fails against the 400 left. The loop below counts the real data as well,
        // because an entry may not state its size.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > remaining_)
            throw FolderRefused("more data than the offer announced: " + name);
        UniqueFd parent = open_folders(parts, parts.size() - 1, name);
        // Drops the special bits and gives the owner read and write access; the umask still
        // applies.
        mode_t mode = (archive_entry_perm(entry) & 0777) | 0600;
        // O_EXCL fails on any existing name, links included, so an entry can neither overwrite an
        // earlier one nor write through it.
        UniqueFd out(::openat(parent.get(), parts.back().c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.get() < 0 && errno == EEXIST)
            throw FolderRefused("an entry that appears twice: " + name);
        if (out.get() < 0)
            throw system_failure("Could not create", folder_ / join_path(parts, parts.size()),
                                 errno);
        std::vector<char> buffer(COPY_BYTES);
        for (;;) {
            la_ssize_t got = archive_read_data(reader_.get(), buffer.data(), buffer.size());
            if (got == 0)
                break;
            if (got < 0)
                throw FolderRefused("a damaged archive (" + archive_error(reader_.get()) + ")");
            // The budget is charged before the write, so no byte beyond the limit reaches the
            // disk.
            remaining_ -= got;
            if (remaining_ < 0)
                throw FolderRefused("more data than the offer announced: " + name);
            write_all(out.get(), buffer.data(), static_cast<std::size_t>(got), folder_ / name);
        }
        // Set after the last write, which would otherwise replace it with the current time. The
        // access time is left alone, and a failure here does not stop the unpacking.
        if (archive_entry_mtime_is_set(entry)) {
            std::array<timespec, 2> times{};
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = archive_entry_mtime(entry);
            times[1].tv_nsec = archive_entry_mtime_nsec(entry);
            ::futimens(out.get(), times.data());
        }
        if (!out.close())
            throw system_failure("Could not write", folder_ / join_path(parts, parts.size()),
                                 errno);
    }

    void add_link(archive_entry* entry, const std::vector<std::string>& parts,
                  const std::string& name) {
        const std::string target =
            text_of(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
        // Only an empty or absolute target can be judged now; the walk at the end of run decides
        // about relative ones.
        if (target.empty() || target.front() == '/')
            throw FolderRefused("a link that leads outside the folder: " + name + " -> " + target);
        UniqueFd parent = open_folders(parts, parts.size() - 1, name);
        if (::symlinkat(target.c_str(), parent.get(), parts.back().c_str()) != 0) {
            if (errno == EEXIST)
                throw FolderRefused("an entry that appears twice: " + name);
            throw system_failure("Could not create", folder_ / join_path(parts, parts.size()),
                                 errno);
        }
        links_.push_back({parts, name, target});
    }

    // `parts` is the link's place below the top folder, used for the walk; `name` and `target`
    // serve the message only.
    struct Link {
        std::vector<std::string> parts;
        std::string name;
        std::string target;
    };

    fs::path archive_path_;
    fs::path folder_;
    // File bytes still allowed; it falls across the whole archive and is never reset between
    // entries.
    std::int64_t remaining_;
    UniqueFd root_;
    std::unique_ptr<archive, ArchiveReadFree> reader_;
    std::string top_;
    std::vector<Link> links_;
};

}  // namespace

PrivateTempDir::PrivateTempDir(const fs::path& parent, const std::string& prefix) {
    fs::path base = parent.empty() ? fs::temp_directory_path() : parent;
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in `pattern`, and path_ is set only once the
    // folder exists.
    if (!::mkdtemp(pattern.data()))
        throw system_failure("Could not create a temporary folder in", base, errno);
    path_ = pattern;
}

PrivateTempDir::~PrivateTempDir() {
    // An empty path marks an object that was moved from and owns no folder.
    if (path_.empty())
        return;
    std::error_code ec;
    // The error_code form keeps the destructor from throwing. remove_all deletes links themselves,
    // not what they point to, so links from a refused archive do no harm outside.
    fs::remove_all(path_, ec);
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
    std::swap(path_, other.path_);  // ours goes with `other`
    return *this;
}

PackedFolder pack_folder(const fs::path& folder) {
    fs::path source = fs::absolute(folder).lexically_normal();
    // A trailing slash or "." leaves an empty last component: "." in /data/photos normalizes to
    // "/data/photos/", and its parent path has the name "photos". For "/" the name stays empty and
    // is refused below.
    if (!source.has_filename())
        source = source.parent_path();
    std::string root = source.filename().string();
    if (root.empty() || root == "." || root == "..")
        throw std::runtime_error("Cannot send " + folder.string() +
                                 " as a folder: it has no name.");
    PackedFolder packed{PrivateTempDir(), {}, {}, 0};
    packed.archive = packed.dir.path() / (root + std::string(FOLDER_ARCHIVE_SUFFIX));
    Packer(source, root, packed).run();
    return packed;
}

bool is_folder_archive(const fs::path& file) {
    // Built once, on first use. Sender and receiver must agree on every byte, so changing anything
    // in marker_blocks would make archives packed before the change look like ordinary files.
    static const std::string expected = marker_blocks();
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return false;
    std::string head(expected.size(), '\0');
    std::size_t have = 0;
    while (have < head.size()) {
        ssize_t got = ::read(in.get(), head.data() + have, head.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        // A file that ends before the marker is complete, an empty one included, is not a folder
        // archive; nor is one that cannot be read.
        if (got <= 0)
            return false;
        have += static_cast<std::size_t>(got);
    }
    return head == expected;
}

std::string folder_name_for(const std::string& archive_name) {
    std::string name = archive_name;
    // Strictly longer, so a file called just ".tar" keeps its name instead of becoming empty.
    // "photos.tar" gives "photos", while "photos.tar.gz" and "photos.TAR" stay as they are.
    if (name.size() > FOLDER_ARCHIVE_SUFFIX.size() && name.ends_with(FOLDER_ARCHIVE_SUFFIX))
        name.erase(name.size() - FOLDER_ARCHIVE_SUFFIX.size());
    return name;
}

fs::path unpack_folder(const fs::path& archive, const fs::path& destination_dir,
                       const std::string& name, std::int64_t max_bytes) {
    // Staged inside the destination, so that placing the result can be a rename within one file
    // system. On a failure the destructor removes whatever was written.
    PrivateTempDir staging(destination_dir, ".maelstrand-unpack-");
    // The folder itself is made with the usual mode (the user's umask), inside the private one.
    fs::path folder = staging.path() / UNPACKED_FOLDER;
    if (::mkdir(folder.c_str(), 0777) != 0)
        throw system_failure("Could not create", folder, errno);
    // The Unpacker is a temporary, so its descriptors are closed before the folder is moved.
    Unpacker(archive, folder, max_bytes).run();
    return _place_received_file(folder, destination_dir, _safe_filename(name));
}

}  // namespace maelstrand::cli
