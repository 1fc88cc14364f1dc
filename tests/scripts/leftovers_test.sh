#!/usr/bin/env bash
# The leftover check of scripts/test (scripts/leftovers), on staged machines:
# what other users, jobs and runs make in /tmp and /run, mount or unmount
# meanwhile leaves the run green; a name, a mount or a writers' mark of the
# run's own turns it red, and is named. Each case runs in a mount namespace
# of its own whose /tmp and /run are empty tmpfs mounts, with real mounts
# and real locks, so that the machine's are neither seen nor touched
# (skipped, status 77, where no namespace can be made).
#   tests/scripts/leftovers_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "${1:?usage: leftovers_test.sh SOURCE_DIR}" && pwd)
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "skipped: no mount namespace can be made here"
  exit 77
fi
work=$(mktemp -d "/tmp/${PX_SCRATCH_PREFIX:-pellax-test.}leftovers-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
cases=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# on_staged_machine AT-START DURING: in a namespace of its own whose /tmp and
# /run are empty, with the run's directory and its checkout (a path with a
# space) made: runs the commands AT-START, takes the run's first snapshot,
# runs DURING, takes the last one and prints the report, then "status N".
# The commands see $prefix (the run's), $run, $top, $other (another run's
# prefix) and $marks (the machine's directory of writers' marks).
on_staged_machine() {
  # shellcheck disable=SC2016
  unshare -m --propagation private bash -c '
    set -u
    . "$1/scripts/leftovers"
    # The snapshots go to the case'"'"'s directory, reached from here on by
    # the working directory alone: /tmp and /run are empty tmpfs mounts of
    # the case.
    cd "$2" && mount -t tmpfs -o size=4m tmpfs /tmp && mount -t tmpfs -o size=4m tmpfs /run || exit 3
    prefix=pellax-test-AbC123. run=/tmp/pellax-test-AbC123 top="/tmp/work/my checkout"
    other=pellax-test-ZzY987. marks=$leftover_marks_dir
    mkdir -p "$run" "$top/build" || exit 3
    eval "$3" || { echo "the commands at the start failed"; exit 3; }
    leftover_snapshot before "$prefix"
    eval "$4" || { echo "the commands during the run failed"; exit 3; }
    leftover_snapshot after "$prefix"
    leftover_report before after "$prefix" "$run" "$top"
    echo "status $?"' staged "$source_dir" "$1" "$2" "$3"
}

# check WHAT WANT AT-START DURING [LINE...]: the report of the case WHAT is
# green (WANT 0) or red (WANT 1), with every LINE.
check() {
  local what=$1 want=$2 out
  cases=$((cases + 1))
  mkdir -p "$work/$cases"
  out=$(on_staged_machine "$work/$cases" "$3" "$4" 2>&1)
  shift 4
  grep -q -x -F "status $want" <<<"$out" || fail "$what: not status $want:"$'\n'"$out"
  for line in "$@"; do
    grep -q -x -F -- "$line" <<<"$out" || fail "$what: no line \"$line\" in:"$'\n'"$out"
  done
}

# What others do: green.
check "another user's names in /tmp" 0 '' '
  touch /tmp/my-pellax-notes /tmp/.px-anything && mkdir /tmp/.px-dir /tmp/pellax' \
  "nothing: no mount, name or writers' mark of its own since the start"
check "another job's scratch directory" 0 '' 'mktemp -d /tmp/build.XXXXXX'
check "another job's scratch directory with a mount on it" 0 '' '
  d=$(mktemp -d /tmp/build.XXXXXX) && mount -t tmpfs -o size=64k tmpfs "$d"'
check "another run still going" 0 '' '
  mkdir /tmp/pellax-test-ZzY987 /tmp/${other}px-pellax.Qw3Er5 /tmp/${other}px-qtmpfs.Rt5Yu6 /run/${other}x &&
  touch /tmp/${other}sqlite-lock.Ui7Op8 /tmp/${other}passwd.As1Df2 &&
  mount -t tmpfs -o size=64k tmpfs /tmp/${other}px-qtmpfs.Rt5Yu6 &&
  mount -t tmpfs -o size=64k tmpfs /tmp/pellax-test-ZzY987 &&
  mount --bind /tmp/${other}passwd.As1Df2 /etc/passwd &&
  mount -t tmpfs -o size=64k ${other}tmp /tmp'
check "other programs mount and unmount elsewhere" 0 '
  mkdir -p /tmp/jobs/old /tmp/jobs/new "/tmp/work/other checkout/build" &&
  mount -t tmpfs -o size=64k tmpfs /tmp/jobs/old' '
  umount /tmp/jobs/old && mount -t tmpfs -o size=64k tmpfs /tmp/jobs/new &&
  mount -t tmpfs -o size=64k tmpfs "/tmp/work/other checkout/build" &&
  mount -t tmpfs -o size=64k tmpfs /tmp'
check "the machine's daemons' marks, one left and one held" 0 '
  mkdir -m 0700 "$marks" && echo 11 >"$marks/2049-5" && touch -d @1000000000 "$marks/2049-5"' '
  echo 12 >"$marks/2049-6" && exec 4<"$marks/2049-6" && flock -s 4 &&
  echo 13 >"$marks/2049-5" && exec 5<"$marks/2049-5" && flock -s 5'

# What the run does: red, each named.
check "the run's scratch names" 1 '' '
  mkdir /tmp/${prefix}px-server.Ab12Cd && touch /tmp/${prefix}sqlite-lock.Cd34Ef /run/${prefix}run-note' \
  "/tmp/pellax-test-AbC123.px-server.Ab12Cd" "/tmp/pellax-test-AbC123.sqlite-lock.Cd34Ef" \
  "/run/pellax-test-AbC123.run-note" "FAILED, 0 mount(s), 3 name(s) and 0 mark(s) left"
check "a mount below a checkout whose path holds a space" 1 '' '
  mkdir -p "$top/build/tests/img" && mount -t tmpfs -o size=64k tmpfs "$top/build/tests/img"' \
  '/tmp/work/my\040checkout/build/tests/img tmpfs tmpfs /' "FAILED, 1 mount(s), 0 name(s) and 0 mark(s) left"
check "the run's mounts beside others'" 1 '' '
  mkdir -p /tmp/jobs/new /tmp/${prefix}px-qtmpfs.Zx9Yw8 $run/fuzz-corpus-Ab12Cd/x &&
  mount -t tmpfs -o size=64k tmpfs /tmp/jobs/new &&
  mount -t tmpfs -o size=64k tmpfs /tmp/${prefix}px-qtmpfs.Zx9Yw8 &&
  mount -t tmpfs -o size=64k tmpfs $run/fuzz-corpus-Ab12Cd/x &&
  touch /tmp/${prefix}passwd.Ab12Cd && mount --bind /tmp/${prefix}passwd.Ab12Cd /etc/passwd &&
  mount -t tmpfs -o size=64k ${prefix}run /run' \
  "/tmp/pellax-test-AbC123.px-qtmpfs.Zx9Yw8 tmpfs tmpfs /" \
  "/tmp/pellax-test-AbC123/fuzz-corpus-Ab12Cd/x tmpfs tmpfs /" \
  "/etc/passwd tmpfs tmpfs /pellax-test-AbC123.passwd.Ab12Cd" \
  "/run tmpfs pellax-test-AbC123.run /" \
  "FAILED, 4 mount(s), 2 name(s) and 0 mark(s) left"
check "the run's /tmp left mounted" 1 '' 'mount -t tmpfs -o size=64k ${prefix}tmp /tmp' \
  "/tmp tmpfs pellax-test-AbC123.tmp /" "FAILED, 1 mount(s), 0 name(s) and 0 mark(s) left"
check "a daemon's marks left in the machine's /run" 1 '
  mkdir -m 0700 "$marks" && echo 11 >"$marks/2049-5" && touch -d @1000000000 "$marks/2049-5"' '
  echo 12 >"$marks/64768-12" && echo 13 >"$marks/2049-5" && echo 14 >"$marks/2049-7" &&
  exec 4<"$marks/2049-7" && flock -s 4' \
  "/run/com.quelm.pellax.writers/64768-12" "/run/com.quelm.pellax.writers/2049-5" \
  "FAILED, 0 mount(s), 0 name(s) and 2 mark(s) left"
grep -q -x -F "2049-7" "$work/$cases/after/marks-held" || fail "the held mark was not seen held"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "the leftover check counts only the run's own"
