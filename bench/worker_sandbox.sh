# Sourced by the benchmarks. worker_sandbox <agent dir> <executable> <program name> <platform.yaml>:
# an agent directory whose worker is configured for the stand-in platform (encrypted
# configuration and its key, as on a box), the executable copied in under its own name.
worker_sandbox() {
  local dir=$1 exe=$2 name=$3 platform_yaml=$4 key keyhex
  mkdir -p "$dir/config"
  cp "$exe" "$dir/$name"
  key=$(openssl rand -hex 8)
  keyhex=$(printf '%s' "$key" | od -An -tx1 | tr -d ' \n')
  printf '%s\n' "$key" >"$dir/config.key"
  { printf 'snFile: .deviceID\nsock: {agent: agent.sock, agentDeamon: agentDeamon.sock}\n'; cat "$platform_yaml"; } |
    openssl enc -aes-128-cfb -K "$keyhex" -iv "$keyhex" -nopad -out "$dir/config/prod.yaml"
  printf 'info: {mode: x86, vendor: BENCH, pipe: small, organization: ORG1}\n' |
    openssl enc -aes-128-cfb -K "$keyhex" -iv "$keyhex" -nopad -out "$dir/config/vendor.yaml"
}
