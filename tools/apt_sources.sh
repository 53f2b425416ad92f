# Sourced by tools/deps.sh: the system's own apt sources as "deb" and
# "deb-src" entries for the private apt configuration.

# system_source_entries ETC LIST DEB822: from the apt sources under ETC
# (ETC/sources.list, ETC/sources.list.d/*.list and *.sources), writes the
# URIs, suites, components and Signed-By of every "deb" entry as a "deb"
# and a "deb-src" entry, so that the user's mirror or proxy serves the
# source and binary packages too: one-line entries to LIST, deb822 stanzas
# to DEB822. Architecture restrictions are left out (the private
# configuration has an architecture of its own), and so are disc (cdrom:)
# entries, which apt reads only through the system's own disc database.
# Fails when no entry is left.
system_source_entries() {
  local etc=$1 list=$2 deb822=$3 f
  : > "$list"; : > "$deb822"
  for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    # "deb [options] uri suite components...": the options without arch=,
    # arch+= and arch-=, the rest as it is.
    awk '
      /^[[:space:]]*deb[[:space:]]/ {
        rest = $0; sub(/^[[:space:]]*deb[[:space:]]+/, "", rest)
        options = ""
        if (substr(rest, 1, 1) == "[") {
          end = index(rest, "]"); if (!end) next
          n = split(substr(rest, 2, end - 2), o, /[[:space:]]+/)
          for (i = 1; i <= n; i++) if (o[i] != "" && o[i] !~ /^arch[+-]?=/) options = options " " o[i]
          if (options != "") options = "[" substr(options, 2) "] "
          rest = substr(rest, end + 1); sub(/^[[:space:]]+/, "", rest)
        }
        if (rest ~ /^cdrom:/) next
        print "deb " options rest; print "deb-src " options rest
      }' "$f" >> "$list"
  done
  for f in "$etc"/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    # Each stanza whose Types include "deb" (and which is not disabled)
    # becomes a "deb deb-src" stanza with the same URIs, Suites, Components
    # and Signed-By (an inline key's continuation lines included). A field
    # may go on over continuation lines.
    awk '
      function flush(  n, u, i, kept) {
        n = split(uris, u, /[[:space:]]+/); kept = ""
        for (i = 1; i <= n; i++) if (u[i] != "" && u[i] !~ /^cdrom:/) kept = kept " " u[i]
        if (types ~ /(^|[[:space:]])deb([[:space:]]|$)/ && enabled && kept != "") {
          print "Types: deb deb-src"; print "URIs:" kept; print "Suites: " suites
          if (components != "") print "Components: " components
          if (signed != "") print "Signed-By:" (signed ~ /^\n/ ? "" : " ") signed
          print ""
        }
        enabled = 1; types = uris = suites = components = signed = ""; field = ""
      }
      function add(value) {
        sub(/^[[:space:]]+/, "", value); sub(/[[:space:]]+$/, "", value)
        if (value == "") return
        if (field == "types") types = types " " value
        else if (field == "enabled") enabled = (tolower(value) !~ /^(no|false|without|off|disable)$/)
        else if (field == "uris") uris = uris " " value
        else if (field == "suites") suites = suites == "" ? value : suites " " value
        else if (field == "components") components = components == "" ? value : components " " value
      }
      BEGIN { enabled = 1 }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^[ \t]/ {
        if (field == "signed-by") signed = signed "\n" $0
        else add($0)
        next
      }
      {
        field = tolower($0); sub(/:.*/, "", field)
        value = $0; sub(/^[^:]*:/, "", value)
        if (field == "signed-by") { sub(/^[[:space:]]+/, "", value); signed = value }
        else add(value)
      }
      END { flush() }' "$f" >> "$deb822"
  done
  [[ -s "$list" || -s "$deb822" ]]
}
