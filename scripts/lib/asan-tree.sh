# The build tree of AddressSanitizer and UndefinedBehaviorSanitizer, shared by the whole test suite
# (scripts/sanitize) and the libFuzzer targets (scripts/fuzz), so that no object is compiled twice:
# clang, which libFuzzer needs and which compiles the instrumented code in half the time g++ takes;
# light optimisation and line tables only (reports keep their functions and lines). The parsers'
# libraries carry libFuzzer's coverage instrumentation here, which costs the tests little.
# Sourced by the scripts; `vek_configure_asan_tree ROOT` configures ROOT/build-asan.
vek_asan_tree=build-asan

vek_configure_asan_tree() {
  cmake -S "$1" -B "$1/$vek_asan_tree" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -DVEK_SANITIZE=ON -DVEK_BUILD_TESTS=ON -DVEK_BUILD_FUZZ=ON >/dev/null
}
