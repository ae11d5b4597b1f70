#!/usr/bin/env bash
# The shell completions of both tools, as each shell runs them: every option that
# --help lists (and, for ostravel-patcher, every command) is offered, option values
# complete as folders or files where they name one, and the zsh script parses.
# Usage: completion_test.sh PATCHER PUBLISHER. Exit 77 (skipped) without zsh or fish.
set -euo pipefail

for shell in zsh fish; do
  command -v "$shell" >/dev/null || { echo "skipped: $shell is not installed"; exit 77; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The words bash offers for the line "$1" (the cursor at its end), one per line.
bash_offers() {
  local script="$1" line="$2"
  bash -c '
    source "$1"
    # As bash splits a line: at blanks, and around "=".
    read -r -a COMP_WORDS <<<"${2//=/ = }"
    [[ "$2" == *[\ =] ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$(complete -p "${COMP_WORDS[0]}" | sed -E "s/.*-F ([^ ]+).*/\1/")"
    ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$line" | sort
}

# The words fish offers for the line "$1", without their descriptions.
fish_offers() {
  fish --no-config -c "source $1; complete -C '$2'" | cut -f1 | sort
}

mkdir -p "$work/cwd/gamedir"
: >"$work/cwd/studio.pem"
cd "$work/cwd"

for exe in "$1" "$2"; do
  program="$(basename "$exe")"
  "$exe" --completion bash >"$work/$program.bash"
  "$exe" --completion zsh >"$work/_$program"
  "$exe" --completion fish >"$work/$program.fish"

  options="$("$exe" --help | sed -nE 's/^  (--[a-z-]+).*/\1/p' | sort)"
  [[ -n "$options" ]] || fail "$program --help lists no option"
  [[ "$(bash_offers "$work/$program.bash" "$program --")" == "$options" ]] ||
    fail "bash does not offer exactly the options of $program --help"
  [[ "$(fish_offers "$work/$program.fish" "$program --")" == "$options" ]] ||
    fail "fish does not offer exactly the options of $program --help"

  zsh -n "$work/_$program" || fail "the zsh script of $program does not parse"
  [[ "$(head -n 1 "$work/_$program")" == "#compdef $program" ]] || fail "no #compdef line"
  zsh_options="$(grep -oE "^    '--[a-z-]+" "$work/_$program" | cut -c6- | sort)"
  [[ "$zsh_options" == "$options" ]] || fail "zsh does not offer exactly the options of $program"
done

commands="$("$1" --help | sed -n '/^Commands:/,/^$/p' | sed -nE 's/^  ([a-z-]+) .*/\1/p' | sort)"
[[ "$(bash_offers "$work/ostravel-patcher.bash" "ostravel-patcher ")" == "$commands" ]] ||
  fail "bash does not offer the commands of ostravel-patcher --help"
[[ "$(fish_offers "$work/ostravel-patcher.fish" "ostravel-patcher ")" == "$commands" ]] ||
  fail "fish does not offer the commands of ostravel-patcher --help"

# Values: folders for DIR, files for a PEM file, nothing for a URL; both option forms.
check_bash() {
  local line="$1" expected="$2" got
  got="$(bash_offers "$work/ostravel-patcher.bash" "$line" | tr '\n' ' ')"
  [[ "$got" == "$expected" ]] || fail "bash on '$line' offers '$got', not '$expected'"
}
check_bash "ostravel-patcher check --install-dir g" "gamedir "
check_bash "ostravel-patcher check --install-dir=g" "gamedir "
check_bash "ostravel-patcher check --ca-file st" "studio.pem "
check_bash "ostravel-patcher check --manifest-url h" ""
check_bash "ostravel-patcher --install-dir gamedir p" "patch "
check_bash "ostravel-patcher patch r" ""
[[ "$(bash_offers "$work/ostravel-publish.bash" "ostravel-publish g")" == "gamedir" ]] ||
  fail "bash does not offer folders for ostravel-publish's BUILD_DIR"
[[ "$(fish_offers "$work/ostravel-patcher.fish" "ostravel-patcher check --install-dir g")" == "gamedir/" ]] ||
  fail "fish does not offer folders for --install-dir"
[[ "$(fish_offers "$work/ostravel-patcher.fish" "ostravel-patcher check --ca-file st")" == "studio.pem" ]] ||
  fail "fish does not offer files for --ca-file"

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "the completions offer what the tools take"
