# The shared check of the script tests: `expect WHAT EXPECTED ACTUAL` prints
# "ok" or "FAIL" with both texts, and a failure sets `failed` to 1.
failed=0
expect() {
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
  else
    failed=1
    printf 'FAIL %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3"
  fi
}
