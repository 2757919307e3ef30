/*
 * Finds the names that records still give a directory but its index did not list, and lists them
 * after that index. While a record is listed, its RecoveredEntries stands in the listing's
 * recovered_ pointer, and the one it displaced comes back when it closes, so nested listings
 * behave like a stack. Without a plan, NoteListed marks the links the index accounts for and List
 * prints those left unmarked. With a plan no marks are kept, and List takes the lost links from
 * the plan.
 */
#include "walker/listing/recovered_entries.h"

#include <algorithm>

#include "ntfs/attribute.h"
#include "walker/listing/listing_output.h"
#include "walker/listing/listing_plan.h"

namespace {

// The holder's nameOrdinal-th $FILE_NAME value, counted in record order.
std::optional<ByteSpan> NthFileName(ByteSpan record, uint16_t nameOrdinal)
{
    uint16_t ordinal = 0;
    for (ByteSpan attribute : RecordAttributes(record)) {
        if (AttributeType(attribute) != FILE_NAME) continue;
        // A non-resident value still uses up its ordinal, so the names after it keep their
        // numbers; asking for that one gives none.
        if (ordinal++ == nameOrdinal) return IsResident(attribute) ? ResidentValue(attribute) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<LinkedName> FindLinkedName(const VolumeModel& model, const ParentLink& link, NameBuffer& buffer)
{
    const uint32_t holder = model.Holder(link);
    // A holder kept as read counts its names in its own record order.
    if (std::optional<ByteSpan> raw = model.RawRecord(holder)) {
        const std::optional<ByteSpan> value = NthFileName(*raw, link.nameOrdinal);
        if (!value) return std::nullopt;
        // The text is a view into the caller's buffer, so it lasts only as long as the buffer
        // keeps it.
        return LinkedName{std::string_view(buffer, PrintedNameText(*value, buffer)), FileNameHash(*value)};
    }
    if (!model.IsHeld(holder)) return std::nullopt;
    std::optional<LinkedName> name;
    uint16_t ordinal = 0;
    ForEachRecordItem(model.Record(holder), [&](const RecordItem& item) {
        if (item.kind != ItemKind::Name && item.kind != ItemKind::Nameless) return;
        // Nameless items count too: in Name, Nameless, Name, ordinal 2 is the second Name and
        // ordinal 1 gives none.
        if (ordinal++ == link.nameOrdinal && item.kind == ItemKind::Name) name = LinkedName{item.text, item.nameHash};
    });
    return name;
}

std::optional<uint32_t> LinkedNameHash(const VolumeModel& model, const ParentLink& link)
{
    const uint32_t holder = model.Holder(link);
    if (std::optional<ByteSpan> raw = model.RawRecord(holder)) {
        const std::optional<ByteSpan> value = NthFileName(*raw, link.nameOrdinal);
        if (!value) return std::nullopt;
        return FileNameHash(*value);
    }
    if (!model.IsHeld(holder)) return std::nullopt;
    ByteReader in(model.Record(holder));
    const RecordHeader header = ReadRecordHeader(in);
    uint16_t ordinal = 0;
    // Ordinals must be counted exactly as in FindLinkedName, or a link would be matched by another
    // name's hash.
    for (uint64_t i = 0; i < header.itemCount; ++i) {
        const RecordItem item = ReadRecordItem(in);
        if (item.kind != ItemKind::Name && item.kind != ItemKind::Nameless) continue;
        if (ordinal++ != link.nameOrdinal) continue;
        if (item.kind != ItemKind::Name) return std::nullopt;
        return item.nameHash;
    }
    return std::nullopt;
}

RecoveredEntries::RecoveredEntries(TreeListing& listing, uint64_t record, const RecordHeader& header)
    : listing_(listing), directory_(record), outer_(listing.recovered_)
{
    // Whatever index this record holds, its entries are not the outer directory's.
    listing.recovered_ = nullptr;
    if ((header.flags & FILE_RECORD_IS_DIRECTORY) == 0) return;
    links_ = listing.model_.LinksTo(record, header.sequenceNumber);
    if (links_.empty()) return;
    // A plan's visit knows already which links its index lost.
    if (listing.plan_ == nullptr) {
        // Sized only without a plan, so NoteListed, which writes to it, must not be called with
        // one.
        listed_.assign(links_.size(), false);
        // Its entries are being listed now, recovered ones included: not again.
        listing.walkedDirectories_.Insert(record);
    }
    listing.recovered_ = this;
    open_ = true;
}

void RecoveredEntries::Close()
{
    // List closes before it prints and the destructor closes again; when an exception skips List,
    // the destructor alone restores the outer directory.
    if (closed_) return;
    listing_.recovered_ = outer_;
    closed_ = true;
}

void RecoveredEntries::NoteListed(TreeListing& listing, uint64_t record, uint32_t nameHash)
{
    RecoveredEntries* open = listing.recovered_;
    if (open == nullptr) return;
    // Links of one directory are ordered by file.
    const auto& links = open->links_;
    auto link = std::lower_bound(links.begin(), links.end(), record,
                                 [](const ParentLink& link, uint64_t file) { return link.record < file; });
    // One file may have several links here: with links to files 40, 57, 57, 90, an entry for 57
    // tests the middle two. A link without a readable name has no hash and stays unmarked.
    for (; link != links.end() && link->record == record; ++link) {
        if (LinkedNameHash(listing.model_, *link) == nameHash) open->listed_[static_cast<size_t>(link - links.begin())] = true;
    }
}

void RecoveredEntries::List()
{
    Close();  // what follows is not this index's listing
    if (!open_) return;
    bool headed = false;
    auto print = [&](size_t i) {
        const ParentLink& link = links_[i];
        NameBuffer buffer;
        const std::optional<LinkedName> name = FindLinkedName(listing_.model_, link, buffer);
        // The heading waits for the first link that yields a name, so none is printed over an
        // empty list.
        if (!name) return;
        if (!headed) listing_.out_.Line("Recovered Entries");
        headed = true;
        listing_.PrintEntry(link.record, name->text);
    };
    if (const ListingPlan* plan = listing_.plan_) {
        const auto& lost = plan->recovered;
        // This needs the pairs sorted by directory: from (5,2), (5,7), (9,0), directory 5 prints
        // its links 2 and 7.
        auto first = std::lower_bound(lost.begin(), lost.end(), directory_,
                                      [](const std::pair<uint32_t, uint32_t>& a, uint64_t d) { return a.first < d; });
        for (; first != lost.end() && first->first == directory_; ++first) print(first->second);
        return;
    }
    for (size_t i = 0; i < links_.size(); ++i) {
        // A directory that names itself as parent, as the NTFS root does, is not its own lost
        // entry.
        if (listed_[i] || links_[i].record == directory_) continue;
        print(i);
    }
}
