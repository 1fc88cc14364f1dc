#!/usr/bin/env bash
# The leftover check of scripts/test (scripts/leftovers), on its own:
# mounts other programs make and remove elsewhere meanwhile leave the run
# green; a mount or a scratch name of the run's own turns it red, and is
# named. First on staged mount tables, then on real mounts in a mount
# namespace of the test's own (skipped, status 77, where none can be made).
#   tests/scripts/leftovers_test.sh SOURCE_DIR
set -uo pipefail
source_dir=${1:?usage: leftovers_test.sh SOURCE_DIR}
. "$source_dir/scripts/leftovers"
work=$(mktemp -d /tmp/px-leftovers-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# A mountinfo line of a mount at POINT with id ID, type TYPE, source SOURCE
# and root ROOT.
mount_line() {
  echo "$1 1 0:$1 ${5:-/} $2 rw,relatime shared:$1 - $3 $4 rw"
}

# The machine at the start: its mounts, and /tmp holding one name of the
# scratch form (another program's, made before the run) and one of another
# form.
run=/tmp/pellax-test-AbC123
top=/work/checkout
base_mounts=$(printf '%s\n' \
  "$(mount_line 20 / ext4 /dev/sda1)" \
  "$(mount_line 21 /tmp tmpfs tmpfs)" \
  "$(mount_line 22 /mnt/jobs/old tmpfs tmpfs)" \
  "$(mount_line 23 /work ext4 /dev/sdb1)")
# stage NAME MOUNTS TMP-NAMES...: a snapshot NAME of a staged machine.
stage() {
  local name=$1 mounts=$2
  shift 2
  mkdir -p "$work/$name/tmp"
  printf '%s\n' "$mounts" >"$work/$name/mountinfo"
  for n in "$@"; do
    touch "$work/$name/tmp/$n"
  done
  leftover_snapshot "$work/$name/snap" "$work/$name/mountinfo" "$work/$name/tmp"
}
stage before "$base_mounts" other.Qw3Er5 notes.txt

# check WHAT WANT SNAPSHOT [LINE...]: the report between `before` and
# SNAPSHOT is green (WANT 0) or red (WANT 1), naming every LINE.
check() {
  local what=$1 want=$2 snapshot=$3 out rc
  shift 3
  out=$(leftover_report "$work/before/snap" "$work/$snapshot/snap" "$run" "$top")
  rc=$?
  [ $rc -eq "$want" ] || fail "$what: status $rc, not $want:"$'\n'"$out"
  for line in "$@"; do
    grep -q -x -F -- "$line" <<<"$out" || fail "$what: no line \"$line\" in:"$'\n'"$out"
  done
}

# Another program meanwhile: a tmpfs elsewhere, one gone, one under a name of
# /tmp that was there at the start, one at a new name of /tmp of another
# form. Green.
stage others "$(printf '%s\n' \
  "$(mount_line 20 / ext4 /dev/sda1)" \
  "$(mount_line 21 /tmp tmpfs tmpfs)" \
  "$(mount_line 23 /work ext4 /dev/sdb1)" \
  "$(mount_line 22 /mnt/jobs/new tmpfs tmpfs)" \
  "$(mount_line 30 /tmp/other.Qw3Er5/m tmpfs tmpfs)" \
  "$(mount_line 31 /tmp/tmp.a1b2c3d4e5 tmpfs tmpfs)" \
  "$(mount_line 32 /work/other-checkout/build tmpfs tmpfs)")" \
  other.Qw3Er5 notes.txt tmp.a1b2c3d4e5 notes2.txt
check "other programs' mounts" 0 others \
  "nothing: no mount of its own places and no name in /tmp since the start"

# The run's own, each beside the others': a tmpfs on a scratch name it made
# in /tmp (itself new there), one in its run directory, a binding in the
# checkout, one stacked on /tmp and one on /etc/passwd. Red, each named.
stage own "$(printf '%s\n' \
  "$base_mounts" \
  "$(mount_line 40 /mnt/jobs/new tmpfs tmpfs)" \
  "$(mount_line 41 /tmp/px-qtmpfs.Zx9Yw8 tmpfs tmpfs)" \
  "$(mount_line 42 $run/fuzz-corpus-Ab12Cd/x tmpfs tmpfs)" \
  "$(mount_line 43 $top/build/tests/img ext4 /dev/loop7 /sub)" \
  "$(mount_line 44 /tmp tmpfs tmpfs)" \
  "$(mount_line 45 /etc/passwd tmpfs tmpfs /.px-passwd.Ab12Cd)")" \
  other.Qw3Er5 notes.txt px-qtmpfs.Zx9Yw8
check "the run's own mounts" 1 own \
  "/tmp/px-qtmpfs.Zx9Yw8 tmpfs tmpfs /" \
  "$run/fuzz-corpus-Ab12Cd/x tmpfs tmpfs /" \
  "$top/build/tests/img ext4 /dev/loop7 /sub" \
  "/tmp tmpfs tmpfs /" \
  "/etc/passwd tmpfs tmpfs /.px-passwd.Ab12Cd" \
  "new in /tmp:" \
  "/tmp/px-qtmpfs.Zx9Yw8" \
  "FAILED, 5 mount(s) and 1 name(s) in /tmp left"
out=$(leftover_report "$work/before/snap" "$work/own/snap" "$run" "$top")
grep -q "/mnt/jobs" <<<"$out" && fail "another program's mount named among the run's own:"$'\n'"$out"

# A scratch name alone, nothing mounted: red.
stage name "$base_mounts" other.Qw3Er5 notes.txt threats-lib.Ab12Cd .px-passwd.Zz9Zz9
check "the run's own names" 1 name "/tmp/threats-lib.Ab12Cd" "/tmp/.px-passwd.Zz9Zz9" \
  "FAILED, 0 mount(s) and 2 name(s) in /tmp left"

# Real mounts, in a namespace of the test's own with a /tmp of its own (so
# that what other programs do in the machine's /tmp meanwhile is not seen):
# the run's snapshots of /proc/self/mountinfo around a tmpfs mounted
# elsewhere (green), then one left in its run directory (red).
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "skipped the real mounts: no mount namespace can be made here"
  [ $failures -eq 0 ] || exit 1
  exit 77
fi
# shellcheck disable=SC2016
real=$(unshare -m --propagation private bash -c '
  . "$1/scripts/leftovers"
  mount -t tmpfs -o size=1m tmpfs /tmp || exit 3
  w=/tmp/leftovers-real
  mkdir -p $w/run/left $w/elsewhere || exit 3
  leftover_snapshot $w/before
  mount -t tmpfs -o size=64k tmpfs $w/elsewhere || exit 3
  leftover_snapshot $w/elsewhere-after
  leftover_report $w/before $w/elsewhere-after $w/run /nonexistent-checkout
  echo "status $?"
  mount -t tmpfs -o size=64k tmpfs $w/run/left || exit 3
  leftover_snapshot $w/own-after
  leftover_report $w/before $w/own-after $w/run /nonexistent-checkout
  echo "status $?"' real "$source_dir" 2>&1)
want=$(printf '%s\n' \
  "nothing: no mount of its own places and no name in /tmp since the start" \
  "status 0" \
  "mounted since the start (point, type, source, root):" \
  "/tmp/leftovers-real/run/left tmpfs tmpfs /" \
  "FAILED, 1 mount(s) and 0 name(s) in /tmp left" \
  "status 1")
[ "$real" = "$want" ] || fail "real mounts:"$'\n'"$real"$'\n'"wanted:"$'\n'"$want"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "the leftover check counts only the run's own"
