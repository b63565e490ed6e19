// The HTTP layer over libcurl.
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <new>

#include "net/http_common.h"

namespace maelstrand {
namespace {

using namespace http_common;

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// The header list libcurl sends: the caller's headers plus removal lines for the defaults that
// libcurl would add on its own. An Expect: 100-continue on a large upload would stall every big
// chunk for a round trip (or a second, against a server that ignores it).
CurlSlistPtr build_header_list(const HttpHeaders& headers) {
    CurlSlistPtr list;
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr)
            throw std::bad_alloc();
        list.release();
        list.reset(grown);
    };
    for (const auto& [name, value] : headers) {
        check_header(name, value);
        // "Name;" is libcurl's way to send a header with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
        if (!has_header(headers, name))
            append(std::string(name) + ":");
    }
    return list;
}

// What libcurl's callbacks write into during one transfer. Callbacks must not throw through
// libcurl, so a failure is parked here and rethrown once the transfer has returned.
struct TransferState {
    CURL* handle = nullptr;
    HttpResponse response;
    std::exception_ptr failure;
};

// A body the reply announces is taken into one buffer of that size, not grown (and copied) as it
// arrives; a stated length is trusted that far only, and a larger body grows as it comes.
constexpr curl_off_t MAX_BODY_RESERVE = 80 * 1024 * 1024;
// Bytes a read from the connection may hand over at once: big bodies (file chunks) arrive in
// fewer calls, while a small reply still takes one read.
constexpr long RECEIVE_BUFFER_BYTES = 512 * 1024;

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    try {
        auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        Bytes& body = state->response.body;
        if (body.empty()) {
            curl_off_t length = -1;
            if (curl_easy_getinfo(state->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                    CURLE_OK &&
                length > 0 && static_cast<std::size_t>(length) > body.capacity())
                body.reserve(static_cast<std::size_t>(std::min(length, MAX_BODY_RESERVE)));
        }
        state->response.body.insert(state->response.body.end(), bytes, bytes + size * count);
        return size * count;
    } catch (...) {
        state->failure = std::current_exception();
        return 0;
    }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    try {
        add_header_line(state->response.headers, std::string_view(data, size * count));
        return size * count;
    } catch (...) {
        state->failure = std::current_exception();
        return 0;
    }
}

int http_version_number(long curl_version) {
    switch (curl_version) {
        case CURL_HTTP_VERSION_1_0:
            return 10;
        case CURL_HTTP_VERSION_1_1:
            return 11;
        case CURL_HTTP_VERSION_2_0:
            return 20;
        case CURL_HTTP_VERSION_3:
            return 30;
        default:
            return 0;
    }
}

template <typename Value>
void set_option(CURL* handle, CURLoption option, Value value) {
    CURLcode code = curl_easy_setopt(handle, option, value);
    if (code == CURLE_OUT_OF_MEMORY)
        throw std::bad_alloc();
    if (code != CURLE_OK) {
        throw std::logic_error(std::string("libcurl refused an option: ") +
                               curl_easy_strerror(code));
    }
}

void set_timeouts(CURL* handle, double timeout_seconds) {
    double seconds = bounded_timeout_seconds(timeout_seconds);
    set_option(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::llround(seconds * 1000)));
    // Below one byte a second for the whole timeout means the peer has stopped: the same rule
    // as a socket timeout on every read and write, while a steady slow transfer goes on.
    set_option(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set_option(handle, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(seconds))));
}

void set_method_and_body(CURL* handle, const HttpRequest& request) {
    if (request.body) {
        // POSTFIELDS points at the caller's bytes (no copy); a null pointer would make libcurl
        // read the body from standard input instead.
        static const char empty = 0;
        const void* data = request.body->empty() ? static_cast<const void*>(&empty)
                                                 : static_cast<const void*>(request.body->data());
        set_option(handle, CURLOPT_POST, 1L);
        set_option(handle, CURLOPT_POSTFIELDS, data);
        set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body->size()));
        if (request.method != "POST")
            set_option(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        return;
    }
    if (request.method == "HEAD") {
        set_option(handle, CURLOPT_NOBODY, 1L);
        return;
    }
    set_option(handle, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET")
        set_option(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

void set_request_options(CURL* handle, const HttpRequest& request, curl_slist* headers,
                         TransferState& state, char* error_buffer) {
    set_option(handle, CURLOPT_ERRORBUFFER, error_buffer);
    set_option(handle, CURLOPT_URL, request.url.c_str());
    set_option(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Worker threads come and go: libcurl must not use signals for its own time-outs.
    set_option(handle, CURLOPT_NOSIGNAL, 1L);
    set_option(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The services are reached directly, never through a proxy named in the environment.
    set_option(handle, CURLOPT_PROXY, "");
    set_option(handle, CURLOPT_MAXCONNECTS, 1L);
    set_option(handle, CURLOPT_FRESH_CONNECT, request.fresh_connection ? 1L : 0L);
    set_option(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    if (request.follow_redirects)
        set_option(handle, CURLOPT_MAXREDIRS, 10L);
    if (!request.ca_file.empty())
        set_option(handle, CURLOPT_CAINFO, request.ca_file.c_str());
    set_timeouts(handle, request.timeout_seconds);
    set_method_and_body(handle, request);
    set_option(handle, CURLOPT_HTTPHEADER, headers);
    set_option(handle, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
    set_option(handle, CURLOPT_WRITEFUNCTION, &on_body);
    set_option(handle, CURLOPT_WRITEDATA, static_cast<void*>(&state));
    set_option(handle, CURLOPT_HEADERFUNCTION, &on_header);
    set_option(handle, CURLOPT_HEADERDATA, static_cast<void*>(&state));
}

std::string failure_text(CURLcode code, const char* error_buffer) {
    std::string_view detail = trim_blanks(error_buffer);
    return detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail);
}

}  // namespace

double http_hold_limit_seconds() {
    return std::numeric_limits<double>::infinity();
}

void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (code != CURLE_OK) {
            throw std::runtime_error(std::string("libcurl set-up failed: ") +
                                     curl_easy_strerror(code));
        }
    });
}

struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;

// Every request runs through the connection's own multi handle, interruptible or not, so both
// kinds share its one kept-alive connection (an easy handle performed on its own would keep a
// second one in a cache of its own).
struct HttpConnection::Impl {
    CurlEasyPtr handle;
    CurlMultiPtr multi;
};

namespace {

// Runs the easy handle through the connection's multi handle, whose poll an interrupt (when
// there is one) can wake from another thread.
CURLcode perform_on(CURL* handle, CURLM* multi, const HttpInterrupt* interrupt, bool& interrupted) {
    CURLMcode added = curl_multi_add_handle(multi, handle);
    if (added != CURLM_OK)
        throw std::runtime_error(std::string("libcurl refused a transfer: ") +
                                 curl_multi_strerror(added));
    struct Remove {
        CURLM* multi;
        CURL* handle;
        ~Remove() { curl_multi_remove_handle(multi, handle); }
    } remove_on_exit{multi, handle};
    for (;;) {
        if (interrupt && interrupt->interrupted()) {
            interrupted = true;
            return CURLE_ABORTED_BY_CALLBACK;
        }
        int running = 0;
        CURLMcode code = curl_multi_perform(multi, &running);
        if (code != CURLM_OK)
            throw std::runtime_error(std::string("libcurl failed: ") + curl_multi_strerror(code));
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle)
                return message->data.result;
        }
        if (running == 0)
            return CURLE_OK;
        // Woken early by an interrupt; otherwise socket activity or libcurl's own timers.
        code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        if (code != CURLM_OK)
            throw std::runtime_error(std::string("libcurl failed: ") + curl_multi_strerror(code));
    }
}

}  // namespace

HttpConnection::HttpConnection() : impl_(std::make_unique<Impl>()) {
    http_global_init();
    impl_->handle.reset(curl_easy_init());
    impl_->multi.reset(curl_multi_init());
    if (!impl_->handle || !impl_->multi)
        throw std::bad_alloc();
}

HttpConnection::~HttpConnection() = default;
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;

HttpResponse HttpConnection::perform(const HttpRequest& request) {
    return run(request, nullptr);
}

HttpResponse HttpConnection::perform(const HttpRequest& request, HttpInterrupt& interrupt) {
    return run(request, &interrupt);
}

HttpResponse HttpConnection::run(const HttpRequest& request, HttpInterrupt* interrupt) {
    CurlSlistPtr headers = build_header_list(request.headers);
    TransferState state;
    state.handle = impl_->handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* handle = impl_->handle.get();
    // Nothing set for this request may outlive it (the buffer, the list, the callbacks' data).
    // A reset keeps the handle's idle connection and TLS session cache.
    struct ResetOptions {
        CURL* handle;
        ~ResetOptions() { curl_easy_reset(handle); }
    } reset_on_exit{handle};
    curl_easy_reset(handle);
    set_request_options(handle, request, headers.get(), state, error_buffer);
    CURLcode code = CURLE_OK;
    bool interrupted = false;
    CURLM* multi = impl_->multi.get();
    if (interrupt) {
        if (!interrupt->enter(this, [multi] { curl_multi_wakeup(multi); }))
            throw HttpTransportError("Request interrupted.");
        struct Leave {
            HttpInterrupt& interrupt;
            const void* request;
            ~Leave() { interrupt.leave(request); }
        } leave_on_exit{*interrupt, this};
        code = perform_on(handle, multi, interrupt, interrupted);
    } else {
        code = perform_on(handle, multi, nullptr, interrupted);
    }
    if (interrupted)
        throw HttpTransportError("Request interrupted.");
    if (state.failure)
        std::rethrow_exception(state.failure);
    if (code != CURLE_OK)
        throw HttpTransportError(failure_text(code, error_buffer));
    long version = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &state.response.status);
    curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
    state.response.http_version = http_version_number(version);
    return std::move(state.response);
}

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr)
        return std::nullopt;
    return std::string(CurlText(text).get());
}

}  // namespace

namespace http_common {

// curl's escaping, with the space that it writes as %20 turned into "+".
void append_form_escaped(std::string& out, std::string_view text) {
    if (text.empty())
        return;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("Form field is too long.");
    // The handle is ignored by every curl this builds with.
    CurlText escaped(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
    if (!escaped)
        throw std::bad_alloc();
    std::string_view rest(escaped.get());
    for (std::size_t space = rest.find("%20"); space != std::string_view::npos;
         space = rest.find("%20")) {
        out.append(rest.substr(0, space));
        out += '+';
        rest.remove_prefix(space + 3);
    }
    out.append(rest);
}

}  // namespace http_common

std::optional<HttpUrl> parse_http_url(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
    if (!handle)
        throw std::bad_alloc();
    // Any scheme parses here so that the check below, not libcurl's build, decides.
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    HttpUrl parsed;
    parsed.scheme = url_part(handle.get(), CURLUPART_SCHEME).value_or("");
    parsed.host = url_part(handle.get(), CURLUPART_HOST).value_or("");
    if ((parsed.scheme != "http" && parsed.scheme != "https") || parsed.host.empty()) {
        return std::nullopt;
    }
    // libcurl also takes one to three slashes after the colon ("https:///path" would name the
    // host "path"); an address names a host only as scheme://host.
    std::size_t authority = parsed.scheme.size() + 3;
    if (url.compare(parsed.scheme.size(), 3, "://") != 0 || url.size() <= authority ||
        url[authority] == '/') {
        return std::nullopt;
    }
    auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port)
        return std::nullopt;
    parsed.port = std::stoi(*port);
    parsed.path = url_part(handle.get(), CURLUPART_PATH).value_or("/");
    return parsed;
}

}  // namespace maelstrand
