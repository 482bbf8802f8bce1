/*
 * Builds the EVAL and EVALSHA commands and runs a script by its digest. invoke_script sends
 * EVALSHA, loads the text when the server lacks it, sends the same command once more and turns a
 * remaining error reply into a failure. invoke_script_int adds the integer check on top.
 */
#include "core/redis/script.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "core/redis/wrong_type.h"

namespace korvel::redis {
namespace {

std::string sha1_hex(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  hex.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// The key count precedes the keys because the server splits the rest by it: keys {a, b} and args
// {x} give "2 a b x".
Command script_command(std::string_view verb, std::string_view body, const std::vector<std::string>& keys,
                       const std::vector<std::string>& args) {
  Command c(verb);
  c.arg(body).arg(keys.size()).args(keys).args(args);
  return c;
}

}  // namespace

// sha1_ hashes text_, not the moved-from parameter, so text_ must stay declared before sha1_.
Script::Script(std::string text) : text_(std::move(text)), sha1_(sha1_hex(text_)) {}

bool is_noscript(std::string_view error_text) { return error_text.starts_with("NOSCRIPT"); }

Command evalsha_command(const Script& script, const std::vector<std::string>& keys,
                        const std::vector<std::string>& args) {
  return script_command("EVALSHA", script.sha1(), keys, args);
}

Command eval_command(const Script& script, const std::vector<std::string>& keys,
                     const std::vector<std::string>& args) {
  return script_command("EVAL", script.text(), keys, args);
}

Result<std::string> script_load(Connection& conn, const Script& script) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command{"SCRIPT", "LOAD"}.arg(script.text())));
  return r.view().text();
}

Result<Reply> invoke_script(Connection& conn, const Script& script, const std::vector<std::string>& keys,
                            const std::vector<std::string>& args) {
  const std::vector<Command> one{evalsha_command(script, keys, args)};
  KORVEL_ASSIGN_OR_RETURN(std::vector<Reply> replies, conn.exchange(one));
  if (replies.front().view().is_error() && is_noscript(replies.front().view().raw_text())) {
    // Nothing ran on NOSCRIPT, so sending again does not apply the script twice.
    KORVEL_TRY(script_load(conn, script));
    KORVEL_ASSIGN_OR_RETURN(replies, conn.exchange(one));
  }
  // Taken after the resend, which replaces `replies` and frees what an earlier view would point
  // to.
  const ReplyView v = replies.front().view();
  if (v.is_error()) return script_error(conn, keys, v.raw_text());
  return std::move(replies.front());
}

// A reply of another type fails after the script has run, so its writes stay.
Result<int64_t> invoke_script_int(Connection& conn, const Script& script, const std::vector<std::string>& keys,
                                  const std::vector<std::string>& args) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, invoke_script(conn, script, keys, args));
  return r.view().integer();
}

}  // namespace korvel::redis
