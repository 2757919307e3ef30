// Volumes for timing listers: the shape of a well-used Windows system volume,
// scaled to a number of names.
#pragma once

#include "names.h"
#include "tree.h"

// Makes exactly NAMES names (files, directories and hard links, as Stats counts
// them), about a third of the files with a DOS name. Throws if the result falls
// outside the shape it promises.
void build_bench_tree(Tree& tree, Rng& rng, int names);
