// Server-side Lua scripts, sent by their SHA-1 digest.
//
// A script's values reach it only through KEYS and ARGV, never pasted into its text. Invoking sends
// EVALSHA; when the server answers NOSCRIPT (its script cache does not hold the digest) the text is
// loaded with SCRIPT LOAD and EVALSHA is sent once more, with no further retry. A NOSCRIPT reply
// leaves the connection usable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/redis/connection.h"
#include "core/redis/reply.h"

namespace korvel::redis {

class Script {
 public:
  explicit Script(std::string text);

  const std::string& text() const { return text_; }
  // 40 lower-case hexadecimal characters.
  const std::string& sha1() const { return sha1_; }

 private:
  std::string text_;
  std::string sha1_;
};

// Runs `script` with `keys` and `args`; returns its reply. A server error (the script's own error
// included) is `CoreError::Redis`.
Result<Reply> invoke_script(Connection& conn, const Script& script, const std::vector<std::string>& keys,
                            const std::vector<std::string>& args);

// Sends "SCRIPT LOAD" with the script's text; returns the digest the server reports.
Result<std::string> script_load(Connection& conn, const Script& script);

// "EVALSHA" <digest> <number of keys> <keys...> <args...>.
Command evalsha_command(const Script& script, const std::vector<std::string>& keys,
                        const std::vector<std::string>& args);
// "EVAL" <text> <number of keys> <keys...> <args...>, for a script sent inside a pipeline.
Command eval_command(const Script& script, const std::vector<std::string>& keys,
                     const std::vector<std::string>& args);

// Whether a server error reply says the digest is not loaded.
bool is_noscript(std::string_view error_text);

}  // namespace korvel::redis
