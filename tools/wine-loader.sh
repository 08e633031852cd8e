# Sourced by the scripts that run Windows programs in a prefix of either kind:
#   wine_loader_first DIR LOADER
# In a win64 prefix the loader is wine64, whose regsvr32 and reg are the 64-bit ones. It goes first
# in PATH as a `wine` that execs it (not a shell function, nor a link: the loader goes by its own
# name), so that every later `wine` is that loader and `wine ... &` leaves in $! the program
# itself, which a kill then ends. The plain `wine` needs nothing.
wine_loader_first() {
  local dir=$1 loader=${2:-wine}
  [ "$loader" != wine ] || return 0
  mkdir -p "$dir/.loader"
  printf '#!/bin/sh\nexec "%s" "$@"\n' "$loader" >"$dir/.loader/wine"
  chmod +x "$dir/.loader/wine"
  export PATH=$dir/.loader:$PATH
}
