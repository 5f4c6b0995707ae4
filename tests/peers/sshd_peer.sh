#!/bin/sh
# A throw-away sshd for tests: sshd_peer.sh DIR PORT USER PASSWORD [EXTRA_LISTEN_ADDRESS]
# Prepares DIR (an ed25519 host key, a config, a passwd/shadow pair holding the test user)
# and runs sshd in the foreground on 127.0.0.1:PORT. The passwd and shadow files are bound
# over the system's inside a private mount namespace, so the test user exists for this sshd
# alone and the machine's own account files are never touched. Needs root.
set -eu
dir=$1 port=$2 user=$3 pass=$4 extra=${5:-}

mkdir -p /run/sshd "$dir/home"
# sshd reads authorized_keys as the test user, who must be able to reach it.
chmod 755 "$dir"
[ -f "$dir/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/host_ed25519"
: > "$dir/authorized_keys"

{
  grep '^root:' /etc/passwd
  grep '^sshd:' /etc/passwd
  echo "$user:x:4242:4242:probe test user:$dir/home:/bin/sh"
} > "$dir/passwd"
hash=$(openssl passwd -6 "$pass")
umask 077
echo "root:*:19000:0:99999:7:::" > "$dir/shadow"
echo "$user:$hash:19000:0:99999:7:::" >> "$dir/shadow"

{
  echo "ListenAddress 127.0.0.1:$port"
  [ -n "$extra" ] && echo "ListenAddress $extra"
  echo "HostKey $dir/host_ed25519"
  echo "UsePAM no"
  echo "PasswordAuthentication yes"
  echo "KbdInteractiveAuthentication no"
  echo "PubkeyAuthentication yes"
  echo "AuthorizedKeysFile $dir/authorized_keys"
  echo "StrictModes no"
  echo "PidFile none"
  echo "LogLevel ERROR"
  echo "MaxStartups 64"
} > "$dir/sshd_config"

exec unshare --mount --propagation private sh -c '
  mount --bind "$1/passwd" /etc/passwd &&
  mount --bind "$1/shadow" /etc/shadow &&
  exec /usr/sbin/sshd -D -e -f "$1/sshd_config"' sshd_peer "$dir"
