#pragma once

// Compressed copies of engine files: a whole file copied into another named
// file, or into a stream inside another open file (backups), optionally
// compressed in 64 KB slices.
//
// Format ("KORVEL_COMP"), stand-alone as a whole file or embedded at some
// position of another file:
//   offset 0, 16 bytes: MD5 digest of the 11 characters "KORVEL_COMP"
//   offset 16, 1 byte:  compression level, 1 to 9
//   offset 17: chunks, each an int32 little-endian length L (1 to 131,072)
//   and L bytes of zlib output of one slice of the source; every slice but
//   the last is 65,536 bytes, the last 1 to 65,536.
// A stand-alone copy ends at the end of its file; an embedded copy has no
// end mark and is read by its uncompressed size. Level 0 writes the source
// bytes unchanged, and a reader that does not find the digest reads the
// bytes as such a plain copy.
//
// Readers trust nothing they read: a chunk length outside 1..131,072, a
// slice that inflates to more than 65,536 bytes or to nothing, a short
// slice before the last one, a copy cut short, or a total that differs from
// the expected size raise 15002 (KORVEL_UNCOMPRESS). The copy is checked in
// full before the first byte of the target is written, so a bad copy leaves
// the target as it was. A failed read raises 9217, a failed or short write
// 9218, each with the file's name. The targets of whole-file copies are
// cut to the bytes written and flushed to the disk.
//
// The routines hold the file locks of the files they read and write for
// the whole copy, and release their locks and buffers, and close what they
// opened, on every way out.

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/md5.h"
#include "storage/format/table_format.h"
#include "storage/io/base_file.h"

namespace korvel {

class TDataEngine;

// Progress: the caller's data, the name of the routine's first file (the
// source when writing a copy, the target when reading one) and a
// percentage. Called with 0 at the start, 100 at the end, and in between
// whenever the percentage has grown by at least the step.
using CopyProgressHandler =
    std::function<void(void* data, const std::string& fileName, std::int32_t percent)>;

inline constexpr char kCompressedCopyMark[] = "KORVEL_COMP";
inline constexpr std::size_t kCompressedCopyHeaderSize = kCopyHeaderSize;
inline constexpr std::int32_t kCompressedCopySliceSize = 65536;
inline constexpr std::int32_t kCompressedCopyMaxChunk = 131072;

// The 16-byte digest at the head of a compressed copy.
const TDigest& CompressedCopyDigest();

// Writes a copy of the whole source (from its start) into a file of that
// name in the disk or memory registry, at the level (0 to 9; other levels
// raise 15001). The copy is written and flushed under a temporary name in
// the target's directory and then takes the target's name in one step
// (platform::ReplaceFile on disk), so a failure at any point leaves an
// earlier file of that name as it was and no partial copy behind. 0, or the
// negated code of creating the copy or of replacing the target (-11013
// while the target is open).
std::int32_t CopyToFile(TDataEngine& engine, TBaseFile& source, std::int32_t sourceOpener,
                        std::int32_t step, const CopyProgressHandler& callback, void* data,
                        std::int32_t level, const std::string& targetName, bool memory);

// Fills the target (from its start; cut to the copy's length) with the
// copy held in the named file. 0, or the negated code of opening the
// source.
std::int32_t CopyFromFile(TDataEngine& engine, TBaseFile& target, std::int32_t targetOpener,
                          std::int32_t step, const CopyProgressHandler& callback, void* data,
                          const std::string& sourceName, bool memory);

// Writes a copy of the whole source into the target at the target opener's
// position, which ends after the copy. 0.
std::int32_t SaveToEngineFile(TDataEngine& engine, TBaseFile& source, std::int32_t sourceOpener,
                              std::int32_t step, const CopyProgressHandler& callback, void* data,
                              std::int32_t level, TBaseFile& target, std::int32_t targetOpener);

// Fills the target (from its start; cut to `size`) with the copy of `size`
// uncompressed bytes stored in the source at the source opener's position,
// which ends just after the copy. 0.
std::int32_t LoadFromEngineFile(TDataEngine& engine, TBaseFile& target, std::int32_t targetOpener,
                                std::int32_t step, const CopyProgressHandler& callback, void* data,
                                TBaseFile& source, std::int32_t sourceOpener, std::int64_t size);

// Moves the source opener past one stored copy of `size` uncompressed
// bytes, checking it on the way. 0.
std::int32_t SkipEngineFileCopy(TDataEngine& engine, TBaseFile& source, std::int32_t sourceOpener,
                                std::int64_t size);

}  // namespace korvel
