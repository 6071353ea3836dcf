#!/bin/bash
# The README's C# example, as written: compiled against the built
# Virede.dll and run against virede-sim on 127.0.0.1:4001 (another free
# port when 4001 is taken), with a record in the simulator's log.
# Arguments: README MCS MONO VIREDE_DLL_DIR SIM WORK_DIR
set -euo pipefail
readme=$1 mcs=$2 mono=$3 dlldir=$4 sim=$5 work=$6
rm -rf "$work" && mkdir -p "$work"
awk '/^```csharp$/ {on = 1; n++; next} /^```$/ {on = 0} on && n == 1' "$readme" > "$work/Example.cs"
grep -q "static void Main" "$work/Example.cs"

port=4001
if ! python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).bind(("127.0.0.1", 4001))' 2>/dev/null; then
    port=0
fi
"$sim" --udp "127.0.0.1:$port" --no-stdin --control "$work/control" > "$work/sim.out" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do grep -q "ready" "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/.* udp=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.out")
[ -n "$port" ]
sed -i "s/4001/$port/g" "$work/Example.cs"
python3 - "$work/control" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"swipe 1234 1\n")
assert s.recv(4096).startswith(b"ok swipe"), "the swipe was not taken"
PY

cp "$dlldir/Virede.dll" "$dlldir/Virede.dll.config" "$work/"
"$mcs" -nologo -r:"$work/Virede.dll" -out:"$work/Example.exe" "$work/Example.cs"
out=$(cd "$work" && "$mono" Example.exe)
echo "$out"
grep -q "^00-00-04-D2-01-" <<<"$out"       # card 1234 at door 1
grep -q "^door 1: " <<<"$out"
! grep -q "no reply\|refused" <<<"$out"
