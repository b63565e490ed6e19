#include "services/http/file_reply_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace maelstrand::http {

namespace {

constexpr std::uint64_t PIECE_BYTES = 256 * 1024;

}  // namespace

void FileReplyBody::writer::init(boost::beast::error_code& ec) {
    ec = {};
}

boost::optional<std::pair<FileReplyBody::writer::const_buffers_type, bool>>
FileReplyBody::writer::get(boost::beast::error_code& ec) {
    ec = {};
    if (offset_ >= body_.size)
        return boost::none;
    // Taken only now: a server that sends the file by other means never asks for a piece.
    if (buffer_.empty())
        buffer_.resize(static_cast<std::size_t>(std::min(body_.size, PIECE_BYTES)));
    auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), body_.size - offset_));
    ssize_t got = -1;
    do {
        got = ::pread(body_.file.get(), buffer_.data(), want, static_cast<off_t>(offset_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // A file shorter than announced cannot be sent: the connection must end.
        ec = boost::beast::error_code(got < 0 ? errno : EIO, boost::system::system_category());
        return boost::none;
    }
    offset_ += static_cast<std::uint64_t>(got);
    return std::make_pair(const_buffers_type(buffer_.data(), static_cast<std::size_t>(got)),
                          offset_ < body_.size);
}

}  // namespace maelstrand::http
