/*
 * Builds the kinds of reply a handler can return: text in memory, an open file, or a poll to be
 * answered later. Each factory fills only the members its kind needs and leaves the others, such
 * as an unset status, at their defaults.
 */
#include "services/http/response.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace maelstrand::http {

Response Response::json(const nlohmann::json& value, unsigned status) {
    // The replace handler swaps invalid UTF-8 for a replacement character, where dump would
    // otherwise throw.
    return json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

Response Response::json_text(std::string text, unsigned status) {
    Response reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.body = std::move(text);
    return reply;
}

Response Response::text(unsigned status, std::string text) {
    Response reply;
    reply.status = status;
    reply.body = std::move(text);
    return reply;
}

Response Response::from_file(UniqueFd fd, std::string content_type) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read the reply file");
    }
    Response reply;
    reply.content_type = std::move(content_type);
    reply.file.emplace();
    reply.file->file = std::move(fd);
    // The size is fixed here; FileReplyBody's writer reports an error if the file turns out
    // shorter when it is read.
    reply.file->size = static_cast<std::uint64_t>(info.st_size);
    return reply;
}

Response Response::later(LongPoll poll) {
    Response reply;
    reply.long_poll = std::make_shared<LongPoll>(std::move(poll));
    return reply;
}

}  // namespace maelstrand::http
