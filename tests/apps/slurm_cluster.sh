#!/usr/bin/env bash
# scripts/tarvane-slurm on a real one-node Slurm cluster started here on localhost: munged,
# slurmctld and slurmd with their state under a temporary folder. The small demo is fused as three
# slab jobs (each asking for the memory tarvane_slabs --check estimates for it) and the assembled
# result must equal the single-process tarvane_slabs result byte for byte. The daemons started
# here are stopped on every way out.
#
#   tests/apps/slurm_cluster.sh <sourceDirectory> <buildDirectory>
#
# Exit status 77 (skipped) when not run as root: the daemons run as root here.
set -euo pipefail

source=$(realpath "$1")
build=$(realpath "$2")
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: the cluster's daemons run as root"; exit 77; }
for tool in munged slurmctld slurmd sbatch squeue sinfo scontrol; do
  command -v "$tool" > /dev/null || { echo "FAILED: $tool is missing (scripts/install-deps.sh installs slurm-wlm and munge)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvane_slurm.XXXXXX")
chmod 755 "$work"
pids=()
stopDaemons() {
  local status=$?
  for ((k = ${#pids[@]} - 1; k >= 0; k--)); do
    kill "${pids[k]}" 2> /dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2> /dev/null || true
  done
  if [ $status -eq 0 ]; then rm -rf "$work"; else echo "(files kept in $work)"; fi
}
trap stopDaemons EXIT

fail() {
  echo "FAILED: $*"
  for log in "$work"/logs/*; do
    [ -f "$log" ] && { echo "---- $log"; tail -n 30 "$log"; }
  done
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
waitFor() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 5))); do "$@" > /dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

portFree() { ! (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }
port=$((20000 + RANDOM % 20000))
while ! portFree "$port" || ! portFree $((port + 1)); do port=$((port + 2)); done

mkdir -p "$work/munge" "$work/state" "$work/spool" "$work/logs"
chmod 700 "$work/munge"
head -c 1024 /dev/urandom > "$work/munge/munge.key"
chmod 400 "$work/munge/munge.key"
munged --foreground --force --key-file="$work/munge/munge.key" --socket="$work/munge/munge.socket" \
  --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/munged.seed" --log-file="$work/logs/munged.log" \
  > "$work/logs/munged.out" 2>&1 &
pids+=($!)
waitFor 10 test -S "$work/munge/munge.socket" || fail "munged did not start"

host=$(hostname)
memory=$(awk '/MemTotal/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)
export SLURM_CONF="$work/slurm.conf"
cat > "$SLURM_CONF" << EOF
ClusterName=tarvanetest
SlurmctldHost=$host
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/munge.socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
MailProg=/bin/true
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
NodeName=$host CPUs=$(nproc) RealMemory=$memory State=UNKNOWN
PartitionName=tarvane Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -f "$SLURM_CONF" > "$work/logs/slurmctld.log" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" > "$work/logs/slurmd.log" 2>&1 &
pids+=($!)
nodeIdle() { [ "$(sinfo -h -o %T)" = idle ]; }
waitFor 60 nodeIdle || fail "the node did not come up idle: $(sinfo 2>&1)"

# The small demo, once in one process and once as jobs.
data() {
  "$build/apps/tarvane_demo_data" "$1" 32 > /dev/null
  sed -i 's/<deconvolution /<deconvolution blockZsize="24" overlap="10" guard="0" numIter="4" /' "$1/parameters.xml"
}
result=view0.vxs_tarvane__iter4_lambdaTV000100.vxs
data "$work/single"
(cd "$work/single" && "$build/apps/tarvane_slabs" parameters.xml > "$work/logs/single.out") || fail "tarvane_slabs in one process"
data "$work/jobs"
ids=$(cd "$work" && TARVANE_SLABS="$build/apps/tarvane_slabs" "$source/scripts/tarvane-slurm" "$work/jobs/parameters.xml" \
        --slabs 3 --time=10 --output="$work/logs/%x-%j.out") || fail "tarvane-slurm did not submit: $ids"
[ "$(wc -l <<< "$ids")" -eq 3 ] || fail "expected three job ids, got: $ids"
jobsDone() { [ -z "$(squeue -h -j "$(paste -sd, <<< "$ids")" 2> /dev/null)" ]; }
waitFor 300 jobsDone || fail "jobs still queued or running after 300 s: $(squeue)"

for id in $ids; do
  states=$(scontrol show job "$id" | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | sort -u)
  [ "$states" = COMPLETED ] || fail "job $id ended $states"
  # No --mem given: each step asked for the check's estimate of its job.
  memory=$(scontrol show job "$id" | sed -n 's/.*MinMemoryNode=\([0-9]*\)M.*/\1/p' | sort -u)
  [ -n "$memory" ] && [ "$memory" -gt 32 ] || fail "job $id asked for no memory of its own: $(scontrol show job "$id" | grep -i mem)"
done
[ "$(ls "$work"/logs/tarvane-slabs-*.out | wc -l)" -eq 3 ] || fail "expected three slab jobs"
cmp "$work/single/$result" "$work/jobs/$result" || fail "the assembled result differs from the single-process result"
[ ! -e "$work/jobs/$result.parts" ] || fail "the part files were not removed after the assembly"
echo "PASSED: 4 weight jobs, 3 slab jobs and the assembly gave the single-process result"
