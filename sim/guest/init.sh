#!/bin/busybox sh
# The real guest's /init: brings up the devices the VirtualBox stand-in gives a QEMU guest,
# then runs the task's guest script (/guest/script, the stand-in's guest language) one
# command a line. Lines for the host go to the serial console with an "@tvg " prefix; the
# stand-in turns them into VBox.log lines.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp /mnt/shared /www /etc/acpi/PWRF
CONSOLE=/dev/ttyS0
SHARE=/mnt/shared

for module in $(cat /lib/modules/load-order); do insmod "/lib/modules/$module.ko" 2>/dev/null; done

# The power button (controlvm acpipowerbutton) ends the guest cleanly.
printf '#!/bin/sh\nsync\npoweroff -f\n' >/etc/acpi/PWRF/00000080
chmod +x /etc/acpi/PWRF/00000080
acpid -l /dev/null

ip link set lo up
if ip link set eth0 up 2>/dev/null; then
  ip addr add 10.0.2.15/24 dev eth0
  ip route add default via 10.0.2.2
fi
printf 'tarvane real guest\n' >/www/index.html

emit() { printf '@tvg %s\n' "$*" >"$CONSOLE"; }
glog() { emit "log $*"; }
problem() { emit "raw tarvane-sim guest script: line $n: $*"; }

# Centiseconds of a number of seconds ("2.5" -> 250).
centis() {
  case $1 in
    *.*) whole=${1%%.*}; frac=${1#*.}00 ;;
    *) whole=$1; frac=00 ;;
  esac
  frac=${frac%"${frac#??}"}
  echo $(( ${whole:-0} * 100 + 1$frac - 100 ))
}
is_number() {
  case $1 in '' | . | *[!0-9.]* | *.*.*) return 1 ;; esac
}
uptime_centis() {
  read up rest </proc/uptime
  now=$(( ${up%.*} * 100 + 1${up#*.} - 100 ))
}

# \n, \t and \\ undone; any other escaped character stands for itself.
unescape() {
  s=$1
  text=
  while [ -n "$s" ]; do
    c=${s%"${s#?}"}
    s=${s#?}
    if [ "$c" = '\' ] && [ -n "$s" ]; then
      c=${s%"${s#?}"}
      s=${s#?}
      case $c in
        n) c='
' ;;
        t) c='	' ;;
      esac
    fi
    text=$text$c
  done
}

safe_name() {
  case $1 in '' | /*) return 1 ;; esac
  case /$1/ in *//* | */./* | */../*) return 1 ;; esac
}

# The share is mounted only while a file is written (unless mountshare asked to keep it): a
# mounted share keeps the host from saving the VM's state.
kept=0
mount_share() {
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 shared "$SHARE" 2>/dev/null && return
  glog "tarvane-sim guest: no shared folder named 'shared'"
  return 1
}
with_share() {
  [ "$kept" = 1 ] || mount_share || return 1
  "$@"
  status=$?
  [ "$kept" = 1 ] || umount "$SHARE"
  return $status
}
put_text() {
  if [ "$2" = append ]; then
    printf '%s' "$3" >>"$SHARE/$1"
  else
    printf '%s' "$3" >"$SHARE/$1"
  fi || glog "tarvane-sim guest: cannot write shared/$1"
}
put_file() { cat "$2" >"$SHARE/$1" || glog "tarvane-sim guest: cannot write shared/$1"; }

burn() {
  uptime_centis
  end=$(( now + $(centis "$1") ))
  while [ "$now" -lt "$end" ]; do uptime_centis; done
}

run_command() {
  verb=${line%% *}
  rest=
  [ "$verb" != "$line" ] && rest=${line#* }
  case $verb in
    sleep | burn)
      set -- $rest
      is_number "$1" || { problem "$verb needs a number, not '$1'"; return; }
      if [ "$verb" = sleep ]; then sleep "$1"; else burn "$1"; fi ;;
    write | append)
      set -- $rest
      file=$1
      safe_name "$file" || { problem "$verb needs a file name inside the shared folder"; return; }
      rest=${rest#*"$file"}
      unescape "${rest# }"
      with_share put_text "$file" "$verb" "$text" ;;
    log) emit "log $rest" ;;
    oldlog) emit "oldlog $rest" ;;
    rawlog) emit "raw $rest" ;;
    floppy)
      set -- $rest
      file=$1
      safe_name "$file" || { problem "floppy needs a file name inside the shared folder"; return; }
      wait=${2:-30}
      is_number "$wait" || { problem "floppy needs a number, not '$wait'"; return; }
      wait=$(( ($(centis "$wait") + 99) / 100 ))
      if tarvane-floppy --wait "$wait" /dev/fd0 >/tmp/floppy.txt 2>/dev/null </dev/null; then
        with_share put_file "$file" /tmp/floppy.txt
      else
        glog "tarvane-sim guest: nothing arrived on the floppy"
      fi ;;
    floppyreply)
      unescape "$rest"
      printf '%s' "$text" >/tmp/reply.txt
      tarvane-floppy --send-file /tmp/reply.txt /dev/fd0 </dev/null ||
        glog "tarvane-sim guest: cannot reply on the floppy" ;;
    clock)
      set -- $rest
      safe_name "$1" || { problem "clock needs a file name inside the shared folder"; return; }
      read up rest </proc/uptime
      with_share put_text "$1" append "$up
" ;;
    mountshare) [ "$kept" = 1 ] || { mount_share && kept=1; } ;;
    umountshare) [ "$kept" = 0 ] || { umount "$SHARE"; kept=0; } ;;
    httpd)
      set -- $rest
      httpd -p "${1:-80}" -h /www || glog "tarvane-sim guest: httpd did not start" ;;
    poweroff)
      sync
      poweroff -f ;;
    crash) echo c >/proc/sysrq-trigger ;;
    hang) while :; do sleep 3600; done ;;
    halt) halt -f; while :; do sleep 3600; done ;;
    received | sent) problem "$verb is not counted on a real guest" ;;
    *) problem "unknown command '$verb'" ;;
  esac
}

set -f
CR=$(printf '\r')
n=0
while IFS= read -r line || [ -n "$line" ]; do
  n=$((n + 1))
  [ "$n" -eq 1 ] && continue
  line=${line%"$CR"}
  line=${line#"${line%%[! 	]*}"}
  case $line in '' | '#'*) continue ;; esac
  run_command </dev/null
done </guest/script
while :; do sleep 3600; done
