// Volumes for timing listers, scaled to a number of names: the shape of a
// well-used Windows system volume, and a data volume of many small folders.
#pragma once

#include "names.h"
#include "tree.h"

// Makes exactly NAMES names (files, directories and hard links, as Stats counts
// them), about a third of the files with a DOS name. Throws if the result falls
// outside the shape it promises.
void build_bench_tree(Tree& tree, Rng& rng, int names);

// Makes exactly NAMES names on a volume unlike a system volume: a third of them
// folders, most holding a file or two or none, names of about 26 bytes, a third
// of the files with a DOS name, 3% of the names with characters of other
// scripts (a few outside the BMP). Throws if the result misses those figures.
void build_dirs_tree(Tree& tree, Rng& rng, int names);
