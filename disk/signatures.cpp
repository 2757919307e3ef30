#include "disk/signatures.h"

#include <cstring>
#include <vector>

#include "ntfs/ntfs_layout.h"

namespace {

// Where each format marks itself. All offsets are from the volume's first
// byte; the head read covers all but the Btrfs superblock.
constexpr size_t kHeadBytes = 4096;

// EWF (EnCase, ewfacquire): the first segment file's header.
constexpr uint8_t kEwf1Signature[8] = {'E', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00};  // E01
constexpr uint8_t kEwf2Signature[8] = {'E', 'V', 'F', '2', 0x0D, 0x0A, 0x81, 0x00};   // Ex01
// AFF (afflib), at 0.
constexpr uint8_t kAffSignature[8] = {'A', 'F', 'F', '1', '0', '\r', '\n', 0x00};
// qcow and qcow2 (QEMU), at 0; the version follows, big-endian.
constexpr uint8_t kQcowSignature[4] = {'Q', 'F', 'I', 0xFB};
// VHD: a dynamic or differencing disk starts with a copy of its footer, whose
// cookie is this. (A fixed VHD is a raw image with the footer after it.)
constexpr uint8_t kVhdCookie[8] = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};
// VHDX: the file type identifier, at 0.
constexpr uint8_t kVhdxSignature[8] = {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'};
// VMDK: a hosted sparse extent ("KDMV"), an ESX sparse extent ("COWD"), or a
// descriptor file, text that starts with this comment.
constexpr uint8_t kVmdkSparseSignature[4] = {'K', 'D', 'M', 'V'};
constexpr uint8_t kVmdkCowdSignature[4] = {'C', 'O', 'W', 'D'};
constexpr char kVmdkDescriptor[] = "# Disk DescriptorFile";
// VDI (VirtualBox): the header's signature, after its text banner.
constexpr size_t kVdiSignatureOffset = 0x40;  // u32
constexpr uint32_t kVdiSignature = 0xBEDA107F;

// ext2, ext3 and ext4: the superblock at byte 1024, its magic at 0x38.
constexpr size_t kExtMagicOffset = 1024 + 0x38;  // u16
constexpr uint16_t kExtMagic = 0xEF53;
// FAT: the boot sector's end signature and its file system type text, at 0x36
// for FAT12 and FAT16, at 0x52 for FAT32.
constexpr size_t kFat16TypeOffset = 0x36;
constexpr size_t kFat32TypeOffset = 0x52;
// exFAT, ReFS and BitLocker put their name where NTFS puts its OEM name.
constexpr uint8_t kExFatName[8] = {'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
constexpr uint8_t kReFsName[8] = {'R', 'e', 'F', 'S', 0, 0, 0, 0};
constexpr uint8_t kBitLockerName[8] = {'-', 'F', 'V', 'E', '-', 'F', 'S', '-'};
// XFS: the superblock at 0.
constexpr uint8_t kXfsMagic[4] = {'X', 'F', 'S', 'B'};
// Btrfs: the superblock at 64 KiB, its magic at 0x40.
constexpr uint64_t kBtrfsMagicOffset = 0x10040;
constexpr uint8_t kBtrfsMagic[8] = {'_', 'B', 'H', 'R', 'f', 'S', '_', 'M'};
// LUKS 1 and 2: the header at 0.
constexpr uint8_t kLuksMagic[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};

template <size_t N>
bool HasAt(ByteSpan bytes, uint64_t offset, const uint8_t (&signature)[N])
{
    return Fits(bytes, offset, N) && std::memcmp(bytes.data + offset, signature, N) == 0;
}

bool HasTextAt(ByteSpan bytes, uint64_t offset, const char* text)
{
    const size_t length = std::strlen(text);
    return Fits(bytes, offset, length) && std::memcmp(bytes.data + offset, text, length) == 0;
}

bool IsFatBootSector(ByteSpan head)
{
    if (LoadU16(head, BootSector::EndSignature) != BOOT_SECTOR_SIGNATURE) return false;
    for (const char* type : {"FAT12   ", "FAT16   ", "FAT     "})
        if (HasTextAt(head, kFat16TypeOffset, type)) return true;
    return HasTextAt(head, kFat32TypeOffset, "FAT32   ");
}

ContentKind IdentifyHead(ByteSpan head)
{
    if (HasAt(head, 0, kEwf1Signature) || HasAt(head, 0, kEwf2Signature)) return ContentKind::Ewf;
    if (HasAt(head, 0, kAffSignature)) return ContentKind::Aff;
    if (HasAt(head, 0, kQcowSignature)) return ContentKind::Qcow;
    if (HasAt(head, 0, kVhdCookie)) return ContentKind::Vhd;
    if (HasAt(head, 0, kVhdxSignature)) return ContentKind::Vhdx;
    if (HasAt(head, 0, kVmdkSparseSignature) || HasAt(head, 0, kVmdkCowdSignature) ||
        HasTextAt(head, 0, kVmdkDescriptor))
        return ContentKind::Vmdk;
    if (LoadU32(head, kVdiSignatureOffset) == kVdiSignature) return ContentKind::Vdi;
    if (HasAt(head, BootSector::OemId, kExFatName)) return ContentKind::ExFat;
    if (HasAt(head, BootSector::OemId, kReFsName)) return ContentKind::ReFs;
    if (HasAt(head, BootSector::OemId, kBitLockerName)) return ContentKind::BitLocker;
    if (HasAt(head, 0, kLuksMagic)) return ContentKind::Luks;
    if (HasAt(head, 0, kXfsMagic)) return ContentKind::Xfs;
    if (IsFatBootSector(head)) return ContentKind::Fat;
    if (LoadU16(head, kExtMagicOffset) == kExtMagic) return ContentKind::Ext;
    return ContentKind::Unknown;
}

}  // namespace

ContentKind IdentifyContents(const VolumeHandle& volume)
{
    const std::vector<uint8_t> head = ReadVolume(volume, 0, kHeadBytes);
    const ContentKind kind = IdentifyHead(ByteSpan{head.data(), head.size()});
    if (kind != ContentKind::Unknown) return kind;
    const std::vector<uint8_t> btrfs = ReadVolume(volume, kBtrfsMagicOffset, sizeof kBtrfsMagic);
    if (HasAt(ByteSpan{btrfs.data(), btrfs.size()}, 0, kBtrfsMagic)) return ContentKind::Btrfs;
    return ContentKind::Unknown;
}

bool IsContainer(ContentKind kind)
{
    switch (kind) {
    case ContentKind::Ewf:
    case ContentKind::Aff:
    case ContentKind::Qcow:
    case ContentKind::Vhd:
    case ContentKind::Vhdx:
    case ContentKind::Vmdk:
    case ContentKind::Vdi:
        return true;
    default:
        return false;
    }
}

bool IsFileSystem(ContentKind kind)
{
    return kind != ContentKind::Unknown && !IsContainer(kind) && kind != ContentKind::BitLocker &&
           kind != ContentKind::Luks;
}

const char* ContentName(ContentKind kind)
{
    switch (kind) {
    case ContentKind::Ewf: return "an EWF (E01) evidence file";
    case ContentKind::Aff: return "an AFF image";
    case ContentKind::Qcow: return "a qcow2 image";
    case ContentKind::Vhd: return "a VHD image";
    case ContentKind::Vhdx: return "a VHDX image";
    case ContentKind::Vmdk: return "a VMDK image";
    case ContentKind::Vdi: return "a VDI image";
    case ContentKind::Ext: return "an ext2/3/4 file system";
    case ContentKind::Fat: return "a FAT file system";
    case ContentKind::ExFat: return "an exFAT file system";
    case ContentKind::Xfs: return "an XFS file system";
    case ContentKind::Btrfs: return "a Btrfs file system";
    case ContentKind::ReFs: return "a ReFS file system";
    case ContentKind::BitLocker: return "a BitLocker-encrypted volume";
    case ContentKind::Luks: return "a LUKS-encrypted volume";
    case ContentKind::Unknown: break;
    }
    return "";
}

const char* ContentRemedy(ContentKind kind)
{
    switch (kind) {
    case ContentKind::Ewf:
        return "ewfmount (from ewf-tools) shows the raw image inside it as the file ewf1; rawtree built with libewf "
               "(Debian: libewf-dev) reads it directly";
    case ContentKind::Aff:
        return "affuse (from afflib-tools) shows the raw image inside it; rawtree built with afflib (Debian: "
               "libafflib-dev) reads it directly";
    case ContentKind::Qcow:
        return "qemu-img convert -O raw (from qemu-utils) copies the raw image out of it, and qemu-nbd shows it "
               "as a device; rawtree built with libqcow (Debian: libqcow-dev) reads it directly";
    case ContentKind::Vhd:
    case ContentKind::Vhdx:
        return "qemu-img convert -O raw (from qemu-utils) copies the raw image out of it, and qemu-nbd shows it "
               "as a device; rawtree built with libvhdi (Debian: libvhdi-dev) reads it directly";
    case ContentKind::Vmdk:
        return "qemu-img convert -O raw (from qemu-utils) copies the raw image out of it, and qemu-nbd shows it "
               "as a device; rawtree built with libvmdk (Debian: libvmdk-dev) reads it directly";
    case ContentKind::Vdi:
        return "qemu-img convert -O raw (from qemu-utils) copies the raw image out of it, and qemu-nbd shows it "
               "as a device";
    case ContentKind::BitLocker:
        return "unlock it first (dislocker, for instance) and list the unlocked volume";
    case ContentKind::Luks:
        return "open it first (cryptsetup open --readonly) and list the device that makes";
    default:
        return "";
    }
}
