// Token buckets in `rate_limits`, one row per key, taken all or none.
//
// Keys carry no namespace at this level: callers build scoped keys themselves. A bucket row is
// created by the first take of its key and rewritten by every later take, refused ones included.
//
// Failures: CoreError::pool (no connection) or CoreError::storage (the transaction rolls back).
// Thread-safety: each take is one "BEGIN IMMEDIATE" transaction, so concurrent takes of any process
// never consume the same tokens twice.
#pragma once

#include <cstdint>
#include <string>

#include "core/error/core_error.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// The outcome of one take: whether the count was taken, and the level to store.
struct BucketTake {
  bool taken = false;
  double tokens = 0;
};

// The bucket arithmetic at `now`, given the stored level and refill time: the bucket refills at
// `refill_rate` tokens per second since `last_refill` (nothing when the clock went back), capped at
// `max_tokens` (no cap when it is NaN; a NaN level becomes max_tokens), then gives `count` tokens
// when it holds at least that many (a NaN level never does).
BucketTake refill_and_take(double tokens, int64_t last_refill, int64_t now, uint32_t count, double max_tokens,
                           double refill_rate);

// Takes `count` tokens from the bucket `key`: true when taken. A missing bucket starts full
// (max_tokens) and is stored with the caller's max_tokens and refill_rate; an existing one keeps its
// stored max_tokens and refill_rate, while the arithmetic uses the caller's. Every take stores the
// new level with last_refill = now.
Result<bool> acquire_rate_limit(const sql::SqlPool& pool, const std::string& key, uint32_t count, double max_tokens,
                                double refill_rate);

}  // namespace korvel::sql_common
