# The Debian form of CHANGELOG.md, for the package's /usr/share/doc/<package>/changelog.gz: an
# entry per released version ("## [1.0.2] - 2027-01-02"; Unreleased is left out), each item
# ("- ...", continued on indented lines) as one "  * Kind: ..." wrapped at 78 columns, dated
# at midnight UTC of its release day.
#
#   awk -v package=NAME -v maintainer='Name <address>' -f changelog.awk CHANGELOG.md
function flushItem(    words, n, i, out) {
  if (item == "")
    return
  n = split(kind ": " item, words, " ")
  out = "  *"
  for (i = 1; i <= n; i++) {
    if (length(out) + 1 + length(words[i]) > 78 && out != "   ") {
      items = items out "\n"
      out = "   "
    }
    out = out " " words[i]
  }
  items = items out "\n"
  item = ""
}
function flushEntry(    stamp, command) {
  flushItem()
  if (version != "") {
    command = "date -u -R -d '" date " 00:00:00'"
    command | getline stamp
    close(command)
    printf "%s%s (%s) unstable; urgency=medium\n\n%s\n -- %s  %s\n", separator, package, version,
           items, maintainer, stamp
    separator = "\n"
  }
  version = ""
  items = ""
}
/^## \[/ {
  flushEntry()
  heading = $0
  sub(/^## \[/, "", heading)
  name = heading
  sub(/\].*/, "", name)
  if (name != "Unreleased") {
    version = name
    date = heading
    sub(/^[^]]*\] - /, "", date)
  }
  next
}
/^### / { flushItem(); kind = substr($0, 5); next }
/^- / { flushItem(); item = substr($0, 3); next }
/^  +[^ ]/ && item != "" { line = $0; sub(/^ +/, "", line); item = item " " line; next }
{ flushItem() }
END { flushEntry() }
