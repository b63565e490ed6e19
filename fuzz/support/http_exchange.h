// Serves HTTP requests given in wire form through a service's Router without a socket, in the
// order the services' HTTP server takes them: parse the header (400, 431), match the route
// (404, 405), hold the declared body length against the route's limit (413), ask the route's
// admission check, take the body into memory or into a temporary file (413, 400), call the
// handler (500 when it throws) and run the reply's after-send step. Requests follow one another
// as on one connection for as long as both sides keep it alive.
//
// Threading: one call serves its requests on the calling thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "services/http/router.h"

namespace maelstrand::fuzz {

// The status of each reply, in order. Bytes that do not make a whole request end the exchange
// like a client that went away mid-request: no reply.
std::vector<unsigned> serve_wire(const http::Router& router, std::string_view wire,
                                 const std::filesystem::path& upload_dir,
                                 std::size_t max_requests = 8);

}  // namespace maelstrand::fuzz
