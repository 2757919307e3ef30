// Directory index nodes: the $INDEX_ROOT, and the entry walk shared with the
// index blocks, which descends into the record of each entry it follows.
#pragma once

#include "walker/file_record.h"
#include "walker/ntfs_layout.h"
#include "walker/walk_context.h"

void AnalyseIndexRoot(WalkContext& walk, const FileAttributes& file, ByteSpan attribute);

// An entry's record, walked unless it is a directory walked before or the
// walk is as deep as it may go.
void FollowIndexEntry(WalkContext& walk, uint64_t recordNumber);

// Walks the entries of the node whose IndexHeader lies at headerOffset in node.
void AnalyseIndexEntries(WalkContext& walk, ByteSpan node, uint64_t headerOffset);
