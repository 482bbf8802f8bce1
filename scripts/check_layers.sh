#!/usr/bin/env bash
# Fails when an #include runs back up the engine's layers. Layers, lowest first; a file may include
# its own layer or a lower one:
#
#   0 base        core/{error,clock,json,text,log,records,periodic,retention,net,settings,wake}
#   1 sql         core/sql core/migrations core/redis
#   2 backends    core/storage/{sqlite,postgres,redis_backend,sql_common}
#   3 facade      the files directly in core/storage
#   4 gates       core/admission core/quota core/quota_gate core/scheduler core/events core/workflow
#                 core/trace core/audit
#   5 worker      core/worker core/step core/relay
#   6 binding     python/{binding,queue,topics,workflows,steps,worker} and the module files
#                 directly in python/
#
# Inside the base layer the folders are ordered too, lowest first: the leaves (clock, text, log,
# settings, wake), then error, then json and net, then records, then periodic and retention. So are
# the binding's: the binding layer (python/binding), then the queue object and its method families
# (python/queue), then topics, workflows and durable steps (python/{topics,workflows,steps}), then
# the worker run and its pools (python/worker), and the module files directly in python/ last.
#
# Besides: a backend folder includes no other backend folder but core/storage/sql_common, and a
# facade header (core/storage/*.h) includes no backend header, and nothing above the facade includes
# a backend header: the gates, the worker and the binding reach storage through the facade. A file under core/ or python/ in a
# folder with no layer fails too: a new folder takes its place in the list above first.
#
# Prints each violation as "file:line include" and exits 1 when there is any. Checks the tree at
# the directory given as the one argument (default: this checkout).
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Sets `layer` (empty when the path has none), `base` (the order inside the base layer or inside
# the binding) and `backend` (the backend folder, or empty).
classify() {
  layer="" backend="" base=0
  case "$1" in
    python/binding/*) layer=6 ;;
    python/queue/*) layer=6 base=1 ;;
    python/topics/* | python/workflows/* | python/steps/*) layer=6 base=2 ;;
    python/worker/*) layer=6 base=3 ;;
    python/*/*) ;;
    python/*) layer=6 base=4 ;;
    core/worker/* | core/step/* | core/relay/*) layer=5 ;;
    core/admission/* | core/quota/* | core/quota_gate/* | core/scheduler/* | core/events/* | core/workflow/*) layer=4 ;;
    core/trace/*) layer=4 ;;
    core/audit/*) layer=4 ;;
    core/storage/sqlite/* | core/storage/postgres/* | core/storage/redis_backend/* | core/storage/sql_common/*)
      layer=2
      backend=${1#core/storage/}
      backend=${backend%%/*}
      ;;
    core/storage/*/*) ;;
    core/storage/*) layer=3 ;;
    core/sql/* | core/migrations/* | core/redis/*) layer=1 ;;
    core/error/* | core/clock/* | core/json/* | core/text/* | core/log/* | core/records/* | \
      core/periodic/* | core/retention/* | core/net/* | core/settings/* | core/wake/*)
      layer=0
      case "$1" in
        core/error/*) base=1 ;;
        core/json/* | core/net/*) base=2 ;;
        core/records/*) base=3 ;;
        core/periodic/* | core/retention/*) base=4 ;;
      esac
      ;;
  esac
}

violations=0
report() {
  echo "$1:$2 #include \"$3\"${4:+  ($4)}"
  violations=$((violations + 1))
}

while IFS= read -r file; do
  classify "$file"
  if [ -z "$layer" ]; then
    echo "$file: its folder has no layer (add it to scripts/check_layers.sh)"
    violations=$((violations + 1))
    continue
  fi
  from_layer=$layer from_backend=$backend from_base=$base
  while IFS=: read -r line text; do
    inc=${text#*\"}
    inc=${inc%%\"*}
    classify "$inc"
    [ -n "$layer" ] || continue  # outside the engine (a generated or third-party header)
    if [ "$layer" -gt "$from_layer" ]; then
      report "$file" "$line" "$inc" "layer $from_layer includes layer $layer"
    elif [ "$layer" -eq 0 ] && [ "$from_layer" -eq 0 ] && [ "$base" -gt "$from_base" ]; then
      report "$file" "$line" "$inc" "a base folder includes a base folder above it"
    elif [ "$layer" -eq 6 ] && [ "$from_layer" -eq 6 ] && [ "$base" -gt "$from_base" ]; then
      report "$file" "$line" "$inc" "a binding folder includes a binding folder above it"
    elif [ -n "$from_backend" ] && [ -n "$backend" ] && [ "$backend" != "$from_backend" ] &&
      [ "$backend" != sql_common ]; then
      report "$file" "$line" "$inc" "backend $from_backend includes backend $backend"
    elif [ "$from_layer" -eq 3 ] && [[ "$file" == *.h ]] && [ "$layer" -eq 2 ]; then
      report "$file" "$line" "$inc" "facade header includes a backend header"
    elif [ "$from_layer" -ge 4 ] && [ "$layer" -eq 2 ]; then
      report "$file" "$line" "$inc" "layer $from_layer reaches a backend past the facade"
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find core python -type f \( -name '*.h' -o -name '*.cc' -o -name '*.cpp' -o -name '*.hpp' \) | LC_ALL=C sort)

if [ "$violations" -gt 0 ]; then
  echo "$violations include(s) run back up the layers" >&2
  exit 1
fi
echo "layers: no include runs back up"
