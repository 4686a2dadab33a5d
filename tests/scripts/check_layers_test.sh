#!/usr/bin/env bash
# scripts/check-layers on a small tree of layers: each case starts from a tree that keeps every rule,
# breaks one, and expects the check's exact report and exit status.
#   check_layers_test.sh PATH_TO_CHECK_LAYERS
set -uo pipefail
check=$1
. "$(dirname "$0")/tree_cases.sh"

fresh_tree() {
  rm -rf "$tree"
  mkdir -p "$tree"/{common,keldrant,velmorad/low,velmorad/mid,velmorad/top/api,velmorad/top/ui}
  cd "$tree"
  cat >DESIGN.md <<'END'
Prose before the block is not read.

```layers
common        ->
keldrant      -> common
velmorad/low  ->                # nothing
velmorad/mid  -> velmorad/low
velmorad/top  -> velmorad/mid
velmorad/main.cpp -> common velmorad/top

velmorad/top/api -> velmorad/low
velmorad/top/ui  -> velmorad/top
```
END
  printf '#pragma once\n' >common/c.hpp
  printf '#include "common/c.hpp"\n' >keldrant/k.cpp
  printf '#pragma once\n#include <cstdint>\n' >velmorad/low/low.hpp
  printf '#pragma once\n#include "velmorad/low/low.hpp"\n#include "detail.hpp"\n' >velmorad/mid/mid.hpp
  printf '#pragma once\n' >velmorad/mid/detail.hpp
  printf '#pragma once\n#include "velmorad/mid/mid.hpp"\n#include "api/api.hpp"\n' >velmorad/top/top.hpp
  printf '#include "velmorad/top/top.hpp"\n' >velmorad/top/top.cpp
  printf '#pragma once\n#include "velmorad/low/low.hpp"\n' >velmorad/top/api/api.hpp
  printf '#pragma once\n#include "velmorad/top/top.hpp"\n' >velmorad/top/ui/ui.hpp
  printf '#include "common/c.hpp"\n#include "velmorad/top/top.hpp"\n' >velmorad/main.cpp
}

fresh_tree
expect "a tree that keeps the layers" 0 ""

fresh_tree
printf '#include "velmorad/top/top.hpp"\n' >>velmorad/low/low.hpp
expect "an arrow pointing up" 1 \
  "velmorad/low/low.hpp:3: velmorad/low -> velmorad/top is not an allowed arrow (velmorad/top/top.hpp)"

fresh_tree
printf '#include "velmorad/low/low.hpp"\n' >>velmorad/top/top.cpp
expect "an arrow that only a part of the layer may use" 1 \
  "velmorad/top/top.cpp:2: velmorad/top -> velmorad/low is not an allowed arrow (velmorad/low/low.hpp)"

fresh_tree
printf '#include "ui/ui.hpp"\n' >>velmorad/top/top.cpp
expect "a layer inside a layer, which the one around it may not include" 1 \
  "velmorad/top/top.cpp:2: velmorad/top -> velmorad/top/ui is not an allowed arrow (velmorad/top/ui/ui.hpp)"

fresh_tree
printf '#include "velmorad/mid/mid.hpp"\n' >>velmorad/top/ui/ui.hpp
expect "a layer inside a layer has its own arrows, not those of the one around it" 1 \
  "velmorad/top/ui/ui.hpp:3: velmorad/top/ui -> velmorad/mid is not an allowed arrow (velmorad/mid/mid.hpp)"

fresh_tree
printf '#include "../top/top.hpp"\n' >>velmorad/mid/mid.hpp
printf '  #  include <velmorad/top/top.hpp>\n' >>velmorad/low/low.hpp
printf '// #include "velmorad/top/top.hpp"\n/* #include "velmorad/top/top.hpp" */\n' >>velmorad/low/low.hpp
expect "relative paths, spacing and angle brackets are checked; comments are not" 1 \
  "velmorad/low/low.hpp:3: velmorad/low -> velmorad/top is not an allowed arrow (velmorad/top/top.hpp)
velmorad/mid/mid.hpp:4: velmorad/mid -> velmorad/top is not an allowed arrow (velmorad/top/top.hpp)"

fresh_tree
printf '#include "velmorad/nowhere/x.hpp"\n' >>velmorad/mid/mid.hpp
mkdir -p velmorad/lowest
printf '#include "velmorad/low/low.hpp"\n' >velmorad/lowest/e.cpp
expect "files and headers outside every layer" 1 \
  "velmorad/lowest/e.cpp: in no layer of DESIGN.md
velmorad/mid/mid.hpp:4: includes velmorad/nowhere/x.hpp, which is in no layer of DESIGN.md"

fresh_tree
printf '#pragma once\n' >velmorad/top/api/api.hpp
expect "an exception no include needs any more" 1 \
  "DESIGN.md:11: velmorad/top/api -> velmorad/low is used by no include; remove it"

fresh_tree
sed -i 's/^velmorad\/mid  -> /velmorad\/mid  /' DESIGN.md
expect "a block line without its arrow" 2 \
  'DESIGN.md:7: expected "FROM -> TO ...": velmorad/mid  velmorad/low'

fresh_tree
printf 'No block here.\n' >DESIGN.md
expect "a design document without the block" 2 'DESIGN.md: no "```layers" block'

report
