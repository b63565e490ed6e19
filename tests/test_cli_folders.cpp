// Folders packed into one archive for sending and unpacked on receipt: the tree arrives as it
// was, a plain .tar stays a file, and a hostile archive is refused without leaving anything.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "cli/folder_archive.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using cli::FolderRefused;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so callers can pack or read it at once. The parent folder must already exist.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One archive entry of a hand-made archive.
struct Entry {
    // Stored as given, so a case can use an absolute path or "..".
    std::string path;
    unsigned type = AE_IFREG;
    std::string data;  // file content, or the target of a link (hard or symbolic)
    // Takes precedence over type, which stays AE_IFREG for a hard link.
    bool hard_link = false;
};

// Builds the tar directly with libarchive, so it can hold entries in any order, repeated or
// without their parent folders, and carries no folder marker. It returns void because ASSERT_EQ
// needs that; a failed open ends only this helper, not the calling test.
void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname_utf8(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, 0644);
        // Must come before the type checks: a hard link has type AE_IFREG, and the regular file
        // branch would take the target's length as the content size.
        if (e.hard_link) {
            archive_entry_set_hardlink(entry, e.data.c_str());
        } else if (e.type == AE_IFLNK) {
            archive_entry_set_symlink(entry, e.data.c_str());
        } else if (e.type == AE_IFREG) {
            // The size goes into the header, ahead of the content, so it has to be set before
            // archive_write_header.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        } else if (e.type == AE_IFCHR) {
            // Only a header describing the device is written; no device node is created, so the
            // test needs no special rights.
            archive_entry_set_rdev(entry, makedev(1, 3));
        }
        archive_write_header(a, entry);
        if (e.type == AE_IFREG && !e.data.empty() && !e.hard_link)
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// GoogleTest constructs a new fixture for each test, so each one works in its own TempDir.
class FolderArchiveTest : public ::testing::Test {
  protected:
    test::TempDir dir;
};

TEST_F(FolderArchiveTest, APackedTreeUnpacksAsItWasUnderTheNextFreeName) {
    fs::path trip = dir / "Trip";
    fs::create_directories(trip / "sub" / "deeper");
    fs::create_directories(trip / "empty folder");
    write_text(trip / "a.txt", "alpha");
    write_text(trip / "empty.bin", "");
    write_text(trip / "run.sh", "#!/bin/sh\n");
    // The owner's execute bit must survive the round trip; it shows up as " +x" in the expected
    // tree.
    fs::permissions(trip / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    write_text(trip / "sub" / "deeper" / "报告 ü.txt", "nested");
    fs::create_symlink("sub/deeper/报告 ü.txt", trip / "link-in");
    // Left out, each with a note: links that lead out (directly, by an absolute path, or
    // through another link) and a FIFO.
    write_text(dir / "outside.txt", "secret");
    fs::create_symlink("../outside.txt", trip / "link-out");
    fs::create_symlink((dir / "outside.txt").string(), trip / "link-absolute");
    // This link leads from sub to Trip itself, which is still inside, so it is kept and appears in
    // the expected tree.
    fs::create_symlink("..", trip / "sub" / "up");
    // Read as plain text this path stays in Trip/sub, but sub/up is a link to Trip, so the next
    // ".." reaches the parent. Only following the links reveals that.
    fs::create_symlink("sub/up/../outside.txt", trip / "link-through");
    ASSERT_EQ(::mkfifo((trip / "pipe").c_str(), 0600), 0);

    // The trailing slash leaves the path with an empty last component, yet the archive must still
    // be named after Trip.
    cli::PackedFolder packed = cli::pack_folder(trip.string() + "/");
    EXPECT_EQ(packed.archive.filename(), "Trip.tar");
    EXPECT_TRUE(cli::is_folder_archive(packed.archive));
    // Counts a.txt, empty.bin, run.sh and the nested file; folders and the two kept links are not
    // included.
    EXPECT_EQ(packed.files, 4);
    std::string notes;
    for (const auto& note : packed.left_out)
        notes += note + "\n";
    EXPECT_EQ(packed.left_out.size(), 4u) << notes;
    for (const char* name :
         {"Trip/link-out", "Trip/link-absolute", "Trip/link-through", "Trip/pipe"})
        EXPECT_NE(notes.find(name), std::string::npos) << name;
    EXPECT_NE(notes.find("Trip/pipe: it is a device, FIFO or socket"), std::string::npos) << notes;
    EXPECT_NE(notes.find("Trip/link-out -> ../outside.txt: it leads outside"), std::string::npos)
        << notes;

    fs::path downloads = dir / "downloads";
    fs::create_directories(downloads);
    // The archive's own size serves as the byte limit. With its headers it is well above the 21
    // bytes of content, so the limit does not interfere.
    auto size = static_cast<std::int64_t>(fs::file_size(packed.archive));
    fs::path first = cli::unpack_folder(packed.archive, downloads, "Trip", size);
    fs::path second = cli::unpack_folder(packed.archive, downloads, "Trip", size);
    EXPECT_EQ(first, downloads / "Trip");
    EXPECT_EQ(second, downloads / "Trip (1)");

    // The maps are compared whole, so a left-out link or the FIFO turning up after unpacking would
    // fail as surely as a missing file.
    std::map<std::string, std::string> expected = {
        {"a.txt", "file:alpha"},
        {"empty.bin", "file:"},
        {"run.sh", "file:#!/bin/sh\n +x"},
        {"empty folder", "dir"},
        {"sub", "dir"},
        {"sub/up", "link:.."},
        {"sub/deeper", "dir"},
        {"sub/deeper/报告 ü.txt", "file:nested"},
        {"link-in", "link:sub/deeper/报告 ü.txt"},
    };
    EXPECT_EQ(test::describe_tree(first), expected);
    EXPECT_EQ(test::describe_tree(second), expected);
    // Only the two folders: the private staging folders are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 2);
    // The packing folder goes with its owner.
    fs::path packing_dir = packed.dir.path();
    { cli::PackedFolder gone = std::move(packed); }
    // The path was copied before the move, and the new owner died at the closing brace, so the
    // folder must be gone while the moved-from object still exists.
    EXPECT_FALSE(fs::exists(packing_dir));
}

TEST_F(FolderArchiveTest, OnlyAnArchiveWithTheMarkerIsAFolder) {
    fs::path plain = dir / "plain.tar";
    write_archive(plain, {{"T/", AE_IFDIR, ""}, {"T/a", AE_IFREG, "x"}});
    EXPECT_FALSE(cli::is_folder_archive(plain));
    // Five bytes are less than one 512-byte tar header. This file and the missing one must both
    // give false rather than an exception.
    write_text(dir / "short.tar", "ustar");
    EXPECT_FALSE(cli::is_folder_archive(dir / "short.tar"));
    EXPECT_FALSE(cli::is_folder_archive(dir / "missing.tar"));
    fs::create_directories(dir / "T");
    // An empty folder gets the marker too. The temporary PackedFolder lives until the end of the
    // full expression, so its archive still exists while it is being read.
    EXPECT_TRUE(cli::is_folder_archive(cli::pack_folder(dir / "T").archive));

    EXPECT_EQ(cli::folder_name_for("Trip.tar"), "Trip");
    EXPECT_EQ(cli::folder_name_for("Trip (1).tar"), "Trip (1)");
    // Removing the extension here would leave an empty folder name, so the name is kept whole.
    EXPECT_EQ(cli::folder_name_for(".tar"), ".tar");
}

TEST_F(FolderArchiveTest, HostileEntriesAreRefusedAndLeaveNothingBehind) {
    // An absolute path inside the TempDir, so that a write that escaped would land where the check
    // after each case looks.
    const std::string evil = (dir / "evil").string();
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* refusal;
        // Ample for the tiny contents here; only the two oversize rows lower it to 50.
        std::int64_t max_bytes = 1000;
    };
    // The limit covers the running total: two files of 40 bytes each fit in 50 alone, but together
    // make 80, so the refusal names the second, T/b.
    const std::vector<Case> cases = {
        {"absolute path", {{"T/", AE_IFDIR, ""}, {evil, AE_IFREG, "x"}}, "an absolute path: "},
        {"dot-dot", {{"T/../../../evil", AE_IFREG, "x"}}, "climbs out with \"..\""},
        {"link out",
         {{"T/l", AE_IFLNK, "../../evil"}},
         "a link that leads outside the folder: T/l"},
        {"absolute link", {{"T/l", AE_IFLNK, evil}}, "a link that leads outside the folder"},
        // Each link alone stays inside; followed together they climb out.
        {"link chain",
         {{"T/sub/up", AE_IFLNK, ".."}, {"T/x", AE_IFLNK, "sub/up/../../evil"}},
         "a link that leads outside the folder: T/x"},
        // Written through a link that leads out: refused before any byte lands outside.
        {"write through a link",
         {{"T/up", AE_IFLNK, "../.."}, {"T/up/evil", AE_IFREG, "x"}},
         "a path through a link or a file: T/up/evil"},
        {"hard link", {{"T/a", AE_IFREG, "x"}, {"T/h", AE_IFREG, evil, true}}, "a hard link: T/h"},
        {"device", {{"T/null", AE_IFCHR, ""}}, "a device, FIFO or socket: T/null"},
        {"fifo", {{"T/pipe", AE_IFIFO, ""}}, "a device, FIFO or socket: T/pipe"},
        {"oversize", {{"T/big", AE_IFREG, std::string(100, 'b')}}, "more data than the offer", 50},
        {"oversize in all",
         {{"T/a", AE_IFREG, std::string(40, 'a')}, {"T/b", AE_IFREG, std::string(40, 'b')}},
         "more data than the offer announced: T/b",
         50},
        {"second top",
         {{"T/a", AE_IFREG, "x"}, {"U/b", AE_IFREG, "y"}},
         "a second top folder: U/b"},
        {"twice", {{"T/a", AE_IFREG, "x"}, {"T/a", AE_IFREG, "y"}}, "appears twice: T/a"},
        {"empty", {}, "no folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path archive = dir / "hostile.tar";
        fs::path downloads = dir / "downloads";
        fs::create_directories(downloads);
        write_archive(archive, c.entries);
        try {
            cli::unpack_folder(archive, downloads, "T", c.max_bytes);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << "unpacked";
        } catch (const FolderRefused& refused) {
            // Matching the reason shows that the intended rule refused the archive, not some other
            // one that happened to apply first.
            EXPECT_NE(std::string(refused.what()).find(c.refusal), std::string::npos)
                << refused.what();
        }
        EXPECT_TRUE(fs::is_empty(downloads));
        // symlink_status looks at the name itself; a plain exists would follow a dangling link
        // called evil and report nothing there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "evil")));
        fs::remove_all(downloads);
    }
}

TEST_F(FolderArchiveTest, ATruncatedArchiveIsRefused) {
    fs::create_directories(dir / "T");
    test::make_file(dir / "T" / "big.bin", 300000, 7);
    cli::PackedFolder packed = cli::pack_folder(dir / "T");
    // The cut falls inside the content of big.bin, whose header still announces 300000 bytes.
    fs::resize_file(packed.archive, 100000);
    fs::create_directories(dir / "downloads");
    // The limit equals the full file size, so the refusal must come from the missing data and not
    // from the limit. The part already read must not stay in downloads.
    EXPECT_THROW(cli::unpack_folder(packed.archive, dir / "downloads", "T", 300000), FolderRefused);
    EXPECT_TRUE(fs::is_empty(dir / "downloads"));
}

}  // namespace
}  // namespace maelstrand
