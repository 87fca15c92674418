# Compiler launcher of the trees that define the tests: runs the compile
# given as arguments, keeps what it printed on standard error in
# "<object>.diagnostics" beside the object it writes (empty for a quiet
# compile), prints that as usual and ends with the compile's status. The
# build test (tests/test_build_quiet.py) reads these files: a warning or a
# note of any compile of the tree fails it. A compile a cache replays prints
# its diagnostics again, so they are kept then too.
object=
previous=
for argument in "$@"; do
    if [ "$previous" = "-o" ]; then object=$argument; fi
    previous=$argument
done
if [ -z "$object" ]; then exec "$@"; fi
record="$object.diagnostics"
"$@" 2>"$record"
status=$?
cat "$record" >&2
exit "$status"
