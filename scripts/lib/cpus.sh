# Sourced by the scripts that pin work to cores: the cores this shell may run on, so that a run
# started under `taskset -c 10-12` keeps its servers, clients and busy loops on cores 10 to 12
# and never loads the cores it was kept off.

# expand_cpus <list>: "0-2,7" as "0 1 2 7".
expand_cpus() {
  local part out=""
  for part in ${1//,/ }; do
    out+=" $(seq -s ' ' "${part%-*}" "${part#*-}")"
  done
  echo ${out}
}

# allowed_cpus: the cores this process may run on, in order, as one list of numbers.
allowed_cpus() {
  expand_cpus "$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)"
}

# join_cpus <n...>: "0 1 2 7" as "0,1,2,7", a list taskset takes.
join_cpus() {
  local IFS=,
  echo "$*"
}
