#!/usr/bin/env bash
# Runs the layer check on a small tree with one include of each kind, allowed and refused, and
# compares its report line for line, so the check cannot pass by missing includes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

put() {  # put FILE INCLUDE...
  mkdir -p "$tree/$(dirname "$1")"
  local file=$1
  shift
  : >"$tree/$file"
  for inc in "$@"; do printf '#include "%s"\n' "$inc" >>"$tree/$file"; done
}

put core/error/e.h "core/clock/c.h" "core/sql/s.h"
put core/sql/s.cc "core/error/e.h" "core/storage/sqlite/b.h"
put core/storage/sqlite/b.cc "core/storage/sql_common/c.h" "core/storage/postgres/p.h" "core/storage/facade.h"
put core/storage/sql_common/c.h "core/sql/s.h" "core/storage/redis_backend/r.h"
put core/storage/facade.h "core/sql/s.h" "core/storage/sqlite/b.h" "core/scheduler/w.h"
put core/storage/facade.cc "core/storage/sqlite/b.h"
put core/quota/q.h "core/storage/facade.h" "core/storage/sqlite/b.h"
put core/worker/w.cc "core/quota/q.h" "python/binding/m.h"
put python/m.cc "core/worker/w.h" "core/storage/sqlite/b.h"
put python/queue/q.cc "python/binding/b.h" "python/worker/w.h"
put python/worker/w.cc "python/steps/s.h" "python/m.h"
put python/unlayered/u.h
mkdir -p "$tree/core/clock"
printf '  #  include "core/step/s.h"\n#include <vector>\n' >"$tree/core/clock/c.cc"
put core/unlayered/a.h

expected='core/clock/c.cc:1 #include "core/step/s.h"  (layer 0 includes layer 5)
core/error/e.h:2 #include "core/sql/s.h"  (layer 0 includes layer 1)
core/quota/q.h:2 #include "core/storage/sqlite/b.h"  (layer 4 reaches a backend past the facade)
core/sql/s.cc:2 #include "core/storage/sqlite/b.h"  (layer 1 includes layer 2)
core/storage/facade.h:2 #include "core/storage/sqlite/b.h"  (facade header includes a backend header)
core/storage/facade.h:3 #include "core/scheduler/w.h"  (layer 3 includes layer 4)
core/storage/sql_common/c.h:2 #include "core/storage/redis_backend/r.h"  (backend sql_common includes backend redis_backend)
core/storage/sqlite/b.cc:2 #include "core/storage/postgres/p.h"  (backend sqlite includes backend postgres)
core/storage/sqlite/b.cc:3 #include "core/storage/facade.h"  (layer 2 includes layer 3)
core/unlayered/a.h: its folder has no layer (add it to scripts/check_layers.sh)
core/worker/w.cc:2 #include "python/binding/m.h"  (layer 5 includes layer 6)
python/m.cc:2 #include "core/storage/sqlite/b.h"  (layer 6 reaches a backend past the facade)
python/queue/q.cc:2 #include "python/worker/w.h"  (a binding folder includes a binding folder above it)
python/unlayered/u.h: its folder has no layer (add it to scripts/check_layers.sh)
python/worker/w.cc:2 #include "python/m.h"  (a binding folder includes a binding folder above it)'

rc=0
actual=$(bash "$here/check_layers.sh" "$tree" 2>/dev/null) || rc=$?
if [ "$rc" -ne 1 ] || [ "$actual" != "$expected" ]; then
  echo "check_layers.sh reported (exit $rc):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi

rm -rf "$tree/core/unlayered" "$tree/python/unlayered" "$tree/core/clock/c.cc"
for f in core/error/e.h core/sql/s.cc core/storage/sqlite/b.cc core/storage/sql_common/c.h \
  core/storage/facade.h core/quota/q.h core/worker/w.cc python/m.cc python/queue/q.cc \
  python/worker/w.cc; do
  sed -i '2,$d' "$tree/$f"
done
if ! out=$(bash "$here/check_layers.sh" "$tree"); then
  echo "check_layers.sh refused a tree without violations:" >&2
  echo "$out" >&2
  exit 1
fi
echo "layer check test: passed"
