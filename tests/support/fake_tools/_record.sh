# Sourced by every fake desktop tool after it sets `fake_tool`. Records the
# call in the folder $FAKE_TOOLS_LOG; call number n leaves
#   NNN-<tool>.args  the arguments, each ended by a NUL byte
#   NNN-<tool>.fds   where stdin, stdout and stderr point, one per line
# and sets `prefix` (the path without extension) for the tool's own records.
log=${FAKE_TOOLS_LOG:?FAKE_TOOLS_LOG is not set}
n=$(cat "$log/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" >"$log/count"
prefix=$(printf '%s/%03d-%s' "$log" "$n" "$fake_tool")
: >"$prefix.args"
for a in "$@"; do printf '%s\0' "$a" >>"$prefix.args"; done
# Read before any redirection of this shell's own descriptors.
fd0=$(readlink "/proc/$$/fd/0" || echo closed)
fd1=$(readlink "/proc/$$/fd/1" || echo closed)
fd2=$(readlink "/proc/$$/fd/2" || echo closed)
printf '%s\n%s\n%s\n' "$fd0" "$fd1" "$fd2" >"$prefix.fds"
