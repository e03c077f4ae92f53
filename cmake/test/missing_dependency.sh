# Sourced by test wrappers: missing_dependency TEXT ends a test that cannot run here for want of
# TEXT. It exits 77, which the CTest registration reports as skipped; under CI=true or
# PAYLOAD_TEST_STRICT=1 (scripts/test.sh) it fails (exit 1): a test that did not run did not pass.
# The same rule as cmake/test/missing_dependency.cpp.
missing_dependency() {
  local strict=0
  if [ -n "${PAYLOAD_TEST_STRICT:-}" ]; then
    [ "$PAYLOAD_TEST_STRICT" = 1 ] && strict=1
  elif [ "${CI:-}" = true ]; then
    strict=1
  fi
  if [ "$strict" = 1 ]; then
    echo "missing test dependency (fails under CI=true and scripts/test.sh; PAYLOAD_TEST_STRICT=0 lets it skip): $*"
    exit 1
  fi
  echo "missing test dependency: $*: test skipped"
  exit 77
}
