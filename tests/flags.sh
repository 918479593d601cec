#!/bin/sh
# Fails when a source file of this tree is compiled without one of FLAGS:
# every target takes the project's warnings, offsets and sanitizers from
# morvik_flags, and one that missed them would build with no warning shown.
# Usage: flags.sh COMPILE_COMMANDS.JSON FLAGS...
set -eu
json=$1
shift
commands=$(grep '"command":' "$json" || true)
if [ -z "$commands" ]; then
  echo "$json has no compile commands"
  exit 1
fi
status=0
for flag in "$@"; do
  without=$(printf '%s\n' "$commands" | grep -Fv -e " $flag " || true)
  if [ -n "$without" ]; then
    echo "compiled without $flag:"
    printf '%s\n' "$without" | sed 's/.* -c //; s/",*$//'
    status=1
  fi
done
exit $status
