#!/usr/bin/env bash
# scripts/check-include-cycles on a small tree: each case starts from a tree without a circle, closes one,
# and expects the check's exact report and exit status.
#   check_include_cycles_test.sh PATH_TO_CHECK_INCLUDE_CYCLES
set -uo pipefail
check=$1
. "$(dirname "$0")/tree_cases.sh"

fresh_tree() {
  rm -rf "$tree"
  mkdir -p "$tree"/{common,keldrant,velmorad/a,velmorad/b}
  cd "$tree"
  printf '#pragma once\n' >common/c.hpp
  printf '#include "common/c.hpp"\n' >keldrant/k.cpp
  printf '#pragma once\n#include "common/c.hpp"\n' >velmorad/a/one.hpp
  # A source file including its own header is no circle.
  printf '#include "velmorad/a/one.hpp"\n#include "two.hpp"\n' >velmorad/a/one.cpp
  printf '#pragma once\n#include <string>\n' >velmorad/a/two.hpp
  printf '#include "two.hpp"\n#include "velmorad/b/three.hpp"\n' >velmorad/a/two.cpp
  printf '#pragma once\n#include "common/c.hpp"\n' >velmorad/b/three.hpp
  printf '#include "three.hpp"\n' >velmorad/b/three.cpp
}

fresh_tree
expect "a tree without a circle" 0 ""

fresh_tree
printf '#include "velmorad/a/one.hpp"\n' >>velmorad/a/two.cpp
expect "two source files that include each other's headers" 1 \
  "velmorad/a/two.cpp:3: includes velmorad/a/one.hpp, which closes the circle velmorad/a/one -> velmorad/a/two -> velmorad/a/one"

fresh_tree
printf '#include "../a/one.hpp"\n' >>velmorad/b/three.hpp
expect "a circle through three units and a relative include, reported once" 1 \
  "velmorad/b/three.hpp:3: includes velmorad/a/one.hpp, which closes the circle velmorad/a/one -> velmorad/a/two -> velmorad/b/three -> velmorad/a/one"

fresh_tree
printf '#include "velmorad/b/three.hpp"\n' >>common/c.hpp
printf '// #include "velmorad/a/one.hpp"\n' >>velmorad/a/two.hpp
expect "headers alone; a commented include is none" 1 \
  "velmorad/b/three.hpp:2: includes common/c.hpp, which closes the circle common/c -> velmorad/b/three -> common/c"

report
