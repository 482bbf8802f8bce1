#include "core/storage/redis_backend/claim.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/error/retry_scope.h"
#include "core/log/log.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/cancel.h"
#include "core/storage/redis_backend/completion.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/execution_claims.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/topics.h"
#include "core/storage/sql_common/frame.h"
#include "core/storage/sql_common/unreadable_jobs.h"

namespace korvel::storage::redis_backend {

using redis::Connection;

namespace {

constexpr const char* kTarget = "korvel_core::storage::redis_backend";
constexpr std::string_view kExpiredError = "expired before execution";

// `doc` with the one occurrence of `from` replaced by `to`; nil when `from` is absent or repeated.
constexpr std::string_view kSwapOnceLua = R"lua(
local function swap_once(doc, from, to)
  local at = string.find(doc, from, 1, true)
  if not at then return nil end
  if string.find(doc, from, at + #from, true) then return nil end
  return string.sub(doc, 1, at - 1) .. to .. string.sub(doc, at + #from)
end
)lua";

// KEYS: pending set, Pending set, Running set, expiry index. ARGV: job prefix, archive prefix, debounce prefix,
// "Pending", "Running", "Complete", now, "1"/"0" namespace wanted, namespace, max, the work budget
// of this call, owner ('' for none), execution-claim prefix, claims-by-time key, the task filter
// ('' for every task, "only" or "except"), the task-index prefix, the number of task names k, the
// k names, the first band to walk ('' for all), the number of band starts n, n times {band, score,
// member, count, "1"/"0" settled, removes, releases ('' : not checked), "1"/"0" resume} (see
// below), the dependency check to resume (below: the job, '' for none, the cursor of the page of
// its dependencies it stopped in, the number c of that page's dependencies found complete and
// those c ids), then one fresh epoch per job wanted.
// Replies {claimed documents ('' for a document too large to send back: the caller reads it),
// claimed ids, expired ids, deferred ids, epochs ('' where another owner's claim was there),
// unreadable jobs as id and reason pairs, the walk (see below), the dependency check cut short
// (empty when none)}: a job is never Running without its execution claim.
//
// Only due entries are read. A pending score is a priority band (a multiple of 10^13) plus the
// due time, so each band's due entries lie between the band's lower edge and band + now; the
// script finds the next non-empty band with one lookup and reads only its due range, by rank
// (never a LIMIT offset). A band runs from band - 5x10^12 on, so a due time before 1970 still
// counts as due in its own band.
//
// The walk is bounded: it reads entries until the claim is full or the budget is spent (a decoded
// document or a dependency costs more than an index test, a claimed job as much again) and then
// replies where it stopped, so the caller goes on in another call and the server serves others in
// between. A job's dependencies are read a page at a time within the same budget: a check the
// budget cuts short stops the walk before that job and is replied as {job, the cursor of the page
// it stopped in, the dependencies of that page found complete}, which the next call, given it,
// resumes there (a complete dependency stays so). The job stays Pending, untaken, meanwhile. A band start
// {band, score, member, count, settled, removes, releases, resume} makes the walk of that band
// begin after that entry (found by its rank), valid only while it is still at that score, while
// the band holds no more than count entries up to it less the exits the walk marks (below) counted
// in the band since they stood at removes, and while they still count releases where that is
// given; else the band is walked from its edge, or, for resume (where the previous call of the
// same claim stopped), from that entry's score on, what lies before it no longer known. Settled says that every entry
// before it is one this claim never takes (another task of the filter, another namespace). The walk
// reply: {"1" when every due range was walked to its end else "0", the band it stopped in, the
// score and member of the last entry it left there ('' when none), "1"/"0" whether everything
// before that entry is settled, the entries of the band up to it, the exits the marks counted in
// the band as this call left them, and the marks' releases as it found them, then per band walked
// {band, score, member, count} of the last entry of the settled stretch from the band's edge (score
// '' when there is none, '?' when this walk began past entries it did not read), count being the
// entries of the band up to it, {score, member, count} of the last entry the walk left in the band
// before the first one it left as not yet due (score '' when none): nothing before it can be taken
// now, and the exits the marks counted in the band as this call left them}. The caller keeps these
// to start later claims past entries they would only pass over again.
//
// The walk marks, the hash "<pending set>:walks", keep such a start sound whatever enters the
// stretch before it: per band, the highest score a walk left an entry at (field: the band number),
// which this script raises; per band "removes:<band>", raised by every write that takes an entry
// out of the pending set at or below its band's mark, or moves one from there (note_pending_exit;
// a pipeline raises it for every entry it takes out; this script adds its own exits once per band
// as it ends, having read each band's marks once), so that a remembered stretch that holds no
// more entries than its walk found, less the exits counted since, has gained none: a job entering it while
// another leaves is seen, and an enqueue writes nothing but its job; "releases", raised when a
// completed job leaves pending dependents in the queue, so jobs a walk left waiting for a
// dependency are walked again whichever process completed it. A claim taking entries behind the
// marks (the usual case) changes neither.
//
// A claim of chosen tasks ("only") whose task indexes hold few jobs reads those jobs' pending
// scores and walks only the due ones among them, in score order.
//
// A large document is read as its head and tail around the payload array, which the script never
// reads or decodes; its claim patches the tail in place (SETRANGE). A document that cannot be read
// (not a text, not JSON, a field missing or of the wrong type, an unknown status included) is left
// as stored and reported, and the walk goes on to the jobs behind it; a dependency that cannot be
// read keeps its dependents waiting and is reported too.
//
// With a task filter, a job of a task the claim does not take is passed over before its document
// is read (its id looked up in the task indexes of the named tasks), and its decoded task name is
// checked again; it stays as stored, in its place.
const redis::Script& claim_script() {
  static const redis::Script script(stored_job_lua() + std::string(kSwapOnceLua) + R"lua(
local job_prefix, archived_prefix, debounce_prefix = ARGV[1], ARGV[2], ARGV[3]
local now = tonumber(ARGV[7])
local want_ns = ARGV[8] == '1'
local wanted_ns = ARGV[9]
local max = tonumber(ARGV[10])
local budget = tonumber(ARGV[11])
local pending_token = '"status":"' .. ARGV[4] .. '"'
local running_token = '"status":"' .. ARGV[5] .. '"'
local unreadable = {}
local spent = 0

local function present(v) return v ~= nil and v ~= cjson.null end

local function report(id, reason)
  table.insert(unreadable, id)
  table.insert(unreadable, reason)
end

-- Why a candidate is not decoded: 'later' when its due-time token says it is not due, 'settled'
-- when its namespace token says it is of another namespace; nil to decode it (every document
-- without the Pending token too, which only damage, reported below, or a hand-written layout
-- explains, as the jobs of a pending set are Pending).
local function not_worth_decoding(doc)
  if not string.find(doc, pending_token, 1, true) then return nil end
  local due = string.match(doc, '"scheduled_at":(%-?%d+)')
  if due and tonumber(due) > now then return 'later' end
  if want_ns and string.find(doc, '"namespace":null', 1, true) then return 'settled' end
  if not want_ns and string.find(doc, '"namespace":"', 1, true) then return 'settled' end
  return nil
end

local owner, claim_prefix, claims_by_time = ARGV[12], ARGV[13], ARGV[14]
local task_filter, task_index_prefix, named = ARGV[15], ARGV[16], tonumber(ARGV[17])
local named_tasks = {}
for i = 18, 17 + named do named_tasks[ARGV[i]] = true end
local walk_at = 18 + named
local from_band = tonumber(ARGV[walk_at])
local band_starts = {}
for i = 1, tonumber(ARGV[walk_at + 1]) do
  local at = walk_at + 2 + (i - 1) * 8
  band_starts[tonumber(ARGV[at])] = {score = ARGV[at + 1], member = ARGV[at + 2], count = tonumber(ARGV[at + 3]),
                                      settled = ARGV[at + 4] == '1', removes = tonumber(ARGV[at + 5]),
                                      releases = ARGV[at + 6], resume = ARGV[at + 7] == '1'}
end
-- The dependency check this call resumes: the job, the dependency page it stopped in and the
-- dependencies of that page it found complete.
local check_at = walk_at + 2 + tonumber(ARGV[walk_at + 1]) * 8
local check_id, check_cursor, check_done = ARGV[check_at], ARGV[check_at + 1], {}
for i = 1, tonumber(ARGV[check_at + 2]) do check_done[ARGV[check_at + 2 + i]] = true end
local first_epoch = check_at + 2 + tonumber(ARGV[check_at + 2])
-- A dependency check cut short by the budget: {job, page cursor, the page's dependencies found
-- complete...}, for the next call to resume.
local cut_check = {}

-- What this call found of each dependency it read: true when complete, 'live' or 'archived' when
-- not (where it was found), false when it cannot be read. Jobs waiting for the same dependency
-- read it once.
local dependencies = {}
local function dependency_state(dep)
  spent = spent + 4
  local stored, why = read_stored_job(job_prefix .. dep)
  local where = 'live'
  if stored == nil then
    stored, why = read_stored_job(archived_prefix .. dep)
    where = 'archived'
  end
  -- a dependency found neither live nor archived (removed by retention) counts as complete
  if stored == nil then return true end
  local job = stored
  if stored then job, why = decode_stored_job(stored) end
  if job == false then
    report(dep, why)
    return false
  end
  return job['status'] == ARGV[6] or where
end

-- Whether every dependency of job `id` is complete, read a page at a time within the budget; when
-- one is not, also 'later' when a live one does not list the job among its dependents yet (see
-- visit), and 'cut' when the budget ran out first (cut_check then says where the check stopped).
local function deps_complete(id)
  local cursor, done = '0', {}
  if id == check_id then cursor, done = check_cursor, check_done end
  -- where the check stops: the page, with what this call and the calls before it found complete
  local function cut_at(complete)
    cut_check = {id, cursor}
    for dep in pairs(done) do table.insert(cut_check, dep) end
    for _, dep in ipairs(complete) do
      if not done[dep] then table.insert(cut_check, dep) end
    end
    return false, 'cut'
  end
  repeat
    if spent >= budget then return cut_at({}) end
    spent = spent + 1
    local page = redis.call('SSCAN', job_prefix .. id .. ':depends_on', cursor, 'COUNT', 20)
    local complete = {}
    for _, dep in ipairs(page[2]) do
      if not done[dep] then
        local state = dependencies[dep]
        if state == nil then
          if spent >= budget then return cut_at(complete) end
          state = dependency_state(dep)
          dependencies[dep] = state
        end
        if state == false then return false end
        if state ~= true then
          if state == 'live' and redis.call('SISMEMBER', job_prefix .. dep .. ':dependents', id) == 0 then
            return false, 'later'
          end
          return false
        end
      end
      table.insert(complete, dep)
    end
    cursor, done = page[1], {}
  until cursor == '0'
  return true
end

local walks = KEYS[1] .. ':walks'
-- The marks' releases, read with the first band's marks (nil before).
local releases = nil
-- Per band, its walk mark and exit count as this call read them (one HMGET, with the releases the
-- first time), the mark as this call raised it, and the exits this call noted: they are added to
-- the count once, as the call ends.
local band_state = {}
local function state_of(band)
  local st = band_state[band]
  if st then return st end
  local field = string.format('%d', band)
  local got
  if releases == nil then
    got = redis.call('HMGET', walks, field, 'removes:' .. field, 'releases')
    releases = got[3] or '0'
  else
    got = redis.call('HMGET', walks, field, 'removes:' .. field)
  end
  st = {field = field, mark = tonumber(got[1] or '') or -math.huge, removes = tonumber(got[2] or '0'), noted = 0}
  band_state[band] = st
  return st
end
-- The exits the walk marks counted in a band, this call's included.
local function exits_of(band)
  local st = state_of(band)
  return st.removes + st.noted
end
-- An entry at `score` leaves the pending set: counted when it lies at or below its band's mark (as
-- note_pending_exit counts it).
local function note_exit(score)
  score = tonumber(score)
  local st = state_of(math.floor((score + 5e12) / 1e13))
  if score <= st.mark then st.noted = st.noted + 1 end
end

-- Whether a job of task `name` (or, by the task indexes, the job `id`) is one this claim takes.
local function task_taken(name)
  if task_filter == '' then return true end
  return (named_tasks[name] == true) == (task_filter == 'only')
end
local function indexed_as_taken(id)
  if task_filter == '' then return true end
  local listed = false
  for i = 18, 17 + named do
    if redis.call('SISMEMBER', task_index_prefix .. ARGV[i], id) == 1 then
      listed = true
      break
    end
  end
  return listed == (task_filter == 'only')
end

-- The execution claim of a job claimed for an owner: its epoch, or '' when another claim exists.
local function take_claim(id, epoch)
  if owner == '' then return '' end
  if not redis.call('SET', claim_prefix .. id, owner .. ':' .. ARGV[7] .. '.' .. epoch, 'NX', 'PX', 86400000) then
    return ''
  end
  redis.call('ZADD', claims_by_time, ARGV[7], id)
  return epoch
end

-- The stored document moved to Running: the patched text when it was read whole, '' when only its
-- tail was patched in place; nil when the patch does not apply (the job is deferred).
local function patch(key, stored)
  if not stored_once(stored.tail, '"status":') or not stored_once(stored.tail, '"started_at":') then return nil end
  local tail = swap_once(stored.tail, pending_token, running_token)
  if tail then tail = swap_once(tail, '"started_at":null', '"started_at":' .. ARGV[7]) end
  if not tail then return nil end
  if stored.whole then
    redis.call('SET', key, tail)
    return tail
  end
  if #tail < #stored.tail then return nil end
  redis.call('SETRANGE', key, stored.tail_at, tail)
  return ''
end

local claimed, claimed_ids, expired, deferred, epochs = {}, {}, {}, {}, {}

local function full() return #claimed + #deferred >= max end

-- One candidate: 'gone' when it left the pending set (claimed, or its document is gone),
-- 'settled' when this claim never takes it (another task, another namespace), 'later' when it is
-- not yet due (a score is a double: one due a millisecond or two after now can share the last
-- score of the due range), else 'kept'. A job waiting for a dependency that does not list it among
-- its dependents yet is 'later' too: its enqueue, a plain pipeline the server may run in parts, is
-- still being written, and that dependency's completion may not wake it, so no later claim may
-- start past it.
local function visit(id, score, task_checked)
  spent = spent + 1
  if not task_checked and not indexed_as_taken(id) then return 'settled' end
  local key = job_prefix .. id
  local stored, why = read_stored_job(key)
  if stored == nil then
    note_exit(score)
    redis.call('ZREM', KEYS[1], id)
    return 'gone'
  end
  if stored == false then
    report(id, why)
    return 'kept'
  end
  local skip = not_worth_decoding(stored.slim)
  if skip then return skip end
  spent = spent + 4
  local job
  job, why = decode_stored_job(stored)
  if not job then
    report(id, why)
    return 'kept'
  end
  local job_ns = nil
  if present(job['namespace']) then job_ns = job['namespace'] end
  local ns_ok = (want_ns and job_ns == wanted_ns) or (not want_ns and job_ns == nil)
  if not ns_ok or not task_taken(job['task_name']) then return 'settled' end
  if job['status'] ~= ARGV[4] then return 'kept' end
  if job['scheduled_at'] > now then return 'later' end
  if present(job['expires_at']) and now > job['expires_at'] then
    table.insert(expired, id)
    return 'kept'
  end
  if job['has_deps'] == true then
    local complete, not_yet = deps_complete(id)
    if not complete then return not_yet or 'kept' end  -- waits for a dependency
  end
  if redis.call('SREM', KEYS[2], id) == 0 then return 'kept' end  -- not Pending in the index
  local patched = patch(key, stored)
  if not patched then
    redis.call('SADD', KEYS[2], id)  -- left Pending for the engine to claim
    table.insert(deferred, id)
    return 'kept'
  end
  spent = spent + 5  -- the claim's writes and the document sent back cost about what its decode did
  redis.call('SADD', KEYS[3], id)
  note_exit(score)
  redis.call('ZREM', KEYS[1], id)
  if present(job['expires_at']) then redis.call('ZREM', KEYS[4], id) end
  if present(job['debounce_key']) then
    local segment = '-'
    if job_ns ~= nil then segment = string.len(job_ns) .. ':' .. job_ns end
    redis.call('ZREM', debounce_prefix .. segment .. ':' .. job['debounce_key'], id)
  end
  table.insert(claimed, patched)
  table.insert(claimed_ids, id)
  table.insert(epochs, take_claim(id, ARGV[first_epoch + #claimed]))
  return 'gone'
end

local BAND, HALF = 1e13, 5e12
local function num(x) return string.format('%.17g', x) end
local function band_of(score) return math.floor((score + HALF) / BAND) end
local function band_edge(band) return band * BAND - HALF end

local ended, stop_band, stop_score, stop_member, stop_settled, stop_count, stop_exits = '1', '', '', '', '0', '', ''

local walked = {}

-- A band start that still holds: the rank to begin at and whether it is settled; nil when it
-- does not. It holds while its entry is still at its score and no entry entered the band up to it:
-- the band holds no more entries up to it than it did, less the exits counted since.
local function start_after(band, start)
  if not start then return nil end
  state_of(band)
  if start.releases ~= '' and start.releases ~= releases then return nil end
  if redis.call('ZSCORE', KEYS[1], start.member) ~= start.score then return nil end
  local exits = exits_of(band) - start.removes
  if exits < 0 or redis.call('ZCOUNT', KEYS[1], num(band_edge(band)), start.score) + exits > start.count then
    return nil
  end
  return redis.call('ZRANK', KEYS[1], start.member) + 1, start.settled
end

-- Walks the due range of one band; false when it stopped before the range's end. `below`: the
-- entries before the band's edge when the caller knows it.
local function walk_band(band, below)
  local edge = band_edge(band)
  local start = band_starts[band]
  local rank, settled = start_after(band, start)
  local last_score, last_member = '', ''
  local settled_score, settled_member = '', ''
  -- the last entry left before the first one not yet due: nothing before it can be taken now, nor
  -- once that one is due
  local fruitless_score, fruitless_member, due_so_far = '', '', true
  -- whether this walk knows where the settled stretch of the band ends
  local known = true
  if rank then
    last_score, last_member = start.score, start.member
    fruitless_score, fruitless_member = start.score, start.member
    if settled then settled_score, settled_member = start.score, start.member else known = false end
  elseif start and start.resume then
    -- where the previous call stopped no longer holds (its entry left, or an entry entered before
    -- it): go on from its score; what lies before is no longer known
    rank, settled, known = redis.call('ZCOUNT', KEYS[1], '-inf', '(' .. start.score), false, false
    due_so_far = false
  else
    rank, settled = below or redis.call('ZCOUNT', KEYS[1], '-inf', '(' .. num(edge)), true
  end
  local last_rank = redis.call('ZCOUNT', KEYS[1], '-inf', num(band * BAND + now)) - 1
  local done = true
  -- a claimed job costs 10 of the budget: the first page holds what one call can take, and more
  local page_size = math.min(100, 2 * math.min(max, math.floor(budget / 10)) + 2)
  while rank <= last_rank do
    if full() or spent >= budget then
      done = false
      break
    end
    local page = redis.call('ZRANGE', KEYS[1], rank, math.min(rank + page_size - 1, last_rank), 'WITHSCORES')
    page_size = math.min(100, page_size * 4)
    if #page == 0 then break end
    local i = 1
    while i < #page do
      if full() or spent >= budget then break end
      local id, score = page[i], page[i + 1]
      local outcome = visit(id, score, false)
      -- a dependency check cut short: the walk stops before the job, for the next call to resume
      if outcome == 'cut' then break end
      if outcome == 'gone' then
        last_rank = last_rank - 1
      else
        rank = rank + 1
        last_score, last_member = score, id
        if outcome == 'later' then due_so_far = false end
        if due_so_far then fruitless_score, fruitless_member = score, id end
        if settled and outcome == 'settled' then
          settled_score, settled_member = score, id
        else
          settled = false
        end
      end
      i = i + 2
    end
  end
  local function counted(score)
    if score == '' then return '' end
    return tostring(redis.call('ZCOUNT', KEYS[1], num(edge), score))
  end
  if not known then settled_score = '?' end
  if last_score ~= '' then
    local st = state_of(band)
    if tonumber(last_score) > st.mark then
      redis.call('HSET', walks, st.field, last_score)
      st.mark = tonumber(last_score)
    end
  end
  -- the exit count, where a start this call reports is kept with it
  local exits = ''
  if (settled_score ~= '' and settled_score ~= '?') or fruitless_score ~= '' or (not done and last_score ~= '') then
    exits = tostring(exits_of(band))
  end
  for _, v in ipairs({tostring(band), settled_score, settled_member, counted(known and settled_score or ''),
                      fruitless_score, fruitless_member, counted(fruitless_score), exits}) do
    table.insert(walked, v)
  end
  if not done then
    ended, stop_band, stop_score, stop_member = '0', band, last_score, last_member
    stop_settled, stop_count, stop_exits = settled and '1' or '0', counted(last_score), exits
  end
  return done
end

-- Every due range, band by band from the lowest.
local function walk_bands()
  local from = '-inf'
  if from_band then from = num(band_edge(from_band)) end
  while true do
    local head = redis.call('ZRANGEBYSCORE', KEYS[1], from, '+inf', 'WITHSCORES', 'LIMIT', 0, 1)
    if #head == 0 then return end
    local band = band_of(tonumber(head[2]))
    -- the lowest entry of all lies in the first band walked from the lowest: none lies before it
    if tonumber(head[2]) <= band * BAND + now and not walk_band(band, from == '-inf' and 0 or nil) then return end
    from = num(band_edge(band + 1))
  end
end

-- A claim of chosen tasks with few jobs: their due pending entries, in score order; nil when the
-- task indexes hold too many jobs for that.
local function indexed_candidates()
  if task_filter ~= 'only' then return nil end
  local total = 0
  for i = 18, 17 + named do total = total + redis.call('SCARD', task_index_prefix .. ARGV[i]) end
  if total > budget then return nil end
  local due = {}
  for i = 18, 17 + named do
    for _, id in ipairs(redis.call('SMEMBERS', task_index_prefix .. ARGV[i])) do
      local score = redis.call('ZSCORE', KEYS[1], id)
      if score then
        score = tonumber(score)
        if score <= band_of(score) * BAND + now then table.insert(due, {score, id}) end
      end
    end
  end
  table.sort(due, function(a, b) return a[1] < b[1] or (a[1] == b[1] and a[2] < b[2]) end)
  return due
end

local chosen = indexed_candidates()
if chosen then
  -- the previous call of this claim visited the jobs before the one whose check it resumes
  local skip = false
  for _, entry in ipairs(chosen) do
    if entry[2] == check_id then skip = true end
  end
  for _, entry in ipairs(chosen) do
    if entry[2] == check_id then skip = false end
    if not skip then
      if full() then break end
      if visit(entry[2], entry[1], true) == 'cut' then
        ended = '0'
        break
      end
    end
  end
else
  walk_bands()
end
for _, st in pairs(band_state) do
  if st.noted > 0 then redis.call('HINCRBY', walks, 'removes:' .. st.field, st.noted) end
end
return {claimed, claimed_ids, expired, deferred, epochs, unreadable,
        {ended, tostring(stop_band), stop_score, stop_member, stop_settled, stop_count, stop_exits, releases or '',
         unpack(walked)}, cut_check}
)lua");
  return script;
}

// KEYS: job, Pending set, Running set, pending set[, debounce index]. ARGV: id, document, owner
// ('' for none), execution-claim key, claims-by-time key, now, epoch[, the expiry index when the
// job carries an expiry]. Replies 0 when the job was
// taken meanwhile, 1 when claimed, 2 when claimed while another owner's execution claim was there.
const redis::Script& deferred_claim_script() {
  static const redis::Script script(std::string(kPendingExitLua) + R"lua(
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
local answer = 1
if ARGV[3] ~= '' then
  if redis.call('SET', ARGV[4], ARGV[3] .. ':' .. ARGV[6] .. '.' .. ARGV[7], 'NX', 'PX', 86400000) then
    redis.call('ZADD', ARGV[5], ARGV[6], ARGV[1])
  else
    answer = 2
  end
end
redis.call('SET', KEYS[1], ARGV[2])
redis.call('SREM', KEYS[2], ARGV[1])
redis.call('SADD', KEYS[3], ARGV[1])
local score = redis.call('ZSCORE', KEYS[4], ARGV[1])
if score then note_pending_exit(KEYS[4], score) end
redis.call('ZREM', KEYS[4], ARGV[1])
if KEYS[5] then redis.call('ZREM', KEYS[5], ARGV[1]) end
if ARGV[8] then redis.call('ZREM', ARGV[8], ARGV[1]) end
return answer
)lua");
  return script;
}

// Takes job ARGV[1]'s entry out of the pending set KEYS[1], its exit noted.
const redis::Script& drop_entry_script() {
  static const redis::Script script(std::string(kPendingExitLua) + R"lua(
local score = redis.call('ZSCORE', KEYS[1], ARGV[1])
if score then
  note_pending_exit(KEYS[1], score)
  redis.call('ZREM', KEYS[1], ARGV[1])
end
return 0
)lua");
  return script;
}

// Undoes the claim of a job the claimer will not run. KEYS: job, execution claim, claims-by-time
// key, Running set, Pending set, the queue's pending set. ARGV: id, the execution claim's value
// ('' when the claim took none), "1" to put the job back in its queue's claim order or "0" to keep
// it out of it, the debounce prefix, the expiry index. The job is Pending again, its document as stored but for the
// claim's own marks (status, started_at), and the claim taken with it is released; with "1" it
// takes its place in the queue, its debounce index and the expiry index again. Replies 1 when undone, 0 when the job
// is no longer Running under that claim (another party settled or took it meanwhile).
//
// The score is the one `pending_score` gives: both sums are one rounding of the same exact value.
const redis::Script& undo_claim_script() {
  static const redis::Script script(stored_job_lua() + std::string(kSwapOnceLua) + std::string(kIndexExpiryLua) + R"lua(
local id = ARGV[1]
if ARGV[2] ~= '' and redis.call('GET', KEYS[2]) ~= ARGV[2] then return 0 end
if redis.call('SISMEMBER', KEYS[4], id) == 0 then return 0 end
local stored = read_stored_job(KEYS[1])
local job = stored and decode_stored_job(stored)
if not job or job['status'] ~= 'Running' then return 0 end
local tail = swap_once(stored.tail, '"status":"Running"', '"status":"Pending"')
local started = string.match(stored.tail, '"started_at":%-?%d+')
if tail and started then tail = swap_once(tail, started, '"started_at":null') end
if not tail then return 0 end
if stored.whole then
  redis.call('SET', KEYS[1], tail)
else
  redis.call('SET', KEYS[1], redis.call('GETRANGE', KEYS[1], 0, stored.tail_at - 1) .. tail)
end
redis.call('SREM', KEYS[4], id)
redis.call('SADD', KEYS[5], id)
if ARGV[2] ~= '' then
  redis.call('DEL', KEYS[2])
  redis.call('ZREM', KEYS[3], id)
end
if ARGV[3] == '1' then
  local priority = math.min(math.max(job['priority'], 0), 999)
  local score = job['scheduled_at'] + (1000 - priority) * 1e13
  redis.call('ZADD', KEYS[6], score, id)
  local debounce = job['debounce_key']
  if debounce ~= nil and debounce ~= cjson.null then
    local segment = '-'
    local ns = job['namespace']
    if ns ~= nil and ns ~= cjson.null then segment = string.len(ns) .. ':' .. ns end
    redis.call('ZADD', ARGV[4] .. segment .. ':' .. debounce, job['created_at'], id)
  end
  index_expiry(ARGV[5], id, job['expires_at'])
end
return 1
)lua");
  return script;
}

struct QueueClaim {
  std::vector<Job> claimed;
  std::vector<std::optional<int64_t>> epochs;  // per claimed job when claimed for an owner
  std::vector<Job> expired;
  std::vector<Job> dependents_ended;
};

std::optional<int64_t> epoch_of(std::string_view text) {
  int64_t v = 0;
  if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc()) return std::nullopt;
  return v;
}

// The server is asked again for about ten seconds while it cannot be reached.
constexpr int kUnreachableRounds = 40;
constexpr auto kUnreachablePause = std::chrono::milliseconds(250);

// `op` on a connection of the pool, run again while the server cannot be reached, for a while
// (unless this thread's storage calls may not retry: see RetryScope).
template <class Op>
auto while_unreachable(const redis::Store& b, Op&& op) -> decltype(op(std::declval<Connection&>())) {
  for (int round = 1;; ++round) {
    auto done = with_connection(b, op);
    if (done.ok() || !done.error().is_unreachable() || round == kUnreachableRounds || !retries_allowed()) return done;
    std::this_thread::sleep_for(kUnreachablePause);
  }
}

// Where the jobs of one claim script call came from: its queue's pending set and its claim time.
struct ClaimCall {
  const std::string& pending_set;
  int64_t now;
  const std::optional<std::string>& owner;
};

// Undoes the claim of job `id` (undo_claim_script); `claim_epoch` is the epoch the claim script
// replied for it ('' when it took no execution claim).
Status undo_claim(Connection& conn, const redis::Store& b, const ClaimCall& call, const std::string& id,
                  const std::string& claim_epoch, bool back_in_queue) {
  const std::string claim_value =
      call.owner && !claim_epoch.empty() ? *call.owner + ":" + std::to_string(call.now) + "." + claim_epoch : "";
  KORVEL_ASSIGN_OR_RETURN(
      const int64_t undone,
      redis::invoke_script_int(conn, undo_claim_script(),
                               {job_key(b, id), key(b, {"exec_claim", id}), key(b, {"exec_claims", "by_time"}),
                                status_key(b, JobStatus::Running), status_key(b, JobStatus::Pending), call.pending_set},
                               {id, claim_value, back_in_queue ? "1" : "0", key(b, {"jobs", "debounce", ""}),
                                expiry_index_key(b)}));
  if (undone == 0) KORVEL_LOG_WARN(kTarget, "job {} left its claim before the claim could be undone", id);
  return {};
}

// The jobs the claim script moved to Running, with their epochs when claimed for an owner. A
// document the script left out of its reply (too large to send back) is read here. No job the
// claimer will not run is left Running under its claim, where nothing would take it while the
// claimer lives:
// - a document that does not decode (a fault the script's checks cannot see, such as a damaged
//   byte in a large payload) is put back to Pending as stored, out of its queue's claim order, and
//   logged like every unreadable job: it is never claimed again, and its data stays for the user;
// - a document that cannot be read back (the connection failed) is read again on another
//   connection, and when that fails too the job is given back to its queue for another claim. When
//   even that fails (the server stays away) the job is logged and stays Running under the claim,
//   as the other outage paths leave theirs.
// The other claimed jobs are returned whatever becomes of one.
Status take_claimed(Connection& conn, const redis::Store& b, const ClaimCall& call, const std::vector<std::string>& docs,
                    const std::vector<std::string>& ids, const std::vector<std::string>& epochs, QueueClaim& out) {
  if (docs.size() != ids.size() || (call.owner && epochs.size() != ids.size())) {
    return CoreError::redis(RedisError{"Response was of incompatible type - the lists of a claim differ in length"});
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    const std::string epoch = call.owner ? epochs[i] : std::string();
    Result<std::optional<Job>> job = std::optional<Job>();
    if (docs[i].empty()) {
      job = load_job(conn, b, id);
      if (!job.ok() && !sql_common::is_unreadable_job_error(job.error()) && retries_allowed()) {
        job = with_connection(b, [&](Connection& again) { return load_job(again, b, id); });
      }
    } else if (Result<Job> decoded = decode_job_document(id, docs[i]); decoded.ok()) {
      job = std::optional<Job>(std::move(decoded).value());
    } else {
      job = std::move(decoded).error();
    }
    if (job.ok() && *job) {
      out.claimed.push_back(std::move(**job));
      if (call.owner) out.epochs.push_back(epoch_of(epoch));
      continue;
    }
    if (job.ok()) {
      KORVEL_LOG_WARN(kTarget, "job {} was claimed but its document is gone; it is not run", id);
      continue;
    }
    const bool unreadable = sql_common::is_unreadable_job_error(job.error());
    if (unreadable) sql_common::note_unreadable_job(id, job.error());
    Status undone = while_unreachable(b, [&](Connection& c) { return undo_claim(c, b, call, id, epoch, !unreadable); });
    if (!undone.ok()) {
      KORVEL_LOG_ERROR(kTarget, "job {} was claimed but {}, and putting it back failed: {}; it stays Running under its claim",
                       id, unreadable ? "cannot be read" : "could not be read back", undone.error().to_string());
    } else if (!unreadable) {
      KORVEL_LOG_WARN(kTarget, "job {} was claimed but could not be read back ({}); it is given back to its queue", id,
                      job.error().to_string());
    }
  }
  return {};
}

// Ends an expired candidate when it is still Pending; none when another claimer got there first.
Result<std::optional<Job>> expire(Connection& conn, const redis::Store& b, const std::string& id, int64_t now) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load_job(conn, b, id)));
  if (!job || job->status != JobStatus::Pending) return std::optional<Job>();
  job->status = JobStatus::Cancelled;
  job->completed_at = now;
  job->error = std::string(kExpiredError);
  KORVEL_ASSIGN_OR_RETURN(const bool stored, write_job_state(conn, b, *job, JobStatus::Pending));
  if (!stored) return std::optional<Job>();
  return job;
}

Status run_claim(Connection& conn, const redis::Store& b, const std::string& queue, int64_t now,
                 const std::optional<std::string>& ns, uint64_t max, const std::optional<std::string>& owner,
                 const TaskFilter& tasks, QueueClaim& out);

Result<QueueClaim> claim_pending(const redis::Store& b, const std::string& queue, int64_t now,
                                 const std::optional<std::string>& ns, uint64_t max,
                                 const std::optional<std::string>& owner, const TaskFilter& tasks) {
  QueueClaim out;
  if (max == 0) return out;
  KORVEL_TRY(with_connection(b, [&](Connection& conn) -> Status {
    KORVEL_TRY(run_claim(conn, b, queue, now, ns, max, owner, tasks, out));
    reindex_job_logged(b, conn, out.claimed, JobStatus::Running);
    return {};
  }));
  for (const Job& ended : out.expired) {
    Result<std::vector<Job>> dependents = cascade_dependents(b, ended.id, kDependencyCancelledReason, ended.ns);
    if (!dependents.ok()) {
      KORVEL_LOG_WARN(kTarget, "ending the dependents of expired job {} failed: {}", ended.id,
                      dependents.error().to_string());
      continue;
    }
    for (Job& d : *dependents) out.dependents_ended.push_back(std::move(d));
  }
  return out;
}

// The claim script may have run although its answer was lost with the connection (the server went
// away after running it): the jobs it claimed would stay Running under this owner's claims, which
// no orphan recovery takes while the owner lives. They are recognised by their claim values, made
// of this owner, this claim time and one of the epochs this call passed, and put back to Pending.
// The server is asked again for a few seconds; what cannot be put back is logged.
void give_back_unanswered(const redis::Store& b, const std::string& owner, int64_t now,
                          const std::vector<std::string>& epochs) {
  if (!retries_allowed()) {
    KORVEL_LOG_WARN(kTarget, "not looking for jobs claimed at {} whose claim answer was lost: the server did not "
                    "answer and this worker is stopping; orphan recovery takes them", now);
    return;
  }
  std::set<std::string> ours;
  for (const std::string& e : epochs) ours.insert(owner + ":" + std::to_string(now) + "." + e);
  Result<std::vector<std::string>> found = while_unreachable(b, [&](Connection& conn) -> Result<std::vector<std::string>> {
    KORVEL_ASSIGN_OR_RETURN(redis::Reply r, conn.query(redis::Command("ZRANGEBYSCORE")
                                                           .arg(key(b, {"exec_claims", "by_time"}))
                                                           .arg(now)
                                                           .arg(now)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
    std::vector<std::string> mine;
    if (ids.empty()) return mine;
    KORVEL_ASSIGN_OR_RETURN(redis::Reply values, conn.query(redis::Command("MGET").args(keys_for_ids(b, "exec_claim", ids))));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> claims, values.view().optional_text_list());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (claims[i] && ours.contains(*claims[i])) mine.push_back(ids[i]);
    }
    return mine;
  });
  if (!found.ok()) {
    KORVEL_LOG_WARN(kTarget, "could not look for jobs claimed at {} whose claim answer was lost", now);
    return;
  }
  for (const std::string& id : *found) {
    Status back = reschedule_job(b, id, now, std::nullopt);
    Status cleared = back.ok() ? clear_execution_claim(b, id, std::nullopt) : back;
    if (!cleared.ok()) KORVEL_LOG_WARN(kTarget, "putting back job {} after a lost claim answer failed: {}", id, cleared.error().to_string());
  }
}

// After the claim script: ends the expired candidates and claims the deferred ones. The jobs the
// script claimed stay claimed whatever happens here, so a failure is logged, not returned. A
// deferred document the engine cannot decode (damage in a field the script does not check) is
// logged, and taken out of its queue's claim order as stored, so it no longer uses up claims;
// `dropped` counts them.
Status finish_claim(Connection& conn, const redis::Store& b, const std::vector<std::string>& keys, int64_t now,
                    uint64_t max, const std::optional<std::string>& owner, const std::vector<std::string>& expired_ids,
                    const std::vector<std::string>& deferred_ids, QueueClaim& out, size_t& dropped) {
  for (const std::string& id : expired_ids) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> ended, expire(conn, b, id, now));
    if (ended) out.expired.push_back(std::move(*ended));
  }
  for (const std::string& id : deferred_ids) {
    if (out.claimed.size() >= max) break;
    Result<std::optional<Job>> loaded = load_job(conn, b, id);
    if (!loaded.ok() && sql_common::is_unreadable_job_error(loaded.error())) {
      sql_common::note_unreadable_job(id, loaded.error());
      KORVEL_TRY(redis::invoke_script(conn, drop_entry_script(), {keys[0]}, {id}));
      ++dropped;
      continue;
    }
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> found, std::move(loaded));
    if (!found || found->status != JobStatus::Pending) continue;
    Job job = std::move(*found);
    job.status = JobStatus::Running;
    job.started_at = now;
    std::vector<std::string> dkeys{job_key(b, job.id), keys[1], keys[2], keys[0]};
    if (std::optional<std::string> dk = job_debounce_key(b, job)) dkeys.push_back(*dk);
    const int64_t epoch = sql_common::new_epoch();
    std::vector<std::string> dargs{job.id, job.write_json(), owner.value_or(""), key(b, {"exec_claim", job.id}),
                                   key(b, {"exec_claims", "by_time"}), std::to_string(now), std::to_string(epoch)};
    if (job.expires_at) dargs.push_back(expiry_index_key(b));
    KORVEL_ASSIGN_OR_RETURN(const int64_t moved, redis::invoke_script_int(conn, deferred_claim_script(), dkeys, dargs));
    if (moved == 0) continue;
    out.claimed.push_back(std::move(job));
    if (owner) out.epochs.push_back(moved == 1 ? std::optional<int64_t>(epoch) : std::nullopt);
  }
  return {};
}

// Where a claim's walk of one band begins (see claim_script): after the entry `member` at `score`,
// while the band holds at most `count` entries up to it, less the exits counted since the walk
// marks' count of the band's exits stood at `removes`.
struct BandStart {
  std::string score;
  std::string member;
  int64_t count = 0;
  bool settled = false;
  std::string removes;
  // The marks' "releases" it holds under ('' : not checked).
  std::string releases;
  // Where the previous call of the same claim stopped.
  bool resume = false;
};

// What the claims of one queue, namespace and task filter learnt, per priority band: the last
// entry of the stretch from the band's edge that holds only jobs they never take (another task,
// another namespace), and the last entry the latest walk left before any it left as not yet due,
// before which nothing could be taken then (jobs waiting for a dependency, say) nor once time
// passes. Each holds while no entry entered the pending set at or
// before the walk marks (see claim_script); the second also while no dependency of the queue's jobs
// completed, and for a second after the last walk that reported it. A claim that starts past it
// and extends it reports it again, so behind jobs that keep waiting it lasts up to the memory's
// limit: what ends a wait reaches it first (a completion raises the releases; any other end of a
// dependency cancels its dependents, which leave the pending set; only finished jobs are deleted).
// The first is forgotten after a while too.
struct BandMemory {
  std::optional<BandStart> settled;
  std::optional<BandStart> fruitless;
  int64_t fruitless_at = 0;
};
struct WalkMemory {
  int64_t since_ms = 0;
  std::map<int64_t, BandMemory> bands;
};

// Entries a claim script call reads at most (a decoded document or a dependency costs more, and a
// claimed job's writes as much as its decode). An entry costs the server ~10-15 µs (an index test,
// or a fifth of a decoded document), so a call that walks or claims holds it a millisecond or two.
constexpr uint64_t kWalkBudget = 150;
constexpr int64_t kWalkMemoryMs = 30000;
constexpr int64_t kFruitlessWalkMs = 1000;
constexpr size_t kWalkMemories = 1024;
// Calls one claim makes at most after its walk ended (when deferred jobs it could not take leave
// room), and in all.
constexpr int kRewalks = 4;
constexpr int kClaimCalls = 100000;

// Guards walk_memories_locked(): the walk memories of every claim of this process, by walk_memory_key.
std::mutex walk_memory_mutex;
std::unordered_map<std::string, WalkMemory>& walk_memories_locked() {
  static std::unordered_map<std::string, WalkMemory> memories;
  return memories;
}

std::string walk_memory_key(const std::string& pending_set, const std::optional<std::string>& ns,
                            const TaskFilter& tasks) {
  std::string k = pending_set + '\n' + (ns ? "1" + *ns : "0") + '\n';
  if (tasks.filters()) {
    k += tasks.mode == TaskFilter::Mode::Only ? "only" : "except";
    for (const std::string& name : tasks.names) k += '\n' + name;
  }
  return k;
}

WalkMemory recall_walk(const std::string& k, int64_t now) {
  std::lock_guard lock(walk_memory_mutex);
  auto found = walk_memories_locked().find(k);
  if (found == walk_memories_locked().end() || now - found->second.since_ms > kWalkMemoryMs || now < found->second.since_ms) {
    return WalkMemory{now, {}};
  }
  return found->second;
}

void keep_walk(const std::string& k, WalkMemory memory) {
  std::lock_guard lock(walk_memory_mutex);
  if (walk_memories_locked().size() >= kWalkMemories && !walk_memories_locked().contains(k)) walk_memories_locked().clear();
  walk_memories_locked()[k] = std::move(memory);
}

int64_t band_number(const std::string& text) {
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// The walk part of a claim script reply: whether it ended, where it stopped, and the stretches it
// found (each replaces what `memory` held for its band).
struct WalkStop {
  bool ended = true;
  int64_t band = 0;
  BandStart at;
  // The dependency check cut short, to resume: {job, page cursor, the page's dependencies found
  // complete...}; empty when none.
  std::vector<std::string> check;
};

// The walk marks' "releases" (see claim_script) as the first call of a claim found them: what it
// learnt of jobs waiting for a dependency holds while they stay so, as a dependency completed
// between calls raises them.
struct WalkMarks {
  std::string releases;
};

constexpr size_t kWalkHead = 8;

// `cut` holds the bands where an earlier call of this claim stopped after an entry not yet due:
// the fruitless stretch it reported there ends before that entry, and the calls resuming past it
// leave it so.
Result<WalkStop> read_walk(const redis::ReplyView& v, int64_t now, std::optional<WalkMarks>& marks, WalkMemory& memory,
                           std::set<int64_t>& cut) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> walk, v.text_list());
  if (walk.size() < kWalkHead || (walk.size() - kWalkHead) % 8 != 0) {
    return CoreError::redis(RedisError{"Response was of incompatible type - a claim's walk has the wrong length"});
  }
  if (!marks && !walk[7].empty()) marks = WalkMarks{walk[7]};
  for (size_t i = kWalkHead; i < walk.size(); i += 8) {
    const std::string& removes = walk[i + 7];
    BandMemory& band = memory.bands[band_number(walk[i])];
    if (walk[i + 1].empty()) {
      band.settled.reset();
    } else if (walk[i + 1] != "?") {
      band.settled = BandStart{walk[i + 1], walk[i + 2], band_number(walk[i + 3]), true, removes, "", false};
    }
    if (cut.contains(band_number(walk[i]))) continue;
    band.fruitless.reset();
    if (!walk[i + 4].empty()) {
      band.fruitless =
          BandStart{walk[i + 4], walk[i + 5], band_number(walk[i + 6]), false, removes, marks ? marks->releases : walk[7], false};
      band.fruitless_at = now;
    }
  }
  WalkStop stop;
  stop.ended = walk[0] == "1";
  if (!stop.ended) {
    stop.band = band_number(walk[1]);
    stop.at = BandStart{walk[2], walk[3], band_number(walk[5]), walk[4] == "1", walk[6], "", true};
    // The stretch reported for the band stopped in ends where the walk stopped unless an entry not
    // yet due lies between.
    const auto band = memory.bands.find(stop.band);
    const std::optional<BandStart> fruitless = band == memory.bands.end() ? std::nullopt : band->second.fruitless;
    const bool same = fruitless ? fruitless->score == stop.at.score && fruitless->member == stop.at.member
                                : stop.at.member.empty();
    if (!same) cut.insert(stop.band);
  }
  return stop;
}

// Where the walk of each band the memory knows begins: past the last walk's fruitless stretch while
// it is fresh, else past the settled one; `resume` (where this claim's previous call stopped)
// before both.
std::map<int64_t, BandStart> band_starts(const WalkMemory& memory, int64_t now, const std::optional<WalkStop>& resume) {
  std::map<int64_t, BandStart> starts;
  for (const auto& [number, band] : memory.bands) {
    if (band.fruitless && now - band.fruitless_at <= kFruitlessWalkMs && now >= band.fruitless_at) {
      BandStart start = *band.fruitless;
      start.settled = band.settled && band.settled->member == start.member && band.settled->score == start.score;
      starts[number] = start;
    } else if (band.settled) {
      starts[number] = *band.settled;
    }
  }
  if (resume && !resume->at.member.empty()) starts[resume->band] = resume->at;
  if (resume && resume->at.member.empty()) starts.erase(resume->band);
  return starts;
}

// One claim script call for up to `max` jobs, then the expiries and the deferred claims it
// reported; `resume` is where the previous call of this claim stopped.
Result<WalkStop> claim_once(Connection& conn, const redis::Store& b, const std::vector<std::string>& keys,
                            int64_t now, const std::optional<std::string>& ns, uint64_t max,
                            const std::optional<std::string>& owner, const TaskFilter& tasks,
                            const std::optional<WalkStop>& resume, std::optional<WalkMarks>& marks,
                            WalkMemory& memory, std::set<int64_t>& cut, QueueClaim& out, size_t& dropped) {
  const bool filtered = tasks.filters();
  const uint64_t want = max - out.claimed.size();
  std::vector<std::string> args{key(b, {"job", ""}), key(b, {"archived", ""}), key(b, {"jobs", "debounce", ""}),
                                "Pending", "Running", "Complete", std::to_string(now), ns ? "1" : "0", ns.value_or(""),
                                std::to_string(want), std::to_string(kWalkBudget), owner.value_or(""),
                                key(b, {"exec_claim", ""}), key(b, {"exec_claims", "by_time"}),
                                !filtered ? "" : tasks.mode == TaskFilter::Mode::Only ? "only" : "except",
                                key(b, {"jobs", "by_task", ""}), std::to_string(filtered ? tasks.names.size() : 0)};
  if (filtered) args.insert(args.end(), tasks.names.begin(), tasks.names.end());
  const std::map<int64_t, BandStart> starts = band_starts(memory, now, resume);
  args.push_back(resume ? std::to_string(resume->band) : "");
  args.push_back(std::to_string(starts.size()));
  for (const auto& [band, start] : starts) {
    args.insert(args.end(), {std::to_string(band), start.score, start.member, std::to_string(start.count),
                             start.settled ? "1" : "0", start.removes, start.releases, start.resume ? "1" : "0"});
  }
  if (resume && resume->check.size() >= 2) {
    args.insert(args.end(), {resume->check[0], resume->check[1], std::to_string(resume->check.size() - 2)});
    args.insert(args.end(), resume->check.begin() + 2, resume->check.end());
  } else {
    args.insert(args.end(), {"", "", "0"});
  }
  if (owner) {
    for (uint64_t i = 0; i < want; ++i) args.push_back(std::to_string(sql_common::new_epoch()));
  }
  Result<redis::Reply> sent = redis::invoke_script(conn, claim_script(), keys, args);
  if (!sent.ok()) {
    if (owner && sent.error().is_unreachable()) {
      std::vector<std::string> epochs(args.end() - static_cast<std::ptrdiff_t>(want), args.end());
      give_back_unanswered(b, *owner, now, epochs);
    }
    return std::move(sent).error();
  }
  redis::Reply reply = std::move(sent).value();
  redis::ReplyView v = reply.view();
  if (!v.is_array() || v.size() != 8) {
    return CoreError::redis(RedisError{"Response was of incompatible type - expected the eight lists of a claim"});
  }
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> claimed_docs, v[0].bytes_list());
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> claimed_ids, v[1].text_list());
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> expired_ids, v[2].text_list());
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> deferred_ids, v[3].text_list());
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> epochs, v[4].text_list());
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> unreadable, v[5].text_list());
  for (size_t i = 0; i + 1 < unreadable.size(); i += 2) sql_common::note_unreadable_job(unreadable[i], unreadable[i + 1]);
  KORVEL_TRY(take_claimed(conn, b, ClaimCall{keys[0], now, owner}, claimed_docs, claimed_ids, epochs, out));
  Status rest = finish_claim(conn, b, keys, now, max, owner, expired_ids, deferred_ids, out, dropped);
  if (!rest.ok()) {
    KORVEL_LOG_WARN(kTarget, "ending expired or claiming deferred jobs of queue {} failed: {}", keys[0],
                    rest.error().to_string());
  }
  KORVEL_ASSIGN_OR_RETURN(WalkStop stop, read_walk(v[6], now, marks, memory, cut));
  KORVEL_ASSIGN_OR_RETURN(stop.check, v[7].text_list());
  return stop;
}

// The claim of one queue: claim script calls, each reading a bounded part of the queue, until the
// claim is full or every due entry was seen. What the walk learnt is kept for the next claims of
// the same queue, namespace and task filter.
Status run_claim(Connection& conn, const redis::Store& b, const std::string& queue, int64_t now,
                 const std::optional<std::string>& ns, uint64_t max, const std::optional<std::string>& owner,
                 const TaskFilter& tasks, QueueClaim& out) {
  const std::vector<std::string> keys{pending_key(b, queue), status_key(b, JobStatus::Pending),
                                      status_key(b, JobStatus::Running), expiry_index_key(b)};
  const std::string memory_key = walk_memory_key(keys[0], ns, tasks);
  WalkMemory memory = recall_walk(memory_key, now);
  std::optional<WalkStop> resume;
  std::optional<WalkMarks> marks;
  std::set<int64_t> cut;
  int rewalks = 0;
  for (int call = 0; call < kClaimCalls && out.claimed.size() < max; ++call) {
    size_t dropped = 0;
    Result<WalkStop> stop =
        claim_once(conn, b, keys, now, ns, max, owner, tasks, resume, marks, memory, cut, out, dropped);
    if (!stop.ok()) {
      if (call == 0) return std::move(stop).error();
      KORVEL_LOG_WARN(kTarget, "claiming from queue {} stopped after {} calls: {}", queue, call, stop.error().to_string());
      break;
    }
    if (!stop->ended) {
      resume = *stop;
    } else if (dropped > 0 && ++rewalks <= kRewalks) {
      resume.reset();
    } else {
      break;
    }
  }
  keep_walk(memory_key, std::move(memory));
  return {};
}

void append(QueueClaim& into, QueueClaim&& from) {
  for (Job& j : from.claimed) into.claimed.push_back(std::move(j));
  for (std::optional<int64_t> e : from.epochs) into.epochs.push_back(e);
  for (Job& j : from.expired) into.expired.push_back(std::move(j));
  for (Job& j : from.dependents_ended) into.dependents_ended.push_back(std::move(j));
}

bool nothing_done(const QueueClaim& c) { return c.claimed.empty() && c.expired.empty() && c.dependents_ended.empty(); }

}  // namespace

Result<ClaimedJobs> claim_job(const redis::Store& b, const std::vector<std::string>& queues, int64_t now_ms,
                              const std::optional<std::string>& ns, uint64_t count,
                              const std::optional<std::string>& owner, const TaskFilter& tasks) {
  QueueClaim all;
  for (const std::string& queue : queues) {
    if (all.claimed.size() >= count) break;
    Result<QueueClaim> one = claim_pending(b, queue, now_ms, ns, count - all.claimed.size(), owner, tasks);
    if (!one.ok()) {
      if (nothing_done(all)) return std::move(one).error();
      KORVEL_LOG_WARN(kTarget, "claiming from queue {} failed after earlier queues claimed jobs: {}", queue,
                      one.error().to_string());
      break;
    }
    append(all, std::move(one).value());
  }
  ClaimedJobs out;
  out.epochs = std::move(all.epochs);
  out.claimed = std::move(all.claimed);
  out.expired = std::move(all.expired);
  out.dependents_ended = std::move(all.dependents_ended);
  return out;
}

Result<ClaimedJob> claim_batch(const redis::Store& b, const std::vector<std::string>& queues, int64_t now_ms,
                               const std::optional<std::string>& ns, const std::optional<std::string>& owner,
                               const TaskFilter& tasks) {
  QueueClaim all;
  for (const std::string& queue : queues) {
    Result<QueueClaim> one = claim_pending(b, queue, now_ms, ns, 1, owner, tasks);
    if (!one.ok()) {
      if (nothing_done(all)) return std::move(one).error();
      KORVEL_LOG_WARN(kTarget, "claiming from queue {} failed after earlier queues ended jobs: {}", queue,
                      one.error().to_string());
      break;
    }
    append(all, std::move(one).value());
    if (!all.claimed.empty()) break;
  }
  ClaimedJob out;
  if (!all.claimed.empty()) {
    out.claimed = std::move(all.claimed.front());
    if (!all.epochs.empty()) out.epoch = all.epochs.front();
  }
  out.expired = std::move(all.expired);
  out.dependents_ended = std::move(all.dependents_ended);
  return out;
}

}  // namespace korvel::storage::redis_backend
