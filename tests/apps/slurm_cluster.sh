#!/usr/bin/env bash
# scripts/tarvane-slurm on a real one-node Slurm cluster started here on localhost: munged,
# slurmctld and slurmd with their state under a temporary folder, with CPU binding
# (task/affinity). The small demo is fused as three slab jobs (each asking for the memory
# tarvane_slabs --plan gives it and every CPU of the node) from a data folder and a
# program folder whose names hold $(...), backticks, quotes, a space and a semicolon; the assembled
# result must equal the single-process tarvane_slabs result byte for byte, and nothing in the names
# may run. Then a run whose weights job fails must cancel the jobs after it, and the same command
# run again must finish it. The daemons started here are stopped on every way out.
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
TaskPlugin=task/affinity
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

# Paths holding a newline are refused before anything is submitted, with a line naming which.
newline=$'line\nbreak'
mkdir "$work/$newline"
cp "$build/apps/tarvane_slabs" "$work/$newline/tarvane_slabs"
touch "$work/$newline/parameters.xml" "$work/parameters.xml"
# (what is named, TARVANE_SLABS, parameter file) for each case.
refusals=("parameter file" "$build/apps/tarvane_slabs" "$work/$newline/parameters.xml"
          "program" "$work/$newline/tarvane_slabs" "$work/parameters.xml")
for ((k = 0; k < ${#refusals[@]}; k += 3)); do
  status=0
  said=$(TARVANE_SLABS="${refusals[k + 1]}" "$source/scripts/tarvane-slurm" "${refusals[k + 2]}" --slabs 3 2>&1) || status=$?
  [ "$status" = 2 ] && [ "$said" = "tarvane-slurm: the path of the ${refusals[k]} holds a newline; rename it" ] ||
    fail "a ${refusals[k]} path with a newline: status $status, said: $said"
done
[ -z "$(squeue -h)" ] || fail "a refused run submitted jobs: $(squeue)"

# The node binds a job to the CPUs it asked for.
bound=$(sbatch --parsable --cpus-per-task=2 --output="$work/logs/binding.out" --wrap nproc)
waitFor 60 test -s "$work/logs/binding.out" || fail "the binding job did not run"
waitFor 10 grep -qx 2 "$work/logs/binding.out" || fail "a job of 2 CPUs sees $(cat "$work/logs/binding.out") CPUs: no binding"

# The small demo, once in one process and once as jobs.
data() {
  "$build/apps/tarvane_demo_data" "$1" 32 > /dev/null
  sed -i 's/<deconvolution /<deconvolution blockZsize="24" overlap="10" guard="0" numIter="4" /' "$1/parameters.xml"
}
result=view0.vxs_tarvane__iter4_lambdaTV000100.vxs
data "$work/single"
(cd "$work/single" && "$build/apps/tarvane_slabs" parameters.xml > "$work/logs/single.out") || fail "tarvane_slabs in one process"

# Names a shell would run or split. The jobs run in $work, where a command in a name would leave
# its file.
hostile='d$(touch PWNED1)x '\''q" s;`touch PWNED2`;$HOME'
mkdir "$work/bin $hostile"
cp "$build/apps/tarvane_slabs" "$work/bin $hostile/tarvane_slabs"
program="$work/bin $hostile/tarvane_slabs"

# Submits the fusion of the data in $1 with the options after it; the job ids in $ids, the
# launcher's standard error in $work/logs/launcher.err.
launch() {
  local folder=$1; shift
  ids=$(cd "$work" && TARVANE_SLABS="$program" "$source/scripts/tarvane-slurm" "$folder/parameters.xml" \
          --slabs 3 --time=10 --output="$work/logs/%x-%j-%a.out" "$@" 2> "$work/logs/launcher.err") ||
    fail "tarvane-slurm did not submit: $ids $(cat "$work/logs/launcher.err")"
  [ "$(wc -l <<< "$ids")" -eq "${expectedJobs:-3}" ] || fail "expected ${expectedJobs:-3} job ids, got: $ids"
}
jobsDone() { [ -z "$(squeue -h -j "$(paste -sd, <<< "$ids")" 2> /dev/null)" ]; }
# The states of the tasks of job $1, sorted, one line.
jobStates() { scontrol show job "$1" | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | sort -u | paste -sd' '; }

data "$work/$hostile"
launch "$work/$hostile"
waitFor 300 jobsDone || fail "jobs still queued or running after 300 s: $(squeue)"
for id in $ids; do
  [ "$(jobStates "$id")" = COMPLETED ] || fail "job $id ended $(jobStates "$id")"
  # No --mem given: each step asked for the memory the plan gives its job.
  memory=$(scontrol show job "$id" | sed -n 's/.*MinMemoryNode=\([0-9]*\)M.*/\1/p' | sort -u)
  [ -n "$memory" ] && [ "$memory" -gt 32 ] || fail "job $id asked for no memory of its own: $(scontrol show job "$id" | grep -i mem)"
  # No CPU option given: each job asked for the whole node.
  cpus=$(scontrol show job "$id" | sed -n 's/.*NumCPUs=\([0-9]*\).*/\1/p' | sort -u)
  [ "$cpus" = "$(nproc)" ] || fail "job $id asked for $cpus CPUs, not the node's $(nproc)"
done
[ "$(ls "$work"/logs/tarvane-slabs-*.out | wc -l)" -eq 3 ] || fail "expected three slab jobs"
cmp "$work/single/$result" "$work/$hostile/$result" || fail "the assembled result differs from the single-process result"
[ ! -e "$work/$hostile/$result.parts" ] || fail "the part files were not removed after the assembly"
injected=$(find "$work" -name 'PWNED*'; find / -maxdepth 1 -name 'PWNED*')
[ -z "$injected" ] || fail "a command in a folder name ran: $injected"

# Weights jobs that fail (a view gone when they run) cancel the slabs and the assembly.
rm -f "$work"/logs/tarvane-*.out
data "$work/failing"
launch "$work/failing" --hold --cpus-per-task=2
grep -q "to resume" "$work/logs/launcher.err" || fail "the launcher does not say how to resume: $(cat "$work/logs/launcher.err")"
mv "$work/failing/view1.vxs" "$work/failing/view1.away"
scontrol release "$(paste -sd, <<< "$ids")" || fail "the held jobs could not be released"
waitFor 300 jobsDone || fail "the jobs after a failed one did not end: $(squeue)"
read -r weights slabJobs assembly <<< "$(paste -sd' ' <<< "$ids")"
[[ " $(jobStates "$weights") " == *" FAILED "* ]] || fail "weights tasks ended $(jobStates "$weights"), none failed"
[ "$(jobStates "$slabJobs")" = CANCELLED ] || fail "the slab jobs after a failed one ended $(jobStates "$slabJobs")"
[ "$(jobStates "$assembly")" = CANCELLED ] || fail "the assembly after a failed one ended $(jobStates "$assembly")"

# The same command again, once the view is back, finishes the run; each job runs the 2 threads
# it asked for.
mv "$work/failing/view1.away" "$work/failing/view1.vxs"
launch "$work/failing" --cpus-per-task=2
waitFor 300 jobsDone || fail "the resumed jobs still queued or running after 300 s: $(squeue)"
for id in $ids; do
  [ "$(jobStates "$id")" = COMPLETED ] || fail "resumed job $id ended $(jobStates "$id")"
done
cmp "$work/single/$result" "$work/failing/$result" || fail "the resumed result differs from the single-process result"
for log in "$work"/logs/tarvane-slabs-*.out; do
  grep -q " (2 threads)" "$log" || fail "a slab job of 2 CPUs did not run 2 threads: $(cat "$log")"
done

# A dataset series of 2 time points x 2 channels into one 5D vxs file, as arrays over the pairs
# (with --slabs) and as a task per pair: both equal the series fused in one process.
series() {
  "$build/apps/tarvane_demo_data" "$1" 32 --bigstitcher > /dev/null
  sed -i 's/numIter="40"/numIter="2" blockZsize="24" overlap="8" guard="0"/; s/fused_t{t}_c{c}.tif/fused.vxs/' "$1/fusion.xml"
  cp "$1/fusion.xml" "$1/parameters.xml"
}
series "$work/series"
(cd "$work/series" && "$build/apps/tarvane_slabs" fusion.xml > "$work/logs/series.out") || fail "a series in one process"
for mode in "with --slabs" "without --slabs"; do
  folder="$work/$hostile series ${mode// /}"
  series "$folder"
  if [ "$mode" = "with --slabs" ]; then
    expectedJobs=4 launch "$folder"
  else
    ids=$(cd "$work" && TARVANE_SLABS="$program" "$source/scripts/tarvane-slurm" "$folder/parameters.xml" --time=10 \
            --output="$work/logs/%x-%j-%a.out" 2> "$work/logs/launcher.err") ||
      fail "tarvane-slurm did not submit a series: $ids $(cat "$work/logs/launcher.err")"
    [ "$(wc -l <<< "$ids")" -eq 2 ] || fail "a series without --slabs: expected 2 job ids, got: $ids"
  fi
  waitFor 300 jobsDone || fail "the series' jobs still queued or running after 300 s: $(squeue)"
  for id in $ids; do
    [ "$(jobStates "$id")" = COMPLETED ] || fail "series job $id ended $(jobStates "$id")"
  done
  cmp "$work/series/fused.vxs" "$folder/fused.vxs" || fail "the series $mode differs from the one-process series"
  [ -z "$(find "$folder" -name '*.part.vxs' -o -name '*.parts')" ] || fail "parts left beside the series: $(ls "$folder")"
done
injected=$(find "$work" -name 'PWNED*'; find / -maxdepth 1 -name 'PWNED*')
[ -z "$injected" ] || fail "a command in a folder name ran: $injected"

echo "PASSED: 4 weight jobs, 3 slab jobs and the assembly gave the single-process result from a hostile folder name;" \
     "a failed job cancelled its dependents and the run resumed; a series as arrays over its pairs"
