// The HTTP layer over WinHTTP, for Windows. Certificates are checked by the system (its trust
// store, the host name, the dates). Failures are worded as the libcurl backend words them, so
// that what a user reads does not depend on the platform.
#include <windows.h>
// after windows.h, which defines the types it uses
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/text_util.h"
#include "net/http.h"
#include "net/http_common.h"

namespace maelstrand {
namespace {

using namespace http_common;

// unique_ptr calls this for non-null handles only, so the null of a failed open is never passed to
// WinHttpCloseHandle.
struct InternetCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// UTF-8 to UTF-16 in two passes: the first call measures, the second fills. The length is passed
// explicitly, so no terminator is counted or written. A conversion that reports no size gives an
// empty string.
std::wstring widen(std::string_view text) {
    if (text.empty())
        return {};
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                            size);
    }
    return out;
}

// The way back from widen, with the same two passes; the size measured here is in UTF-8 bytes, not
// characters.
std::string narrow(std::wstring_view text) {
    if (text.empty())
        return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                            size, nullptr, nullptr);
    }
    return out;
}

// Where the authority of an absolute address ends (the first "/", "?" or "#" after "//").
std::size_t authority_end(const std::string& url, std::size_t authority_start) {
    auto end = url.find_first_of("/?#", authority_start);
    return end == std::string::npos ? url.size() : end;
}

// What a request line names: the path and query as written, without the fragment.
std::wstring request_target(const std::string& url, const HttpUrl& parsed) {
    // The written scheme and the parsed one differ at most in case, so the parsed length plus
    // three for "://" finds the authority in the original text.
    std::size_t start = authority_end(url, parsed.scheme.size() + 3);
    std::string target = url.substr(start, url.find('#', start) - start);
    if (target.empty() || target.front() == '?')
        target.insert(0, "/");
    return widen(target);
}

// What a failed call leaves to say, in libcurl's words for the same failures.
struct Attempt {
    // Borrowed, so the parsed address must outlive the attempt.
    const HttpUrl& url;
    double timeout_seconds;
    // Taken when the attempt is constructed, which makes the wait reported for a failed connect
    // include the preparation of the request.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Set once the reply's head has arrived; it decides how fail() words a lost connection.
    bool got_reply = false;
    // Written by on_status when the system refuses a certificate, read by fail() once the call has
    // returned its error.
    DWORD secure_failure_flags = 0;
};

// Several flags can be set together and the first match wins: a certificate with both a wrong name
// and a past date is reported for its name. With no flag recorded the text is the general connect
// error.
std::string certificate_problem(DWORD flags) {
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
        return "SSL: no alternative certificate subject name matches target host name";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
        return "SSL certificate problem: certificate has expired";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
        return "SSL certificate problem: certificate revoked";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
        return "SSL certificate problem: unable to get local issuer certificate";
    if (flags & (WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
                 WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)) {
        return "SSL certificate problem: the certificate was not accepted";
    }
    return "SSL connect error";
}

// WinHTTP's own error codes have their texts in winhttp.dll, the rest come from the system's
// table, so both sources are searched. An error without a text is reported by its number.
std::string system_message(DWORD error) {
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through this argument, hence the cast; the buffer must go back through LocalFree.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  GetModuleHandleW(L"winhttp.dll"), error, 0,
                                  reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length && text)
        message = std::string(trim_blanks(narrow(std::wstring_view(text, length))));
    if (text)
        LocalFree(text);
    return message.empty() ? "error " + std::to_string(error) : message;
}

// Turns a Windows error into the exception the caller sees. Lack of memory becomes std::bad_alloc,
// everything else an HttpTransportError, which is also the type that makes perform() drop its
// connection.
[[noreturn]] void fail(DWORD error, const Attempt& attempt) {
    using namespace std::chrono;
    switch (error) {
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            throw std::bad_alloc();
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            throw HttpTransportError("Could not resolve host: " + attempt.url.host);
        case ERROR_WINHTTP_CANNOT_CONNECT: {
            auto waited =
                duration_cast<milliseconds>(steady_clock::now() - attempt.started).count();
            throw HttpTransportError("Failed to connect to " + attempt.url.host + " port " +
                                     std::to_string(attempt.url.port) + " after " +
                                     std::to_string(waited) + " ms: Couldn't connect to server");
        }
        case ERROR_WINHTTP_TIMEOUT: {
            // Rounded up to whole seconds and at least one, as the libcurl backend sets its limit:
            // 2.5 reads as 3, 0.001 as 1.
            long seconds = std::max(1L, static_cast<long>(std::ceil(attempt.timeout_seconds)));
            throw HttpTransportError(
                "Operation too slow. Less than 1 bytes/sec transferred the last " +
                std::to_string(seconds) + " seconds");
        }
        case ERROR_WINHTTP_CONNECTION_ERROR:
            throw HttpTransportError(attempt.got_reply ? "Recv failure: Connection was reset"
                                                       : "Empty reply from server");
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
            throw HttpTransportError("Weird server reply");
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            throw HttpTransportError(certificate_problem(attempt.secure_failure_flags));
        case ERROR_WINHTTP_REDIRECT_FAILED:
            throw HttpTransportError("Maximum (10) redirects followed");
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            throw HttpTransportError("URL using bad/illegal format or missing URL");
        default:
            throw HttpTransportError("WinHTTP failure: " + system_message(error));
    }
}

// Must directly follow the Windows call it judges, because another call in between could replace
// the value GetLastError() returns.
void check(BOOL ok, const Attempt& attempt) {
    if (!ok)
        fail(GetLastError(), attempt);
}

// WinHttpSetOption takes numeric options by address and size, so the value needs a variable to
// point at.
void set_number(HINTERNET handle, DWORD option, DWORD value, const Attempt& attempt) {
    check(WinHttpSetOption(handle, option, &value, sizeof(value)), attempt);
}

// Keeps the flags of a certificate the system refused, for the failure text.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD size) {
    // The context is the address of the Attempt that perform() hands to WinHttpSendRequest; it is
    // zero for a notification that comes before that.
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context && info &&
        size >= sizeof(DWORD)) {
        reinterpret_cast<Attempt*>(context)->secure_failure_flags = *static_cast<DWORD*>(info);
    }
}

// Joins the headers as WinHTTP expects them, one "Name: value" line each. The check has to come
// first: a line break inside a value would otherwise start a header of its own.
std::wstring header_block(const HttpHeaders& headers) {
    std::string block;
    for (const auto& [name, value] : headers) {
        check_header(name, value);
        block += name + ": " + value + "\r\n";
    }
    return widen(block);
}

// Reads one text item of the reply head, or gives an empty string when the item is absent or
// cannot be read.
std::wstring query_text(HINTERNET request, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    // The call without a buffer is meant to fail with this error and leave the needed size in
    // bytes, terminator included.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
        return {};
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    // After success the size no longer counts the terminator, so this cuts it off. "HTTP/1.1"
    // first asks for 18 bytes, making 9 characters, then reports 16, leaving 8.
    text.resize(size / sizeof(wchar_t));
    return text;
}

// Fills in everything but the body; it needs a request whose WinHttpReceiveResponse has succeeded.
void read_reply_head(HINTERNET request, HttpResponse& response, const Attempt& attempt) {
    DWORD status = 0;
    DWORD size = sizeof(status);
    check(
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX),
        attempt);
    response.status = static_cast<long>(status);
    std::string version = narrow(query_text(request, WINHTTP_QUERY_VERSION));
    // Any other version text, or none, is reported as 0.
    response.http_version = version == "HTTP/1.0" ? 10 : version == "HTTP/1.1" ? 11 : 0;
    // The raw block of the final reply: its status line, then one header per line.
    std::string raw = narrow(query_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF));
    std::size_t at = 0;
    while (at < raw.size()) {
        // A last line without a line break runs to the end of the block; stepping two past it then
        // ends the loop.
        std::size_t end = raw.find("\r\n", at);
        if (end == std::string::npos)
            end = raw.size();
        std::string_view line(raw.data() + at, end - at);
        // The status line passes through as well: add_header_line answers it by clearing the still
        // empty list. The empty line that closes the block is skipped.
        if (!line.empty())
            add_header_line(response.headers, line);
        at = end + 2;
    }
}

// Appends pieces until a read succeeds with zero bytes, which is how WinHTTP signals the end of
// the body.
void read_body(HINTERNET request, HttpResponse& response, const Attempt& attempt) {
    constexpr DWORD PIECE = 64 * 1024;
    for (;;) {
        std::size_t before = response.body.size();
        // Makes room for a full piece, then shrinks to what arrived: a first read of 10000 bytes
        // takes the size from 65536 to 10000, and the next piece starts there. The write address
        // is computed anew each round because growing may move the buffer.
        response.body.resize(before + PIECE);
        DWORD got = 0;
        BOOL ok = WinHttpReadData(request, response.body.data() + before, PIECE, &got);
        response.body.resize(before + (ok ? got : 0));
        check(ok, attempt);
        if (got == 0)
            return;
    }
}

}  // namespace

// The handles form a chain: a request belongs to a connection, a connection to a session. The
// session holds the idle sockets, so keeping it between requests is what allows reuse.
struct HttpConnection::Impl {
    // Declared before the connection so that it is destroyed after it.
    InternetHandle session;
    InternetHandle connection;
    std::string origin;  // what `connection` is connected to

    // Closes the child handle before its parent and clears the origin, so the next request opens
    // both again.
    void reset() {
        connection.reset();
        session.reset();
        origin.clear();
    }

    // Returns a connection handle for the address, reusing the present one when it fits. The
    // handle stays owned by this object and is valid until the next connect_to() or reset().
    HINTERNET connect_to(const HttpUrl& url, bool fresh, const Attempt& attempt) {
        // A new session has no idle connections, so the request cannot go on a reused one.
        if (fresh)
            reset();
        // Opened on first use, then shared by later requests, including those to other origins.
        if (!session) {
            // The services are reached directly, never through a proxy of the system's settings.
            session.reset(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0));
            check(session != nullptr, attempt);
            DWORD protocols =
                WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
            // Windows before 11 does not know TLS 1.3 here; TLS 1.2 alone is then the floor.
            if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                  sizeof(protocols))) {
                // Reached when the pair of protocols was refused as a whole; a refusal of TLS 1.2
                // as well fails the request instead of going on with the system's defaults.
                set_number(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
                           WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, attempt);
            }
        }
        // The origin covers scheme, host and port, so a change in any of them needs a new handle.
        // It is stored only after the connect succeeded; a failed one leaves the handle null and
        // is tried again next time.
        if (!connection || origin != url.origin()) {
            connection.reset();
            std::wstring host = widen(url.host);
            // WinHTTP takes an IPv6 literal without its brackets.
            if (host.size() > 2 && host.front() == L'[' && host.back() == L']')
                host = host.substr(1, host.size() - 2);
            // The port fits the narrower type because parse_http_url refuses anything above 65535.
            // No network traffic happens yet: resolving and connecting wait for the send.
            connection.reset(WinHttpConnect(session.get(), host.c_str(),
                                            static_cast<INTERNET_PORT>(url.port), 0));
            check(connection != nullptr, attempt);
            origin = url.origin();
        }
        return connection.get();
    }
};

// This backend keeps no process-wide state; each HttpConnection opens its own session.
void http_global_init() {}

// A held request still answers the moment its data is there; a short hold only means one more
// request now and then, and a stop that waits at most this long.
double http_hold_limit_seconds() {
    return 2.0;
}

// No handle is opened here, so a failure to open one surfaces from perform(), not from
// construction.
HttpConnection::HttpConnection() : impl_(std::make_unique<Impl>()) {}
HttpConnection::~HttpConnection() = default;
// A move hands over impl_ and leaves the source without one; a moved-from connection must be
// assigned to before it performs again.
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;

// WinHTTP offers no wake-up of a request in progress that this layer uses yet: an interrupt
// ends the requests that have not started, and one in progress ends with its reply, which
// http_hold_limit_seconds() keeps near by bounding what such a request asks the server to hold.
HttpResponse HttpConnection::perform(const HttpRequest& request, HttpInterrupt& interrupt) {
    // The wake-up does nothing; registering serves to learn whether the interrupt has already
    // happened, before anything is sent.
    if (!interrupt.enter(this, [] {}))
        throw HttpTransportError("Request interrupted.");
    // Takes the registration back on every way out, exceptions included, since the interrupt
    // identifies it by this object's address.
    struct Leave {
        HttpInterrupt& interrupt;
        const void* request;
        ~Leave() { interrupt.leave(request); }
    } leave_on_exit{interrupt, this};
    return perform(request);
}

// Checks the request first, then obtains a connection, sends, and reads head and body in that
// order. The calls are synchronous, so the caller's body bytes are needed only until this returns.
HttpResponse HttpConnection::perform(const HttpRequest& request) {
    std::wstring headers = header_block(request.headers);
    auto url = parse_http_url(request.url);
    if (!url)
        throw HttpTransportError("URL using bad/illegal format or missing URL");
    // For plain http the file has no bearing on the request and is ignored.
    if (url->scheme == "https" && !request.ca_file.empty()) {
        throw HttpTransportError(
            "A CA file is not used on Windows: add its certificate to the Windows certificate "
            "store instead.");
    }
    // WinHTTP takes the length as a 32-bit DWORD; a larger body would be cut to a wrong length by
    // the cast further down.
    if (request.body && request.body->size() > std::numeric_limits<DWORD>::max())
        throw std::invalid_argument("HTTP request body is too large.");

    // Its address goes to the status callback and it refers to url, so both are declared outside
    // the try block: they outlive the request handle, which is closed when that block is left.
    Attempt attempt{*url, bounded_timeout_seconds(request.timeout_seconds)};
    HINTERNET connection = impl_->connect_to(*url, request.fresh_connection, attempt);
    // Leaving this block by an exception closes the request handle first, so the reset in the
    // handler closes the connection and session only after their child is gone.
    try {
        // Without these flags WinHTTP may escape characters itself; with them the server gets the
        // path and query exactly as request_target() gives them.
        DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
        if (url->scheme == "https")
            flags |= WINHTTP_FLAG_SECURE;
        // The null version stands for HTTP/1.1, and the default accept types mean that no Accept
        // header is added, in line with the libcurl backend.
        InternetHandle handle(WinHttpOpenRequest(
            connection, widen(request.method).c_str(), request_target(request.url, *url).c_str(),
            nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
        check(handle != nullptr, attempt);
        HINTERNET req = handle.get();

        // Each wait (resolving, connecting, every send and every receive) has the whole time-out,
        // the socket-style limit of the libcurl backend.
        double ms =
            std::min(attempt.timeout_seconds * 1000.0, double(std::numeric_limits<int>::max()));
        // The lower bound of one millisecond matters because WinHTTP reads zero as no time-out. At
        // the other end, 1e7 seconds would be 1e10 ms and is held to 2147483647, nearly 25 days.
        int timeout = static_cast<int>(std::llround(ms));
        check(WinHttpSetTimeouts(req, timeout, timeout, timeout, timeout), attempt);
        // Set in both cases because WinHTTP follows redirects by default; with NEVER the 3xx reply
        // itself goes back to the caller.
        set_number(req, WINHTTP_OPTION_REDIRECT_POLICY,
                   request.follow_redirects ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                                            : WINHTTP_OPTION_REDIRECT_POLICY_NEVER,
                   attempt);
        if (request.follow_redirects)
            set_number(req, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, 10, attempt);
        // No cookie jar and no automatic log-in: the replies are the callers' to interpret.
        set_number(req, WINHTTP_OPTION_DISABLE_FEATURE,
                   WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION, attempt);
        // The new session keeps this request off an older connection; switching keep-alive off
        // also keeps its own connection from being held for a later one.
        if (request.fresh_connection)
            set_number(req, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_KEEP_ALIVE, attempt);
        // Registered before the send because a refused certificate is reported while that call is
        // running.
        WinHttpSetStatusCallback(req, &on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

        void* body = nullptr;
        DWORD body_size = 0;
        // An empty body goes out like an absent one, as a null pointer with length zero.
        if (request.body && !request.body->empty()) {
            // The parameter is not const, but WinHTTP only reads from it.
            body = const_cast<std::byte*>(request.body->data());
            body_size = static_cast<DWORD>(request.body->size());
        }
        // The body size appears twice: as the bytes passed with this call and as the total that
        // Content-Length announces. They are equal because the whole body goes at once. The header
        // length counts characters, not bytes.
        check(WinHttpSendRequest(req,
                                 headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                 static_cast<DWORD>(headers.size()), body, body_size, body_size,
                                 reinterpret_cast<DWORD_PTR>(&attempt)),
              attempt);
        check(WinHttpReceiveResponse(req, nullptr), attempt);
        // From here on a lost connection means a reply broken off midway, no longer an empty one.
        attempt.got_reply = true;

        HttpResponse response;
        read_reply_head(req, response, attempt);
        // A reply to HEAD has no body, even when its Content-Length names one.
        if (request.method != "HEAD")
            read_body(req, response, attempt);
        return response;
    } catch (const HttpTransportError&) {
        // A connection that failed mid-request is not offered to the next one.
        impl_->reset();
        throw;
    }
}

namespace {

// The cast is required: std::isalnum is undefined for the negative values a plain char can hold.
bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Refuses control characters, the space and the delimiters listed. Bytes from 0x80 up pass, so a
// host name in UTF-8 reaches widen() intact.
bool is_host_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f &&
           std::string_view("<>\"{}|\\^`%/?#@").find(c) == std::string_view::npos;
}

}  // namespace

namespace http_common {

// Escapes byte by byte, so a character of several UTF-8 bytes gives several groups: "a b&é"
// becomes "a+b%26%C3%A9". Explicit ranges keep the result independent of the locale.
void append_form_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high half of the byte comes first: 0x26 gives "2", then "6". The unsigned loop
            // variable keeps both indexes within 0 to 15.
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
}

}  // namespace http_common

// The same reading of an address as the libcurl backend gives (its own URL parser there).
std::optional<HttpUrl> parse_http_url(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0 ||
        !std::all_of(url.begin(), url.begin() + colon, is_scheme_char)) {
        return std::nullopt;
    }
    HttpUrl parsed;
    parsed.scheme = ascii_lower(url.substr(0, colon));
    if (parsed.scheme != "http" && parsed.scheme != "https")
        return std::nullopt;
    std::size_t start = colon + 3;
    std::size_t end = authority_end(url, start);
    std::string authority = url.substr(start, end - start);
    // The last "@" counts, so a password that contains one is still removed whole.
    if (auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);  // credentials are dropped
    std::string port_text;
    // Colons inside brackets belong to the address, so a port is looked for only after the "]":
    // "[::1]:8080" gives the host "[::1]" and the port text "8080".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        parsed.host = authority.substr(0, close + 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port_text = rest.substr(1);
        }
        // Only hex digits, colons and dots may stand between the brackets, the dots for an
        // embedded IPv4 address; a zone suffix such as "%eth0" is refused.
        std::string inside = parsed.host.substr(1, parsed.host.size() - 2);
        if (inside.empty() ||
            inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return std::nullopt;
    } else {
        // Without a colon the whole authority is the host. With several, the first one splits:
        // "a:b:80" leaves "b:80" as the port text, which the digit check refuses.
        auto port_colon = authority.find(':');
        parsed.host = authority.substr(0, port_colon);
        if (port_colon != std::string::npos)
            port_text = authority.substr(port_colon + 1);
        if (!std::all_of(parsed.host.begin(), parsed.host.end(), is_host_char))
            return std::nullopt;
    }
    if (parsed.host.empty())
        return std::nullopt;
    if (port_text.empty()) {
        parsed.port = parsed.scheme == "https" ? 443 : 80;
    } else {
        // Five digits at most keep std::stoi from overflowing; 99999 still passes here and is
        // refused by the range check.
        if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        parsed.port = std::stoi(port_text);
        if (parsed.port > 65535)
            return std::nullopt;
    }
    std::size_t path_end = url.find_first_of("?#", end);
    parsed.path = url.substr(end, (path_end == std::string::npos ? url.size() : path_end) - end);
    if (parsed.path.empty())
        parsed.path = "/";
    return parsed;
}

}  // namespace maelstrand
