// The NTFS structures that rawtree reads, each with its field offsets; their
// fields are read through media/byte_span.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/byte_span.h"

// ---------------------------------------------------------------------------
// Fixed sizes.

inline constexpr size_t BOOT_SECTOR_SIZE = 512;
inline constexpr uint32_t MFT_RECORD_SIZE = 1024;    // when the boot sector gives no usable size
inline constexpr uint32_t INDEX_BLOCK_SIZE = 4096;
inline constexpr uint32_t CLUSTER_BYTES = 4096;      // when the boot sector gives no usable size
inline constexpr size_t NAME_BUFFER_SIZE = 512;
inline constexpr size_t NAME_CONVERT_LIMIT = 508;
inline constexpr uint64_t ROOT_RECORD_NUMBER = 5;
inline constexpr uint64_t MFT_RECORD_NUMBER = 0;
inline constexpr uint64_t MFT_MIRROR_RECORD_NUMBER = 1;

// ---------------------------------------------------------------------------
// Boot sector: the first 512 bytes of the volume.

namespace BootSector {
inline constexpr size_t OemId = 0x03;                 // 8 bytes of text, not terminated
inline constexpr size_t BytesPerSector = 0x0B;        // u16
inline constexpr size_t SectorsPerCluster = 0x0D;     // u8; above 0x80: 2^(256 - value)
inline constexpr size_t TotalSectors = 0x28;          // u64
inline constexpr size_t MftCluster = 0x30;            // u64
inline constexpr size_t MftMirrorCluster = 0x38;      // u64, $MFTMirr
inline constexpr size_t FileRecordSize = 0x40;        // s8; > 0 clusters, < 0 gives 2^-v bytes
inline constexpr size_t EndSignature = 0x1FE;         // u16
}  // namespace BootSector

inline constexpr uint8_t NTFS_OEM_ID[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
inline constexpr uint16_t BOOT_SECTOR_SIGNATURE = 0xAA55;  // bytes 0x55 0xAA

// ---------------------------------------------------------------------------
// Multi-sector header, shared by file records and index blocks.

namespace MultiSectorHeader {
inline constexpr size_t Signature = 0x00;             // u32
inline constexpr size_t UpdateSequenceOffset = 0x04;  // u16
inline constexpr size_t UpdateSequenceCount = 0x06;   // u16, in u16 elements
inline constexpr size_t StrideBytes = 512;            // each stretch ends with the sequence number
inline constexpr size_t LowestArrayOffset = 0x28;
}  // namespace MultiSectorHeader

// ---------------------------------------------------------------------------
// File record ("FILE"), one entry of the $MFT.

inline constexpr uint32_t FILE_RECORD_SIGNATURE = 0x454C4946;  // "FILE"

namespace FileRecordHeader {
inline constexpr size_t Signature = 0x00;             // u32
inline constexpr size_t SequenceNumber = 0x10;        // u16, bumped each time the record is reused
inline constexpr size_t FirstAttributeOffset = 0x14;  // u16
inline constexpr size_t Flags = 0x16;                 // u16
inline constexpr size_t BaseRecordReference = 0x20;   // FileReference; 0 in a base record
}  // namespace FileRecordHeader

inline constexpr uint16_t FILE_RECORD_IN_USE = 0x0001;
inline constexpr uint16_t FILE_RECORD_IS_DIRECTORY = 0x0002;

// ---------------------------------------------------------------------------
// Attribute header, at the start of each attribute in a file record.

inline constexpr uint32_t ATTRIBUTE_LIST = 0x20;
inline constexpr uint32_t FILE_NAME = 0x30;
inline constexpr uint32_t DATA = 0x80;
inline constexpr uint32_t INDEX_ROOT = 0x90;
inline constexpr uint32_t INDEX_ALLOCATION = 0xA0;
inline constexpr uint32_t BITMAP = 0xB0;
inline constexpr uint32_t END_OF_ATTRIBUTES = 0xFFFFFFFF;

namespace AttributeHeader {
inline constexpr size_t Type = 0x00;                  // u32
inline constexpr size_t Length = 0x04;                // u16 read; bytes 0x06-0x07 ignored
inline constexpr size_t NonResident = 0x08;           // u8, 0 resident
inline constexpr size_t NameLength = 0x09;            // u8, UTF-16 units
inline constexpr size_t NameOffset = 0x0A;            // u16
inline constexpr size_t AttributeId = 0x0E;           // u16, unique within its record
// resident form
inline constexpr size_t ValueLength = 0x10;           // u32
inline constexpr size_t ValueOffset = 0x14;           // u16
inline constexpr size_t ResidentHeaderSize = 0x18;
// non-resident form
inline constexpr size_t LowestVcn = 0x10;             // u64
inline constexpr size_t RunListOffset = 0x20;         // u16
inline constexpr size_t DataSize = 0x30;              // u64, valid in the extent at VCN 0
inline constexpr size_t InitializedSize = 0x38;       // u64, likewise; bytes past it read as zeros
inline constexpr size_t NonResidentHeaderSize = 0x40;
}  // namespace AttributeHeader

// ---------------------------------------------------------------------------
// Run list of a non-resident attribute, at RunListOffset. Each element: a
// header byte whose low nibble L sizes the length field and whose high nibble
// F sizes the offset field; L bytes of unsigned run length in clusters; F
// bytes of signed cluster delta from the previous run's first cluster, the
// sign in the top bit of the last byte. F = 0 is a hole. The byte 0 ends it.

namespace RunListElement {
inline constexpr uint8_t LengthSizeMask = 0x0F;
inline constexpr unsigned OffsetSizeShift = 4;
inline constexpr uint8_t EndOfRunList = 0x00;
}  // namespace RunListElement

// ---------------------------------------------------------------------------
// $ATTRIBUTE_LIST value: one entry per attribute of the file.

namespace AttributeListEntry {
inline constexpr size_t Type = 0x00;                  // u32
inline constexpr size_t Length = 0x04;                // u16
inline constexpr size_t LowestVcn = 0x08;             // u64
inline constexpr size_t Reference = 0x10;             // FileReference of the holding record
inline constexpr size_t AttributeId = 0x18;           // u16
inline constexpr size_t HeaderSize = 0x1A;
}  // namespace AttributeListEntry

// ---------------------------------------------------------------------------
// $FILE_NAME value, also the key of every directory index entry.

namespace FileNameValue {
inline constexpr size_t ParentReference = 0x00;       // FileReference of the directory
inline constexpr size_t NameLength = 0x40;            // u8, UTF-16 units
inline constexpr size_t Namespace = 0x41;             // u8
inline constexpr size_t Name = 0x42;                  // UTF-16LE, no terminator
}  // namespace FileNameValue

inline constexpr uint8_t NAMESPACE_DOS = 2;

// ---------------------------------------------------------------------------
// Directory indexes.

namespace IndexRootValue {
inline constexpr size_t IndexHeader = 0x10;
}  // namespace IndexRootValue

namespace IndexHeader {
inline constexpr size_t FirstEntryOffset = 0x00;      // u32, from the IndexHeader's first byte
inline constexpr size_t Size = 0x10;
}  // namespace IndexHeader

namespace IndexEntry {
inline constexpr size_t Reference = 0x00;             // FileReference
inline constexpr size_t EntryLength = 0x08;           // u16
inline constexpr size_t EntryFlags = 0x0C;            // u16: 0, 1 (child node); 2, 3 last entry
inline constexpr size_t FileName = 0x10;              // FileNameValue
inline constexpr size_t HeadSize = 0x10;
}  // namespace IndexEntry

namespace FileReference {
inline constexpr uint64_t RecordNumberMask = 0x0000FFFFFFFFFFFF;  // low 48 bits
inline constexpr unsigned SequenceNumberShift = 48;                // high 16 bits
}  // namespace FileReference

inline constexpr uint32_t INDEX_BLOCK_SIGNATURE = 0x58444E49;  // "INDX"

namespace IndexBlockHeader {
inline constexpr size_t Signature = 0x00;             // u32
inline constexpr size_t IndexHeader = 0x18;
}  // namespace IndexBlockHeader

// The name of a directory's file-name index, UTF-16LE.
inline constexpr uint8_t I30_NAME[8] = {'$', 0, 'I', 0, '3', 0, '0', 0};
