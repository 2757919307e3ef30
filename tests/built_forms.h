// Which image forms this build reads, for tests that expect a form's reader
// or, without it, the hint that names its package.
#pragma once

#ifdef RAWTREE_EWF
inline constexpr bool kEwf = true;
#else
inline constexpr bool kEwf = false;
#endif
#ifdef RAWTREE_VMDK
inline constexpr bool kVmdk = true;
#else
inline constexpr bool kVmdk = false;
#endif
#ifdef RAWTREE_VHDI
inline constexpr bool kVhdi = true;
#else
inline constexpr bool kVhdi = false;
#endif
#ifdef RAWTREE_QCOW
inline constexpr bool kQcow = true;
#else
inline constexpr bool kQcow = false;
#endif
#ifdef RAWTREE_AFF
inline constexpr bool kAff = true;
#else
inline constexpr bool kAff = false;
#endif
