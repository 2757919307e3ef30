// What each profile puts on the volume.
#pragma once

#include "names.h"
#include "tree.h"

#include <string>

// What a finished volume must show for its profile to count as built.
struct Goals {
    int dirs_with_index_blocks = 0;         // directories with an $INDEX_ALLOCATION
    int dirs_with_attr_list = 0;            // directories with an $ATTRIBUTE_LIST
    int dirs_with_index_extents_moved = 0;  // ... whose $INDEX_ALLOCATION has extents in extension records
    int mft_runs = 0;                       // runs of record 0's unnamed $DATA
    bool mft_attr_list = false;             // record 0 has an $ATTRIBUTE_LIST
};

struct Profile {
    const char* name;
    void (*build)(Tree& tree, Rng& rng);
    Goals goals;
};

// The profile called NAME, or nullptr.
const Profile* find_profile(const std::string& name);
// "demo, mixed, fragmented-mft, mft-attribute-list".
std::string profile_names();
