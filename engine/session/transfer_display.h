// What the front ends show of a transfer: the display statuses ("Preparing", "Streaming",
// "Sent", "Downloading", "Verifying", "Received", ...) and the texts of the columns of a
// transfers list (size, percent, speed, time left), so that every front end tells the user the
// same thing about the same event.
//
// Statuses come from the machine members of the session's transfer events ("step", "phase",
// "direction", "percent"), never from the words of a text: a file called "streaming.txt" must
// not make a download look streamed.
//
// Threading: pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace maelstrand {

// "0 B", "1023 B", "1.0 KB", ... up to "TB"; one decimal above bytes, rounded half to even from
// the double value, the unit chosen before rounding (1048575 gives "1024.0 KB"). A negative size
// gives its whole number of bytes.
std::string _format_bytes(std::int64_t size);
// A whole number (or text holding one) cut to 0..100 with "%"; the empty text for anything else.
std::string _format_percent(const json& value);
// "1.5 KB/s"; the empty text for zero, negative or unreadable values.
std::string _format_speed(const json& value);
// "0:59", "1:01:01"; the empty text for zero, negative or unreadable values.
std::string _format_eta(const json& value);

// A transfer the peer cancelled (its cancel came, or its receipt said so).
inline constexpr const char* CANCELED_BY_PEER_STATUS = "Canceled by peer";

// "Sent", "Failed", "Canceled", "Canceled by peer", "Declined" and "Received": a transfer in one
// of these changes no more, and shows no speed and no time left.
bool is_finished_status(std::string_view status);

// The display status of a "transfer" event. A send goes "Preparing" (hash pass, offer),
// "Encrypting" (to an older peer, before its first chunk), "Streaming" (streamed to the relay or
// sent directly) or "Uploading" (any other line), and "Sent" at its end; a download goes
// "Resuming" or "Downloading" at its start and over the relay, "Streaming" directly, and
// "Verifying" from 100 %.
std::string progress_status(const json& payload);

}  // namespace maelstrand
