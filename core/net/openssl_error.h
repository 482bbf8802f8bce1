// OpenSSL's error queue as text.
#pragma once

#include <string>

namespace korvel::net {

// The text of the oldest error on this thread's OpenSSL error queue ("unknown TLS library error"
// when it is empty); clears the queue.
std::string openssl_error_text();

}  // namespace korvel::net
