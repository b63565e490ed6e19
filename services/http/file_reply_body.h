// FileReplyBody: a Beast body type that sends an open file as a reply body. The server sends
// the file with sendfile after the header; the body's writer, which reads the file in large
// pieces (a chunk of tens of MiB goes out in few system calls without ever being held in
// memory whole), serves where that call cannot take the file.
//
// Threading: a body and its writer belong to the connection that sends them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "services/http/files.h"

namespace maelstrand::http {

struct FileReplyBody {
    struct value_type {
        UniqueFd file;
        std::uint64_t size = 0;  // sent from offset 0 up to here
    };

    static std::uint64_t size(const value_type& body) { return body.size; }

    class writer {
      public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, const value_type& body)
            : body_(body) {}

        void init(boost::beast::error_code& ec);
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec);

      private:
        const value_type& body_;
        std::vector<char> buffer_;
        std::uint64_t offset_ = 0;
    };
};

}  // namespace maelstrand::http
