#include "net/relay_client.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text_util.h"
#include "net/http.h"

namespace maelstrand {
namespace {

// One calling thread's connection to the relay, for every kind of request it makes: its held
// requests and the others between them share it. Only its own thread uses it; the registry
// merely keeps it findable and releasable.
struct Connection {
    std::optional<HttpConnection> connection;

    void close() { connection.reset(); }

    HttpConnection& open() {
        if (!connection)
            connection.emplace();
        return *connection;
    }
};

class SlotRegistry;

// The registries in which the current thread has a slot, so that the thread's end releases
// them. Holds them weakly: a client may be gone long before a worker thread ends.
class ThreadSlots {
  public:
    ThreadSlots() = default;
    ThreadSlots(const ThreadSlots&) = delete;
    ThreadSlots& operator=(const ThreadSlots&) = delete;
    ~ThreadSlots();
    void remember(const std::shared_ptr<SlotRegistry>& registry);

  private:
    std::vector<std::weak_ptr<SlotRegistry>> registries_;
};

#ifdef _WIN32
// GCC's thread_local objects on Windows are destroyed after their emulated storage is gone, so a
// destructor there would read freed memory. The thread's slots live on the heap instead, in
// fiber-local storage, whose callback is handed the object itself when the thread ends.
void WINAPI release_thread_slots(void* slots) {
    delete static_cast<ThreadSlots*>(slots);
}

ThreadSlots& this_thread_slots() {
    static const DWORD index = FlsAlloc(&release_thread_slots);
    if (index == FLS_OUT_OF_INDEXES)
        throw std::runtime_error("No fiber-local storage is left for the relay connections.");
    auto* slots = static_cast<ThreadSlots*>(FlsGetValue(index));
    if (!slots) {
        auto owned = std::make_unique<ThreadSlots>();
        if (!FlsSetValue(index, owned.get()))
            throw std::runtime_error("The relay connections of a thread could not be kept.");
        slots = owned.release();
    }
    return *slots;
}
#else
thread_local ThreadSlots thread_slots;

ThreadSlots& this_thread_slots() {
    return thread_slots;
}
#endif

// The slots of one client, one per calling thread. The mutex guards only the map (lookup,
// insert, erase), never a request.
class SlotRegistry : public std::enable_shared_from_this<SlotRegistry> {
  public:
    Connection& for_this_thread() {
        ThreadSlots* owner = &this_thread_slots();
        {
            std::lock_guard lock(mutex_);
            if (auto found = slots_.find(owner); found != slots_.end())
                return *found->second;
        }
        // Only this thread inserts under its own key, so nothing can have come in between.
        auto slot = std::make_unique<Connection>();
        Connection& created = *slot;
        {
            std::lock_guard lock(mutex_);
            slots_.emplace(owner, std::move(slot));
        }
        owner->remember(shared_from_this());
        return created;
    }

    void release(const ThreadSlots* owner) {
        std::unique_ptr<Connection> released;
        {
            std::lock_guard lock(mutex_);
            auto node = slots_.extract(owner);
            if (node)
                released = std::move(node.mapped());
        }
        // The connection closes here, outside the lock.
    }

  private:
    std::mutex mutex_;
    std::unordered_map<const ThreadSlots*, std::unique_ptr<Connection>> slots_;
};

ThreadSlots::~ThreadSlots() {
    for (const auto& weak : registries_) {
        if (auto registry = weak.lock())
            registry->release(this);
    }
}

void ThreadSlots::remember(const std::shared_ptr<SlotRegistry>& registry) {
    std::erase_if(registries_, [&](const auto& weak) {
        auto held = weak.lock();
        return !held || held == registry;
    });
    registries_.push_back(registry);
}

enum class Shape { json, bytes };

struct RelayCall {
    RelayCall(std::string method_, std::string path_)
        : method(std::move(method_)), path(std::move(path_)) {}

    std::string method;
    std::string path;   // API path, after the base path
    std::string query;  // form-encoded, empty for none
    Shape shape = Shape::json;
    std::optional<double> timeout;  // the client's own when absent
    std::optional<std::span<const std::byte>> body;
    HttpHeaders extra_headers;
    bool may_repeat = false;  // a second copy does no harm
    bool waits = false;       // the relay holds it: interruptible
};

// Chunk transfers are byte requests with the long transfer timeout.
RelayCall chunk_call(std::string method, std::string path) {
    RelayCall call(std::move(method), std::move(path));
    call.shape = Shape::bytes;
    call.timeout = TRANSFER_TIMEOUT_SECONDS;
    return call;
}

// A message post is the one request that must never reach the relay twice, unless its caller
// says a copy does no harm: the relay may have stored it even though no reply came back.
int attempts_for(const RelayCall& call) {
    bool repeatable = call.may_repeat || call.method == "GET" || call.method == "DELETE" ||
                      call.path.find("/chunks/") != std::string::npos;
    return repeatable ? 2 : 1;
}

bool connection_must_close(const HttpResponse& response) {
    if (response.http_version < 11)
        return true;
    auto connection = response.header("Connection");
    return connection && ascii_lower(trim_text(*connection)) == "close";
}

// Milliseconds are as fine as a hold needs to be.
std::string seconds_text(double seconds) {
    auto millis = static_cast<std::int64_t>(std::llround(seconds * 1000));
    std::string text = std::to_string(millis / 1000);
    if (millis % 1000 != 0) {
        std::string fraction = std::to_string(1000 + millis % 1000).substr(1);
        while (fraction.back() == '0')
            fraction.pop_back();
        text += "." + fraction;
    }
    return text;
}

std::string session_path(std::string_view session_id) {
    return "/v1/sessions/" + std::string(session_id);
}

std::string chunk_path(std::string_view session_id, std::string_view file_id, std::int64_t index) {
    return session_path(session_id) + "/files/" + std::string(file_id) + "/chunks/" +
           std::to_string(index);
}

}  // namespace

struct RelayClient::Impl {
    std::string base_url;
    double default_timeout = DEFAULT_TIMEOUT_SECONDS;
    std::string origin;
    std::string base_path;
    std::string ca_file;
    HttpHeaders common_headers;
    std::shared_ptr<SlotRegistry> slots = std::make_shared<SlotRegistry>();
    std::atomic<double> wait_seconds{0};
    mutable HttpInterrupt interrupt;

    HttpRequest build_request(const RelayCall& call) const {
        HttpRequest request;
        request.timeout_seconds = call.timeout.value_or(default_timeout);
        request.method = call.method;
        request.url = origin + base_path + call.path;
        if (!call.query.empty())
            request.url += "?" + call.query;
        request.headers = common_headers;
        if (call.shape == Shape::json) {
            request.headers.emplace_back("Accept", "application/json");
            if (call.body)
                request.headers.emplace_back("Content-Type", "application/json");
        }
        request.headers.insert(request.headers.end(), call.extra_headers.begin(),
                               call.extra_headers.end());
        request.body = call.body;
        request.ca_file = ca_file;
        // A single-attempt request goes on a new connection: libcurl would otherwise resend it
        // by itself when a reused connection dies before the reply.
        request.fresh_connection = attempts_for(call) == 1;
        return request;
    }

    HttpResponse send(const RelayCall& call) const {
        HttpRequest request = build_request(call);
        Connection& slot = slots->for_this_thread();
        std::string last_error;
        for (int attempt = 0, attempts = attempts_for(call); attempt < attempts; ++attempt) {
            try {
                HttpConnection& connection = slot.open();
                HttpResponse response = call.waits ? connection.perform(request, interrupt)
                                                   : connection.perform(request);
                if (connection_must_close(response))
                    slot.close();
                if (response.status >= 400) {
                    throw RelayError("Relay error " + std::to_string(response.status) + ": " +
                                         utf8_replace_invalid(response.body_text()),
                                     static_cast<int>(response.status));
                }
                return response;
            } catch (const HttpTransportError& error) {
                slot.close();
                last_error = error.what();
            }
        }
        throw RelayError("Could not reach relay at " + base_url + ": " + last_error);
    }

    json send_json(RelayCall call, const std::optional<json>& payload = std::nullopt) const {
        std::string text;
        if (payload) {
            text = payload->dump();
            call.body = as_body(text);
        }
        std::string body = send(call).body_text();
        require_utf8(body);
        try {
            return json::parse(body);
        } catch (const json::parse_error&) {
            throw RelayError("Relay returned invalid JSON.");
        }
    }
};

namespace {

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

void add_if_set(HttpHeaders& headers, std::string_view name, const std::string& value) {
    if (!value.empty())
        headers.emplace_back(std::string(name), value);
}

}  // namespace

RelayClient::RelayClient(const std::string& base_url, double timeout, const std::string& access_key,
                         const std::string& relay_token, const std::string& ca_file)
    : base_url_(strip_trailing_slashes(base_url)),
      timeout_(timeout),
      access_key_(trim_text(access_key)),
      relay_token_(trim_text(relay_token)),
      ca_file_(ca_file),
      impl_(std::make_unique<Impl>()) {
    auto parsed = parse_http_url(base_url);
    if (!parsed)
        throw RelayError("Invalid relay URL: " + base_url);
    impl_->base_url = base_url_;
    impl_->default_timeout = timeout_;
    impl_->origin = parsed->origin();
    impl_->base_path = strip_trailing_slashes(parsed->path);
    impl_->ca_file = ca_file_;
    impl_->common_headers.emplace_back("User-Agent", std::string(USER_AGENT));
    add_if_set(impl_->common_headers, RELAY_KEY_HEADER, access_key_);
    add_if_set(impl_->common_headers, RELAY_TOKEN_HEADER, relay_token_);
}

RelayClient::~RelayClient() = default;

json RelayClient::health() {
    json reply = impl_->send_json(RelayCall("GET", "/health"));
    double announced = 0;
    if (reply.is_object()) {
        if (auto wait = reply.find("wait"); wait != reply.end() && wait->is_number())
            announced = std::max(0.0, wait->get<double>());
    }
    impl_->wait_seconds = std::isfinite(announced) ? announced : 0.0;
    return reply;
}

double RelayClient::wait_seconds() const {
    return std::min(impl_->wait_seconds.load(), http_hold_limit_seconds());
}

void RelayClient::interrupt_waits() {
    impl_->interrupt.interrupt();
}

void RelayClient::release_this_thread() {
    impl_->slots->release(&this_thread_slots());
}

json RelayClient::post_message(std::string_view session_id, const json& message, bool may_repeat) {
    RelayCall call("POST", session_path(session_id) + "/messages");
    call.may_repeat = may_repeat;
    return impl_->send_json(std::move(call), message);
}

json RelayClient::get_messages(std::string_view session_id, std::int64_t after,
                               std::optional<std::string> exclude, double wait_seconds) {
    std::vector<std::pair<std::string, std::string>> query = {{"after", std::to_string(after)}};
    if (exclude && !exclude->empty())
        query.emplace_back("exclude", *exclude);
    RelayCall call("GET", session_path(session_id) + "/messages");
    if (wait_seconds > 0) {
        query.emplace_back("wait", seconds_text(wait_seconds));
        call.waits = true;
        call.timeout = wait_seconds + timeout_;
    }
    call.query = form_urlencode(query);
    json reply = impl_->send_json(std::move(call));
    if (!reply.is_object())
        throw RelayError("Relay returned an invalid messages response.");
    auto messages = reply.find("messages");
    if (messages == reply.end())
        return json::array();
    if (!messages->is_array())
        throw RelayError("Relay returned an invalid messages response.");
    return std::move(*messages);
}

void RelayClient::upload_chunk(std::string_view session_id, std::string_view file_id,
                               std::int64_t index, const Bytes& data) {
    RelayCall call = chunk_call("POST", chunk_path(session_id, file_id, index));
    call.body = as_body(data);
    call.extra_headers.emplace_back("Content-Type", "application/octet-stream");
    impl_->send(call);
}

Bytes RelayClient::download_chunk(std::string_view session_id, std::string_view file_id,
                                  std::int64_t index, bool retain_until_ack, double wait_seconds) {
    RelayCall call = chunk_call("GET", chunk_path(session_id, file_id, index));
    if (retain_until_ack)
        call.extra_headers.emplace_back(std::string(RETAIN_CHUNK_HEADER), "1");
    if (wait_seconds > 0) {
        call.extra_headers.emplace_back(std::string(WAIT_HEADER), seconds_text(wait_seconds));
        call.waits = true;
    }
    return impl_->send(call).body;
}

bool RelayClient::delete_chunk(std::string_view session_id, std::string_view file_id,
                               std::int64_t index) {
    json reply = impl_->send_json(RelayCall("DELETE", chunk_path(session_id, file_id, index)));
    return !(reply.is_object() && reply.contains("deleted") && reply["deleted"].is_boolean() &&
             !reply["deleted"].get<bool>());
}

}  // namespace maelstrand
