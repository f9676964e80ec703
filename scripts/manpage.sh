#!/usr/bin/env bash
# Writes a man page (roff, section 1) for one of our programs from its own --help output,
# descending into every subcommand that a help text lists, so the page follows the command tree.
#
#   scripts/manpage.sh PROGRAM NAME VERSION DATE [EXTRA.roff] > NAME.1
#
# Both help layouts of the programs are read: `orvel`'s ("Usage:" with the usage lines below it,
# "Available Commands:", "Flags:", "Aliases:") and `orvel-relay`'s ("Usage: ..." on one line,
# "Subcommands:", "Options:" with descriptions wrapped onto deeply indented lines). EXTRA is
# roff appended at the end (FILES, SEE ALSO ...).
set -euo pipefail

if [ $# -lt 4 ]; then
  echo "usage: $0 PROGRAM NAME VERSION DATE [EXTRA.roff]" >&2
  exit 2
fi
prog=$1 name=$2 version=$3 date=$4 extra=${5:-}

# The program runs as NAME (the relay's usage line shows argv[0]) and with HOME set to "~", so
# defaults derived from the home directory read as ~/... rather than the build user's home. A Qt
# program gets a platform that needs no display.
helpOf() {
  (HOME='~' NO_COLOR=1 TERM=dumb QT_QPA_PLATFORM=offscreen exec -a "$name" "$prog" "$@" --help)
}

# Prints the subcommands a help text lists, one a line ("help" is the parser's own).
subcommandsOf() {
  awk '
    /^[A-Z][A-Za-z ]*:$/ { in_cmds = ($0 == "Available Commands:" || $0 == "Subcommands:"); next }
    /^[^ \t]/ || /^$/ { in_cmds = 0; next }
    in_cmds && $1 != "help" { print $1 }
  '
}

# Renders one help text. DEPTH 0 is the program itself: its description, synopsis and options
# become the page's own sections; deeper commands become subsections of COMMANDS.
render() {
  local depth=$1 path=$2
  awk -v depth="$depth" -v path="$path" -v name="$name" '
    function esc(s) {
      gsub(/\\/, "\\e", s)
      if (s ~ /^[.\047]/) s = "\\&" s
      return s
    }
    function dashes(s) { s = esc(s); gsub(/-/, "\\-", s); return s }
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    function flushItem() {
      if (item == "") return
      # Every subcommand repeats the help flag: only the top of the page lists it.
      if (!(depth > 0 && item ~ /^-h, ?--help$/)) {
        print ".TP"
        print "\\fB" dashes(item) "\\fR"
        if (item_desc != "") print esc(item_desc)
      }
      item = ""; item_desc = ""
    }
    BEGIN { section = "description"; ndesc = 0; nusage = 0 }
    section == "description" && /^Usage:/ { section = "usage_start" }
    section == "description" { desc[++ndesc] = $0; next }
    section == "usage_start" {
      # One-line usage ("Usage: prog [OPTIONS]") or the usage lines that follow the header.
      rest = trim(substr($0, 7))
      if (rest != "") usage[++nusage] = rest
      section = "usage"
      next
    }
    /^[A-Z][A-Za-z ]*:$/ {
      flushItem()
      section = $0
      if (section == "Flags:" || section == "Options:" || section == "Global Flags:") {
        if (!options_started) {
          options_started = 1
          emitHeader()
          if (depth == 0) print ".SH OPTIONS"
        }
      }
      next
    }
    /^$/ { flushItem(); if (section == "usage") section = "after_usage"; next }
    /^[^ \t]/ { flushItem(); section = "other"; next }
    section == "usage" { usage[++nusage] = trim($0); next }
    section == "Aliases:" { emitHeader(); print ".PP"; print "Aliases: " esc(trim($0)); next }
    section == "Flags:" || section == "Options:" || section == "Global Flags:" {
      match($0, /^[ \t]*/)
      indent = RLENGTH
      line = trim($0)
      if (indent > 8 && item != "") {
        item_desc = item_desc (item_desc == "" ? "" : " ") line
        next
      }
      flushItem()
      split_at = match(line, /  +/)
      if (split_at > 0) {
        item = substr(line, 1, split_at - 1)
        item_desc = trim(substr(line, split_at))
      } else {
        item = line
      }
      next
    }
    function emitHeader(   i, first, summary, literal) {
      if (header_done) return
      header_done = 1
      while (ndesc > 0 && desc[ndesc] == "") ndesc--
      if (depth == 0) {
        summary = desc[1]
        sub("^" name ":? ", "", summary)
        sub(/\.$/, "", summary)
        print ".SH NAME"
        print name " \\- " esc(summary)
        print ".SH SYNOPSIS"
        for (i = 1; i <= nusage; i++) { print ".B " dashes(usage[i]); if (i < nusage) print ".br" }
        print ".SH DESCRIPTION"
      } else {
        print ".SS \"" dashes(nusage > 0 ? usage[1] : path) "\""
      }
      literal = 0
      for (i = 1; i <= ndesc; i++) {
        if (desc[i] == "") {
          if (literal) { print ".fi"; print ".RE"; literal = 0 }
          print ".PP"
        } else if (desc[i] ~ /^[ \t]/) {
          if (!literal) { print ".RS 4"; print ".nf"; literal = 1 }
          print esc(trim(desc[i]))
        } else {
          if (literal) { print ".fi"; print ".RE"; literal = 0 }
          print esc(desc[i])
        }
      }
      if (literal) { print ".fi"; print ".RE" }
    }
    END {
      flushItem()
      emitHeader()
      if (depth == 0) print ".SH COMMANDS"
    }
  '
}

walk() {
  local depth=$1
  shift
  local text
  text=$(helpOf "$@")
  printf '%s\n' "$text" | render "$depth" "$name${*:+ $*}"
  local sub
  for sub in $(printf '%s\n' "$text" | subcommandsOf); do
    walk $((depth + 1)) "$@" "$sub"
  done
}

upper=$(printf '%s' "$name" | tr '[:lower:]' '[:upper:]')
printf '.TH %s 1 "%s" "%s %s" "User Commands"\n' "$upper" "$date" "$name" "$version"
walk 0
if [ -n "$extra" ]; then cat "$extra"; fi
