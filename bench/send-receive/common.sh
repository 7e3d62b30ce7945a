# Helpers shared by `run` and `ab` (sourced, not run). `new_home` needs $work set by the caller.

# A HOME whose service flags count as fetched now, so nothing is refreshed.
new_home() {
  local h
  h=$(mktemp -d "$work/home-XXXXXX")
  mkdir -p "$h/kestrune"
  python3 - "$h/kestrune/history.db" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
db.execute("INSERT OR REPLACE INTO settings VALUES ('features_fetched_at', ?)", (str(int(time.time())),))
db.commit()
PY
  echo "$h"
}
# The value after key $1 in the measure line $2.
field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }' <<<"$2"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
