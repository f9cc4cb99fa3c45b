# Shared by the backup benchmarks: a work folder holding a profile of its own
# and a mount point that is let go on exit.
# shellcheck shell=bash
work=$(mktemp -d)
mnt="$work/mnt"
cleanup() {
  umount -l "$mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export OMBRISCA_DATA_DIR="$work/data" OMBRISCA_HOME="$work/home"
pictures="$OMBRISCA_HOME/Pictures"
db="$OMBRISCA_DATA_DIR/ombrisca.db"
mkdir -p "$pictures" "$mnt"

# json_field LINE KEY: one field of a summary line.
json_field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# backup_volume CLI: catalogues the disk mounted at $mnt and makes its Backup
# folder the backup folder; prints the volume's id.
backup_volume() {
  local id
  id=$(json_field "$("$1" index "$mnt" --label Backup)" volume_id)
  "$1" volume-set "$id" --backup "$mnt/Backup" >/dev/null
  echo "$id"
}
