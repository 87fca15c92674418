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
  : "${apt_deadline:=$((SECONDS + APT_LOCK_WAIT))}"
  local errors status left lock_timeout=0 said=""
  while :; do
    # Its standard output goes on as it comes; its errors are kept to be read.
    status=0
    { errors=$($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_timeout" "$@" \
                 2>&1 1>&3 3>&-) || status=$?; } 3>&1
    if ((status == 0 || SECONDS >= apt_deadline)) || ! grep -qE "$APT_LOCKS" <<<"$errors"; then
      [ -z "$errors" ] || printf '%s\n' "$errors" >&2
      return "$status"
    fi
    if [ -z "$said" ]; then
      echo "setup: another program runs the package manager; waiting for it, at most ${APT_LOCK_WAIT} s in all:"
      grep -m1 -E "$APT_LOCKS" <<<"$errors"
      said=1
    fi
    left=$((apt_deadline > SECONDS ? apt_deadline - SECONDS : 0))
    sleep $((left < 5 ? left : 5))
    lock_timeout=$((apt_deadline > SECONDS ? apt_deadline - SECONDS : 0))
  done
}
