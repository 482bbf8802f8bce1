// One reply of the Redis server, owned (RAII over hiredis' redisReply), and the readers that turn
// it into the values callers expect (RESP2 shapes).
//
// Every reader fails with `CoreError::Redis` on a reply of another shape ("expected ..., got ...")
// and passes a server error reply on as `CoreError::Redis` carrying the server's text. None throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hiredis/hiredis.h>

#include "core/error/core_error.h"

namespace korvel::redis {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Owns a top-level reply. Element views (`ReplyView`) borrow from it.
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// A borrowed view of a reply or of one element of an array reply.
class ReplyView {
 public:
  explicit ReplyView(const redisReply* r) : r_(r) {}

  bool is_nil() const { return r_->type == REDIS_REPLY_NIL; }
  bool is_error() const { return r_->type == REDIS_REPLY_ERROR; }
  bool is_array() const { return r_->type == REDIS_REPLY_ARRAY; }
  bool is_integer() const { return r_->type == REDIS_REPLY_INTEGER; }
  // The text of a string, status or error reply; empty for other shapes.
  std::string_view raw_text() const;
  size_t size() const { return is_array() ? r_->elements : 0; }
  ReplyView operator[](size_t i) const { return ReplyView(r_->element[i]); }

  // The server's error reply as an error; any other shape gives success.
  Status as_status() const;
  // Bulk or status text; must be valid UTF-8.
  Result<std::string> text() const;
  // Bulk text or nil (none).
  Result<std::optional<std::string>> optional_text() const;
  // Bulk text as bytes, no UTF-8 check; nil is none.
  Result<std::optional<std::string>> optional_bytes() const;
  // An integer reply.
  Result<int64_t> integer() const;
  // An integer reply, or a bulk text holding a signed decimal integer; nil is none.
  Result<std::optional<int64_t>> optional_number() const;
  // A bulk text holding a floating-point number (ZSCORE); nil is none.
  Result<std::optional<double>> optional_double() const;
  // An array of texts (nil elements are an error).
  Result<std::vector<std::string>> text_list() const;
  // An array of texts or nils (MGET).
  Result<std::vector<std::optional<std::string>>> optional_text_list() const;
  // An array of bulk texts as bytes, no UTF-8 check (nil elements are an error): for stored values,
  // so one that is not UTF-8 is its reader's to refuse, not the whole reply's.
  Result<std::vector<std::string>> bytes_list() const;
  // An array of bulk texts as bytes or nils (MGET of stored values), no UTF-8 check.
  Result<std::vector<std::optional<std::string>>> optional_bytes_list() const;
  // An array alternating field and value (HGETALL).
  Result<std::map<std::string, std::string>> text_map() const;
  // The (next cursor, elements) pair of SCAN, SSCAN and ZSCAN.
  Result<std::pair<uint64_t, std::vector<std::string>>> scan_page() const;

  // "string", "array", "integer", "nil", "status" or "error".
  std::string_view type_name() const;

 private:
  CoreError shape_error(std::string_view expected) const;
  const redisReply* r_;
};

// Whether a server error reply says the server cannot answer yet but will (it is loading its data
// after a restart, a script is still running, a replica is not ready): such an error is transient
// like a lost connection, so the caller may try the same work again later.
bool is_transient_reply(std::string_view error_text);
// The server's error reply as an error, transient per is_transient_reply.
CoreError server_error(std::string_view error_text);

// An owned reply.
class Reply {
 public:
  explicit Reply(ReplyPtr r) : r_(std::move(r)) {}
  ReplyView view() const { return ReplyView(r_.get()); }

 private:
  ReplyPtr r_;
};

}  // namespace korvel::redis
