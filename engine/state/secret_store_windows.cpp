// The secret store on Windows: the operating system's per-user data protection. With no extra
// entropy and no flags the protection is bound to the Windows user account that protected the
// secret; no key of the client's own takes part.
// windows.h first: wincrypt.h uses its types.
#include <windows.h>

#include <wincrypt.h>

#include <memory>
#include <string>

#include "core/crypto.h"
#include "state/secret_store.h"
#include "state/secret_store_backend.h"

#ifdef _MSC_VER
#pragma comment(lib, "crypt32.lib")
#endif

namespace maelstrand {
namespace detail {
namespace {

using DataBlob = DATA_BLOB;

constexpr const wchar_t* DESCRIPTION = L"MaelstrandTransfer";

// Releases memory that the data-protection calls allocated for the caller.
struct LocalFreeDeleter {
    void operator()(void* memory) const {
        if (memory)
            LocalFree(memory);
    }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

DataBlob input_blob(Bytes& buffer) {
    return DataBlob{static_cast<DWORD>(buffer.size()), buffer.empty() ? nullptr : buffer.data()};
}

Bytes copy_out(const DataBlob& blob) {
    return Bytes(blob.pbData, blob.pbData + blob.cbData);
}

}  // namespace

std::string platform_protect(const Bytes& secret) {
    return std::string(DPAPI_PREFIX) + b64e(_dpapi_protect(secret));
}

std::optional<Bytes> platform_unprotect(std::string_view value) {
    if (value.starts_with(LOCAL_PREFIX)) {
        throw SecretStoreError(
            "This saved secret was protected with a key kept on another computer and cannot be "
            "read here.");
    }
    if (!value.starts_with(DPAPI_PREFIX))
        return std::nullopt;
    return _dpapi_unprotect(b64d(value.substr(DPAPI_PREFIX.size())));
}

}  // namespace detail

Bytes _dpapi_protect(const Bytes& data) {
    Bytes buffer = data;  // the call takes a non-const pointer to the input
    detail::DataBlob input = detail::input_blob(buffer);
    detail::DataBlob output{0, nullptr};
    if (!CryptProtectData(&input, detail::DESCRIPTION, nullptr, nullptr, nullptr, 0, &output)) {
        throw SecretStoreError("Windows was unable to encrypt the saved key.");
    }
    detail::LocalMemory release_output(output.pbData);
    return detail::copy_out(output);
}

Bytes _dpapi_unprotect(const Bytes& data) {
    Bytes buffer = data;
    detail::DataBlob input = detail::input_blob(buffer);
    detail::DataBlob output{0, nullptr};
    LPWSTR description = nullptr;
    if (!CryptUnprotectData(&input, &description, nullptr, nullptr, nullptr, 0, &output)) {
        throw SecretStoreError("Windows was unable to decrypt the saved key.");
    }
    // Declared in this order so that the description is released before the output buffer.
    detail::LocalMemory release_output(output.pbData);
    detail::LocalMemory release_description(description);
    return detail::copy_out(output);
}

}  // namespace maelstrand
