#!/usr/bin/env bash
# Strict reader against nlohmann::json::parse; prints each time and the ratio (strict / nlohmann,
# at most 1.0 means the strict reader is not slower).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
bin="$build/bench/json/json_bench"
[ -x "$bin" ] || { echo "json_bench not built (libbenchmark-dev missing?)" >&2; exit 1; }
csv=$("$bin" --benchmark_format=csv --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 2>/dev/null | grep '_median"\?,' )
awk -F, '
  { gsub(/"/, "", $1); sub(/_median$/, "", $1); t[$1] = $4; unit = $5; gsub(/"/, "", unit)
    printf "%-28s %12.1f %s (median cpu time)\n", $1, $4, unit }
  END {
    status = 0
    n = split("State Connections", doc, " ")
    for (i = 1; i <= n; i++) {
      s = t["BM_" doc[i] "Strict"]; l = t["BM_" doc[i] "Nlohmann"]
      r = s / l
      printf "%-28s ratio strict/nlohmann = %.3f%s\n", doc[i], r, (r <= 1.0 ? "" : "  (SLOWER)")
      if (r > 1.0) status = 1
    }
    exit status
  }' <<<"$csv"
