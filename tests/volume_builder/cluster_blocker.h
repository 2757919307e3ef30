// Takes chosen free clusters, so that whatever grows next to them must jump.
//
// libntfs-3g extends an attribute at the cluster after its last run when that
// cluster is free, so a directory index or the $MFT grows in one piece however
// much other data is written meanwhile (new files go to another part of the
// volume). To break such a run, the cluster right after it must be taken.
//
// The blocker is a sparse file. When libntfs-3g fills a hole of a sparse file it
// asks first for the cluster that keeps the hole's distance to the file's nearest
// allocated run. The file's first run sits at a VCN as high as the volume has
// clusters, so every cluster of the volume has a VCN in the file that maps to it.
#pragma once

#include "tree.h"

#include <cstdint>
#include <string>

class ClusterBlocker {
public:
    ClusterBlocker(Tree& tree, const Node& dir, const std::string& name);

    // Allocates cluster LCN to the blocker. Returns false when libntfs-3g put
    // the cluster elsewhere (LCN was taken); the caller may simply go on.
    bool take(std::int64_t lcn);

private:
    std::int64_t vcn_for(std::int64_t lcn) const { return base_vcn_ + (lcn - base_lcn_); }

    Tree& tree_;
    Node file_;
    std::int64_t base_vcn_ = 0;
    std::int64_t base_lcn_ = 0;
};
