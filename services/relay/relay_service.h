// RelayService: the relay's HTTP API over a RelayStore.
//
//   GET    /health                                                -> {"ok":true,...,"node":NAME}
//   POST   /v1/sessions/{session_id}/messages                     -> {"ok":true,"seq":N,...}
//   GET    /v1/sessions/{session_id}/messages?after=N&exclude=ID  -> {"messages":[...]}
//   POST   /v1/sessions/{session_id}/files/{file_id}/chunks/{index}  -> {"ok":true}
//   GET    same path                                              -> the chunk's bytes
//   DELETE same path                                              -> {"ok":true,"deleted":B}
//
// Each session route checks the path's identifiers (400), then asks the AccessPolicy, then the
// limits that the headers already show (413, 507), all before a body is read; an upload is
// checked again against the storage limits while its body arrives, so one without a declared
// length stops at the limit too. Message replies share one budget of memory: while many
// replies wait for readers that do not read, new ones are cut short (one message at least),
// and the client goes on from the last message it got. A chunk served
// without "X-Maelstrand-Retain-Chunk: 1" is deleted once it was sent whole. Deleting a chunk
// that is not stored succeeds too, so that a client may repeat a DELETE whose reply it lost.
//
// Waiting (an extension that /health announces with "wait", the longest hold in seconds, unless
// it is switched off): a message poll with the query member wait=SECONDS answers at once when
// there are messages to give, else as soon as one is posted, else after the hold with an empty
// list; a chunk download with the header "X-Maelstrand-Wait: SECONDS" answers as soon as the
// chunk is stored, else with 404 after the hold. Holds longer than the relay allows are cut to
// its longest; a session holds a bounded number of requests at once, and one more is told 429.
// Switched off, both the member and the header are ignored.
//
// Threading: handlers run on the server's I/O threads at once; the service holds no state of
// its own beyond its settings and the list of held requests, and the store, the policy and the
// list are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "services/http/byte_budget.h"
#include "services/http/router.h"
#include "services/relay/access_policy.h"
#include "services/relay/relay_store.h"
#include "services/relay/waiters.h"

namespace maelstrand::relay {

inline constexpr std::string_view RETAIN_CHUNK_HEADER = "X-Maelstrand-Retain-Chunk";
inline constexpr std::string_view WAIT_HEADER = "X-Maelstrand-Wait";

// The time stores record, in Unix seconds.
std::int64_t unix_now();

struct RelayLimits {
    std::uint64_t max_message_bytes = 64 * 1024;
    // The largest encrypted chunk: 64 MiB of data plus nonce and tag.
    std::uint64_t max_chunk_bytes = (64ULL << 20) + 28;
    std::uint64_t max_chunk_index = 1'000'000;
    std::size_t messages_per_reply = 1000;
    std::size_t max_reply_bytes = 8 << 20;
    // Message reply bytes held at once for readers that have not taken them yet.
    std::uint64_t max_held_reply_bytes = 64 << 20;
    // The longest hold of a waiting request; 0 switches waiting off.
    std::int64_t max_wait_seconds = 30;
    std::size_t max_waits_per_session = 16;
};

// Who this relay is among several behind one proxy: /health names it, and so does the reply to a
// message post, so that a client whose session moved to another node sees it at once.
struct RelayIdentity {
    std::string node_name;  // empty: a relay alone, which names no node
};

class RelayService {
  public:
    // `store` and `access` must outlive the server that serves these routes.
    RelayService(RelayStore& store, const AccessPolicy& access, RelayLimits limits,
                 RelayIdentity identity = {});
    void add_routes(http::Router& router);

  private:
    std::optional<http::Response> admit(const http::Request& request) const;
    std::optional<http::Response> admit_upload(const http::Request& request) const;
    std::optional<http::Response> check_upload(const http::Request& request,
                                               std::uint64_t received) const;

    http::Response post_message(http::Request& request);
    http::Response get_messages(http::Request& request);
    http::Response put_chunk(http::Request& request);
    http::Response get_chunk(http::Request& request);
    http::Response delete_chunk(http::Request& request);

    ChunkKey chunk_key(const http::Request& request) const;
    // The messages reply; absent when there are none and `even_empty` is false.
    std::optional<http::Response> messages_reply(const std::string& session_id,
                                                 const MessageQuery& query, bool even_empty);
    std::optional<http::Response> chunk_reply(const ChunkKey& key, bool retain);
    // The hold a request asks for (0 for none), or the refusal of a malformed one.
    std::variant<std::chrono::milliseconds, http::Response> requested_wait(
        const std::optional<std::string>& text) const;

    RelayStore& store_;
    const AccessPolicy& access_;
    const RelayLimits limits_;
    const RelayIdentity identity_;
    http::ByteBudget reply_budget_;
    const std::shared_ptr<Waiters> waiters_;
};

}  // namespace maelstrand::relay
