# The set-up's apt-get steps, waiting for a package manager that another
# program runs (a fresh machine's first minutes often run one). Sourced by
# scripts/setup.sh; reads SUDO (the command apt-get runs under, or empty).

# Seconds the apt-get steps together wait.
APT_LOCK_WAIT=${APT_LOCK_WAIT:-300}
APT_LOCKS='/var/lib/dpkg/lock|/var/lib/apt/lists/lock|/var/cache/apt/archives/lock'

# apt-get with the arguments. Refused for a lock another program holds, it
# says so once and waits, until APT_LOCK_WAIT seconds after the first step's
# start; then it fails as apt-get does, with its messages and its status.
# apt-get waits for dpkg's lock itself (DPkg::Lock::Timeout), not for the
# lock of the package lists that `apt-get update` takes: that one is tried
# again every few seconds.
apt_get_waiting() {
  : "${apt_deadline_ms:=$(($(apt_now_ms) + APT_LOCK_WAIT * 1000))}"
  local errors status left_ms lock_timeout=0 said=""
  while :; do
    # Its standard output goes on as it comes; its errors are kept to be read.
    status=0
    { errors=$($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_timeout" "$@" \
                 2>&1 1>&3 3>&-) || status=$?; } 3>&1
    if ((status == 0 || $(apt_left_ms) == 0)) || ! grep -qE "$APT_LOCKS" <<<"$errors"; then
      [ -z "$errors" ] || printf '%s\n' "$errors" >&2
      return "$status"
    fi
    if [ -z "$said" ]; then
      echo "setup: another program runs the package manager; waiting for it, at most ${APT_LOCK_WAIT} s in all:"
      grep -m1 -E "$APT_LOCKS" <<<"$errors"
      said=1
    fi
    left_ms=$(apt_left_ms)
    ((left_ms < 5000)) || left_ms=5000
    sleep "$((left_ms / 1000)).$(printf '%03d' $((left_ms % 1000)))"
    # apt-get takes whole seconds: the wait for dpkg's lock ends at the deadline or just after.
    left_ms=$(apt_left_ms)
    lock_timeout=$(((left_ms + 999) / 1000))
  done
}

# Milliseconds since the epoch. Bash's SECONDS counts whole seconds of the
# clock, so a deadline kept in it could come up to a second early.
apt_now_ms() {
  local now=${EPOCHREALTIME//[!0-9]/}
  echo $((10#$now / 1000))
}

# Milliseconds left until the steps' deadline, 0 once it has passed.
apt_left_ms() {
  local left=$((apt_deadline_ms - $(apt_now_ms)))
  echo $((left > 0 ? left : 0))
}
