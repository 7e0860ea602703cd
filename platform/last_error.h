#pragma once

// The calling thread's last OS error, in Windows error numbers. The engine was
// written against those numbers and maps them to its own codes in one routine
// (OsErrorToEngineError), so the file layer speaks them on every platform.

#include <cstdint>

namespace korvel::platform {

using OsError = std::uint32_t;

inline constexpr OsError kErrorSuccess = 0;
inline constexpr OsError kErrorInvalidFunction = 1;
inline constexpr OsError kErrorFileNotFound = 2;
inline constexpr OsError kErrorPathNotFound = 3;
inline constexpr OsError kErrorTooManyOpenFiles = 4;
inline constexpr OsError kErrorAccessDenied = 5;
inline constexpr OsError kErrorInvalidHandle = 6;
inline constexpr OsError kErrorNotEnoughMemory = 8;
inline constexpr OsError kErrorOutOfMemory = 14;
inline constexpr OsError kErrorInvalidDrive = 15;
inline constexpr OsError kErrorNotSameDevice = 17;
inline constexpr OsError kErrorNoMoreFiles = 18;
inline constexpr OsError kErrorSharingViolation = 32;
inline constexpr OsError kErrorLockViolation = 33;
inline constexpr OsError kErrorNotSupported = 50;
inline constexpr OsError kErrorNetworkAccessDenied = 65;
inline constexpr OsError kErrorFileExists = 80;
inline constexpr OsError kErrorInvalidParameter = 87;
inline constexpr OsError kErrorDiskFull = 112;
inline constexpr OsError kErrorInsufficientBuffer = 122;
inline constexpr OsError kErrorInvalidName = 123;
inline constexpr OsError kErrorNegativeSeek = 131;
inline constexpr OsError kErrorDirNotEmpty = 145;
inline constexpr OsError kErrorNotLocked = 158;
inline constexpr OsError kErrorAlreadyExists = 183;
inline constexpr OsError kErrorFilenameExcedRange = 206;
inline constexpr OsError kErrorFileTooLarge = 223;
inline constexpr OsError kErrorDirectory = 267;  // not a directory
inline constexpr OsError kErrorIoDevice = 1117;
inline constexpr OsError kErrorCantResolveFilename = 1921;

// Errors with no Windows counterpart keep the errno value under the
// "application-defined" bit, so they stay distinct and still map to the
// engine's unknown-OS-error code.
inline constexpr OsError kErrnoFlag = 0x20000000u;

OsError GetLastOsError();
void SetLastOsError(OsError error);

// The Windows number for an errno value. ENOENT becomes "file not found";
// callers that know a directory of the path is missing use
// kErrorPathNotFound themselves.
OsError OsErrorFromErrno(int errorNumber);

// Sets the thread's last error from an errno value and returns the mapped
// number.
OsError SetLastOsErrorFromErrno(int errorNumber);

}  // namespace korvel::platform
