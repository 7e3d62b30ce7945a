#!/usr/bin/env bash
# Checks of the package sets in scripts/.
#   build-set SOURCE_DIR BUILD_DIR   the build set holds every Debian package that configuring, compiling
#                                    and linking the program uses, and nothing that brings a service
#   no-service SOURCE_DIR            scripts/install-packages, run in a throwaway root against stand-ins
#                                    for apt-get, dpkg-query and systemctl, never lets an install start
#                                    or enable a service, and puts the machine's policy-rc.d back
set -euo pipefail
mode=${1:?usage: package_sets_test.sh build-set|no-service SOURCE_DIR [BUILD_DIR]}
src=$(cd "${2:?source dir}" && pwd)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d)
[ -n "${KEEP_WORK:-}" ] || trap 'rm -rf "$work"' EXIT

# Packages that run a server when installed; none may be in the build set, directly or through a dependency.
servers=(openssh-server ngtcp2-server miniupnpd miniupnpd-nftables tinyproxy knot dnsdist)

# The installed packages that the given packages pull in through Depends and Pre-Depends, themselves
# included. Every alternative and every provider of a virtual package that is installed counts.
closure() {
  dpkg-query -W -f='${db:Status-Abbrev}\t${Package}\t${Provides}\t${Depends}, ${Pre-Depends}\n' |
    awk -F'\t' -v seeds="$*" '
      function names(list, out,   n, parts, i, name) {
        n = split(list, parts, /[,|]/)
        for (i = 1; i <= n; i++) {
          name = parts[i]
          sub(/\(.*\)/, "", name); gsub(/[[:space:]]/, "", name); sub(/:.*/, "", name)
          if (name != "") out[++out[0]] = name
        }
      }
      $1 ~ /^ii/ {
        installed[$2] = 1
        delete p; p[0] = 0; names($3, p)
        for (i = 1; i <= p[0]; i++) providers[p[i]] = providers[p[i]] " " $2
        deps[$2] = deps[$2] "," $4
      }
      END {
        n = split(seeds, queue, " ")
        for (i = 1; i <= n; i++) seen[queue[i]] = 1
        for (head = 1; head <= n; head++) {
          pkg = queue[head]
          if (!(pkg in installed)) continue
          print pkg
          delete d; d[0] = 0; names(deps[pkg], d)
          for (i = 1; i <= d[0]; i++) {
            m = split(d[i] providers[d[i]], cand, " ")
            for (j = 1; j <= m; j++)
              if ((cand[j] in installed) && !(cand[j] in seen)) { seen[cand[j]] = 1; queue[++n] = cand[j] }
          }
        }
      }' | sort -u
}

# Prints "PATH<TAB>PACKAGE[,PACKAGE...]" for each path a package owns; unowned paths are left out.
owners() {
  dpkg-query -S "$@" 2>/dev/null | awk '
    /^diversion / { next }
    { i = index($0, ": /"); if (i == 0) next
      pkgs = substr($0, 1, i - 1); path = substr($0, i + 2)
      gsub(/:[a-z0-9]+/, "", pkgs); gsub(/ /, "", pkgs)
      print path "\t" pkgs }' || true
}

# The owning packages of a file that no package lists under its own name: through its symlinks and its
# /usr-merge alias; "" when no package owns it.
owner_of() {
  local path=$1 alt real found
  # Generated at install time, so no package lists it.
  case $path in /etc/ssl/certs/ca-certificates.crt) echo ca-certificates; return ;; esac
  real=$(readlink -f "$path" || echo "$path")
  for alt in $(printf '%s\n' "$real" "${path#/usr}" "/usr$path" "${real#/usr}" "/usr$real" | grep '^/' | awk '!seen[$0]++'); do
    found=$(owners "$alt" | awk -F'\t' -v p="$alt" '$1 == p { print $2; exit }')
    if [ -n "$found" ]; then echo "$found"; return; fi
  done
}

check_build_set() {
  local build=$1
  mapfile -t build_set < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$src/scripts/packages-build")
  local s
  for s in "${servers[@]}"; do
    printf '%s\n' "${build_set[@]}" | grep -qx "$s" && fail "server package $s is in scripts/packages-build"
  done
  closure "${build_set[@]}" >"$work/closure"

  # What the program's build uses from the system, in the configuration scripts/run makes: the files
  # its configure step found, the compiler and tools, the libraries of the program's link, and every
  # system header its sources include (as recorded in the tested tree, which compiles the same sources).
  cmake -S "$src" -B "$work/run-tree" -G Ninja -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "configuring the program alone failed"; return; }
  {
    sed -nE 's/^[A-Za-z0-9_.+-]+:(FILEPATH|PATH)=(\/.*)$/\2/p' "$work/run-tree/CMakeCache.txt"
    command -v cmake ninja
    local link
    link=$(ninja -C "$work/run-tree" -t commands kestrune | tail -n 1)
    local tok
    for tok in $link; do
      case $tok in
        /*.a | /*.so | /*.so.*) echo "$tok" ;;
        -l*) c++ -print-file-name="lib${tok#-l}.so" | grep '^/' || c++ -print-file-name="lib${tok#-l}.a" | grep '^/' || true ;;
      esac
    done
    ninja -C "$build" -t deps | awk '/^[^ ]/ { keep = ($1 ~ /^src\//) } keep && /^    \// { print $1 }'
  } | grep -v -e "^$src" -e "^$build" -e "^$work" -e '^/usr/local$' |
    # The tested tree is compiled by clang; its own headers and sanitizer lists are not the program's.
    { if command -v clang >/dev/null; then grep -v "^$(clang -print-resource-dir)/"; else cat; fi; } |
    sort -u >"$work/used"
  while read -r path; do [ -e "$path" ] && echo "$path"; done <"$work/used" >"$work/used-existing"
  [ "$(grep -c '^/usr/include/' "$work/used-existing")" -gt 0 ] ||
    fail "no system header found in the dependencies of $build (is it built with Ninja?)"

  owners $(cat "$work/used-existing") >"$work/owned"
  local path pkgs
  cut -f1 "$work/owned" | sort -u | comm -23 "$work/used-existing" - | while read -r path; do
    pkgs=$(owner_of "$path")
    if [ -n "$pkgs" ]; then printf '%s\t%s\n' "$path" "$pkgs"; else echo "$path" >>"$work/unowned"; fi
  done >>"$work/owned"
  if [ -s "$work/unowned" ]; then
    while read -r path; do fail "the build uses $path, which no Debian package provides"; done <"$work/unowned"
  fi
  while read -r line; do fail "$line"; done < <(awk -F'\t' '
    NR == FNR { have[$1] = 1; next }
    { n = split($2, p, ","); ok = 0
      for (i = 1; i <= n; i++) if (p[i] in have) ok = 1
      if (!ok && !($2 in seen)) { seen[$2] = 1
        print "the build uses " $1 " (and maybe more) from " $2 ", which scripts/packages-build does not bring" } }' \
    "$work/closure" "$work/owned")

  # Nothing in the build set, nor anything it pulls in, ships a service, except what every Debian
  # system has anyway (priority required or important: dpkg's database backup timer, procps' sysctl).
  for s in "${servers[@]}"; do grep -qx "$s" "$work/closure" && fail "the build set pulls in server package $s"; done
  owners '/lib/systemd/system/*' '/usr/lib/systemd/system/*' '/etc/init.d/*' |
    grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|socket|timer)'$'\t''|^/etc/init\.d/[^/]+'$'\t' |
    cut -f2 | tr ',' '\n' | sort -u >"$work/with-services"
  local pkg
  while read -r pkg; do fail "the build set pulls in $pkg, which ships a service"; done < <(
    dpkg-query -W -f='${Package}\t${Priority}\n' $(comm -12 "$work/closure" "$work/with-services") 2>/dev/null |
      awk -F'\t' '$2 != "required" && $2 != "important" { print $1 }')
  echo "build set: $(wc -l <"$work/used-existing") files the build uses, from $(wc -l <"$work/closure") packages"
}

# ---- scripts/install-packages against stand-ins ------------------------------------------------------
# The stand-ins keep their state in $work/state: installed (one package a line), files/<package>,
# enabled (units a package enabled), log (every call).
make_fakes() {
  mkdir -p "$work/bin" "$work/state/files" "$work/root/scripts"
  cp "$src/scripts/install-packages" "$work/root/scripts/"
  printf 'base\n' >"$work/state/installed"
  : >"$work/state/enabled"
  cat >"$work/bin/id" <<'EOF'
#!/bin/sh
echo 0
EOF
  cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
state=$FAKE_STATE
case $1 in
  -W) while read -r p; do printf 'ii \t%s\n' "$p"; done <"$state/installed" ;;
  -L) cat "$state/files/$2" 2>/dev/null ;;
  *) exit 2 ;;
esac
EOF
  cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
state=$FAKE_STATE
echo "apt-get $*" >>"$state/log"
[ "$1" = update ] && exit 0
# What a package's maintainer script does: ask invoke-rc.d's policy whether it may start its service.
if [ -x "$KESTRUNE_POLICY_RC_D" ]; then "$KESTRUNE_POLICY_RC_D" demo start; echo "policy said $?" >>"$state/log"
else echo "no policy" >>"$state/log"; fi
for p in "$@"; do
  case $p in -*|*::*) continue ;; esac
  echo "$p" >>"$state/installed"
  if [ "$p" = demo-server ]; then
    printf '/lib/systemd/system/demo.service\n/etc/init.d/demo\n' >"$state/files/$p"
    echo demo.service >>"$state/enabled"
  fi
done
# A package that fails to configure fails the whole install, after the others went in.
case " $* " in *" broken "*) exit 100 ;; esac
exit 0
EOF
  cat >"$work/bin/systemctl" <<'EOF'
#!/bin/sh
state=$FAKE_STATE
case $1 in
  is-enabled) grep -qx "$2" "$state/enabled" && echo enabled || echo disabled ;;
  disable) shift; [ "$1" = --quiet ] && shift
           echo "systemctl disable $1" >>"$state/log"; grep -vx "$1" "$state/enabled" >"$state/e"; mv "$state/e" "$state/enabled" ;;
esac
EOF
  cat >"$work/bin/update-rc.d" <<'EOF'
#!/bin/sh
echo "update-rc.d $*" >>"$FAKE_STATE/log"
EOF
  chmod +x "$work"/bin/*
}

# run_install LIST... : writes the set "one" and runs the installer; its exit code goes to $work/rc.
run_install() {
  printf '%s\n' "$@" >"$work/root/scripts/packages-one"
  : >"$work/state/log"
  local rc=0
  PATH="$work/bin:$PATH" FAKE_STATE="$work/state" KESTRUNE_POLICY_RC_D="$work/policy-rc.d" \
    "$work/root/scripts/install-packages" one 2>"$work/stderr" || rc=$?
  echo $rc >"$work/rc"
}

check_no_service() {
  make_fakes
  local log

  # Nothing missing: no apt-get at all, no policy left.
  run_install base
  [ "$(cat "$work/rc")" = 0 ] || fail "nothing to install: exit $(cat "$work/rc")"
  [ ! -s "$work/state/log" ] || fail "nothing to install, yet: $(cat "$work/state/log")"
  [ ! -e "$work/policy-rc.d" ] || fail "nothing to install, yet a policy-rc.d was left"

  # A server package is installed: starts are refused during the install, its unit ends disabled, the
  # policy is gone afterwards, and only the missing packages are asked for.
  run_install base tool demo-server '# a comment' tool
  log=$(cat "$work/state/log")
  [ "$(cat "$work/rc")" = 0 ] || fail "install: exit $(cat "$work/rc"): $(cat "$work/stderr")"
  [ "$(grep -c '^apt-get update' <<<"$log")" = 1 ] || fail "apt-get update not run once: $log"
  grep -q '^apt-get install .* tool demo-server$\|^apt-get install .* demo-server tool$' <<<"$log" ||
    fail "install did not ask for exactly the missing packages: $log"
  grep -qx 'policy said 101' <<<"$log" || fail "service start not refused during the install: $log"
  grep -qx 'systemctl disable demo.service' <<<"$log" || fail "the enabled unit was not disabled: $log"
  grep -qx 'update-rc.d demo disable' <<<"$log" || fail "the init script was not disabled: $log"
  [ ! -e "$work/policy-rc.d" ] || fail "the policy-rc.d was left after the install"

  # The machine has its own policy and the install fails half-way: the failure is reported, what did get
  # installed is disabled, and the machine's policy is back as it was.
  printf '#!/bin/sh\nexit 0 # the machine'"'"'s own\n' >"$work/policy-rc.d"
  chmod 755 "$work/policy-rc.d"
  cp "$work/policy-rc.d" "$work/policy.orig"
  sed -i '/^demo-server$/d' "$work/state/installed"
  run_install demo-server broken
  log=$(cat "$work/state/log")
  [ "$(cat "$work/rc")" != 0 ] || fail "a failed install reported success"
  grep -qx 'policy said 101' <<<"$log" || fail "the machine's own policy was in force during the install: $log"
  grep -qx 'systemctl disable demo.service' <<<"$log" || fail "a failed install left the unit enabled: $log"
  cmp -s "$work/policy-rc.d" "$work/policy.orig" || fail "the machine's policy-rc.d was not put back"
  [ ! -e "$work/policy-rc.d.kestrune-saved" ] || fail "the saved policy was left behind"

  # A run killed during its install left its policy and the saved one: the next run puts the machine's back.
  printf '#!/bin/sh\n# kestrune install-packages: no service starts while packages install\nexit 101\n' \
    >"$work/policy-rc.d"
  cp "$work/policy.orig" "$work/policy-rc.d.kestrune-saved"
  run_install base
  [ "$(cat "$work/rc")" = 0 ] || fail "after a killed run: exit $(cat "$work/rc"): $(cat "$work/stderr")"
  cmp -s "$work/policy-rc.d" "$work/policy.orig" || fail "a killed run's policy was not replaced by the machine's"
  [ ! -e "$work/policy-rc.d.kestrune-saved" ] || fail "after a killed run the saved policy was left behind"
  [ ! -s "$work/state/log" ] || fail "nothing to install after a killed run, yet: $(cat "$work/state/log")"
}

case $mode in
  build-set) check_build_set "$(cd "${3:?build dir}" && pwd)" ;;
  no-service) check_no_service ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
if [ $failures -gt 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
echo "ok"
