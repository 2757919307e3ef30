/*
 * Claims single clusters by writing to a sparse file at an offset worked out from the cluster
 * wanted. The constructor's write must come first, since take() measures its offsets from the run
 * it leaves.
 */
#include "cluster_blocker.h"

#include <algorithm>

ClusterBlocker::ClusterBlocker(Tree& tree, const Node& dir, const std::string& name)
    : tree_(tree), file_(tree.file(dir, name))
{
    NtfsVolume& vol = tree_.volume();
    const std::int64_t cluster = vol.cluster_size();
    base_vcn_ = vol.cluster_count();
    // At least a record's worth, so the data cannot stay resident.
    const std::int64_t bytes = std::max<std::int64_t>(cluster, vol.record_size());
    tree_.write(file_, base_vcn_ * cluster, bytes);
    for (const Run& run : vol.data_runs(file_.ref)) {
        if (run.lcn >= 0) {
            base_vcn_ = run.vcn;
            base_lcn_ = run.lcn;
            break;
        }
    }
}

bool ClusterBlocker::take(std::int64_t lcn)
{
    NtfsVolume& vol = tree_.volume();
    const std::int64_t cluster = vol.cluster_size();
    // With the anchor at VCN 1000 and LCN 300, LCN 0 falls on VCN 700 and LCN 305 on VCN 1005.
    const std::int64_t vcn = vcn_for(lcn);
    tree_.write(file_, vcn * cluster, cluster);
    for (const Run& run : vol.data_runs(file_.ref)) {
        if (run.lcn >= 0 && vcn >= run.vcn && vcn < run.vcn + run.length) {
            return run.lcn + (vcn - run.vcn) == lcn;
        }
    }
    return false;
}
