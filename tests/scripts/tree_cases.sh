# Sourced by the tests of the source-tree checks: each case lays a small tree in $tree, changes it, and
# runs the check under test ($check) on it with `expect`; `report` ends the test with the count.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree

passed=0
failed=0
# expect NAME STATUS OUTPUT: runs the check on the tree as the case left it.
expect() {
  local out rc
  out=$("$check" "$tree" 2>&1)
  rc=$?
  if [ "$rc" = "$2" ] && [ "$out" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  got status %s:\n%s\n  expected status %s:\n%s\n' "$1" "$rc" "$out" "$2" "$3"
  fi
}

report() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
