# Sourced by the benchmarks that measure on an indexed real tree of many files.
# index_copies SOURCE WORK MIN_FILES AI_KORVEL: copies SOURCE side by side under WORK/tree as
# many times as it takes to hold MIN_FILES files (dropping any index or settings the copies
# carry) and indexes the copy with `power-up` under the temporary HOME, XDG_CONFIG_HOME and
# ANTIGRAVITY_KI_DIR of WORK/home, WORK/config and WORK/ki; SOURCE is never written. Exits the
# script with the power-up's last lines when it fails.
index_copies() {
  local source=$1 work=$2 min_files=$3 bin=$4
  local tree=$work/tree copies=0
  [ -d "$source" ] || { echo "not a folder: $source" >&2; exit 1; }
  mkdir -p "$tree" "$work/home" "$work/config" "$work/ki"
  while [ "$(find "$tree" -type f | wc -l)" -lt "$min_files" ]; do
    copies=$((copies + 1))
    cp -R "$source" "$tree/copy-$copies"
    rm -rf "$tree/copy-$copies/.korvel" "$tree/copy-$copies/Korvel.toml"
    if [ "$copies" -gt 100 ]; then echo "$source holds too few files" >&2; exit 1; fi
  done
  echo "indexing $(find "$tree" -type f | wc -l) files ($copies cop(ies) of $source)" >&2
  env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    ANTIGRAVITY_KI_DIR="$work/ki" NO_COLOR=1 "$bin" power-up "$tree" >"$work/power-up.log" 2>&1 ||
    { tail -20 "$work/power-up.log" >&2; exit 1; }
}
