// The receiving side's file names and partial files.
//
// File names in offers come from the peer: _safe_filename turns one into a single path
// component (no separator, no "." or "..", no control character, never empty), and every path
// the receiver builds under its destination folder comes from such a name and a validated file
// id. A received file never replaces a file that is already there.
//
// Threading: pure functions over the file system; any thread may call them. The partial file of
// a transfer belongs to the one download worker of its offer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/openssl_util.h"

namespace maelstrand {

// The nine characters < > : " / \ | ? * and every control character become "_"; then white
// space and full stops are trimmed from both ends; nothing left gives "received-file".
std::string _safe_filename(const std::string& name);

// destination_dir / "{filename}.{file_id}.part"
std::filesystem::path _partial_path(const std::filesystem::path& destination_dir,
                                    const std::string& filename, const std::string& file_id);

// `path` when it is free, else the first free "{stem} ({n}){suffix}" beside it for n = 1..999.
// Fails with "Too many files named like {filename}" when all are taken.
std::filesystem::path _unique_path(const std::filesystem::path& path);

// Moves the partial file to the first free name for `filename` in `destination_dir` and
// returns that path. A file that appears under the chosen name meanwhile is left alone and the
// next free name is taken.
std::filesystem::path _place_received_file(const std::filesystem::path& partial_path,
                                           const std::filesystem::path& destination_dir,
                                           const std::string& filename);

// Judges a partial file left by an earlier run: returns the chunk index to continue at (0 when
// there is nothing to keep; an unusable partial file is deleted) after feeding the kept prefix
// to `digest`.
std::int64_t _prepare_partial_download(const std::filesystem::path& partial_path, std::int64_t size,
                                       std::int64_t chunk_size, std::int64_t total_chunks,
                                       Sha256& digest);

}  // namespace maelstrand
