// $INDEX_ALLOCATION: the index blocks of a directory too large for its root.
#pragma once

#include "walker/file_record.h"
#include "walker/ntfs_layout.h"
#include "walker/walk_context.h"

void AnalyseIndexAllocation(WalkContext& walk, const FileAttributes& file, ByteSpan attribute);
