// File and path helpers shared by every program. Paths use "/" separators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "date_time.h"

// Modes of what the programs create in the data tree: their account reads and writes, its
// group reads, others nothing (the program's umask may take more away, never give).
inline constexpr unsigned kDataDirMode = 0750;
inline constexpr unsigned kDataFileMode = 0640;

// Creates every missing level of the path; returns 0 or the errno of the first level that failed.
int forceDirs(const std::string& path);
// Deletes the files (not folders) of dir matching the mask ("*", "?" wildcards); stops at the
// first one that cannot be deleted; true when all were deleted.
bool deleteFiles(const std::string& dir, const std::string& mask);
// Deletes all files and subfolders, then the folder itself.
bool deleteTree(const std::string& dir);
// Overwrites the file with pseudo-random data (whole 16384-byte blocks covering its length),
// then deletes it. False when the file does not exist or cannot be deleted.
bool eraseFile(const std::string& path);
extern int eraseFilePasses;
// Renames (replacing the target, creating its folder) and flushes the target's folder. Across
// file systems: a durable copy (copyFile), and only then the source is removed, so a crash
// leaves the source or the complete target, never a part under the final name.
bool moveFile(const std::string& from, const std::string& to);
// The same without flushing the target's folder, for a caller that moves several files into one
// folder and flushes it once (syncFolder); the folder is created only when the rename finds it
// missing. The copy across file systems is as durable as moveFile's.
bool moveFileUnsynced(const std::string& from, const std::string& to);
// Copies content, modification time and permission bits through a temporary file that is
// flushed and renamed into place (durable_file.h); creates the target's folder.
bool copyFile(const std::string& from, const std::string& to);
// 0 for an empty path, -1 when missing, -2 when 2 GiB or larger.
int64_t fileSize(const std::string& path);
// Modification time, 0 when unavailable.
TDateTime fileTime(const std::string& path);
bool fileExists(const std::string& path);
bool dirExists(const std::string& path);
// Makes the file writable by its owner (the "clear attributes" of the shared folders).
void clearAttributes(const std::string& path);

// Path pieces with "/" as the separator.
std::string parentDir(std::string_view path);
std::string withBackslash(std::string_view path);     // appends "/" unless present
std::string withoutBackslash(std::string_view path);  // removes a trailing "/" except from "/"
std::string joinPath(std::string_view dir, std::string_view name);
std::string fileNameOf(std::string_view path);        // last component
std::string extractFileExt(std::string_view path);    // ".ext" of the last component or ""
std::string changeFileExt(std::string_view path, std::string_view ext);

// Whole-file helpers used by readers and writers of the shared folders.
bool readWholeFile(const std::string& path, std::string& data, int64_t maxSize = -1);
// Replaces the file through a temporary one and a rename, without flushing (for files that are
// cheap to lose, such as exports and test fixtures; data tree records use durable_file.h).
bool writeWholeFile(const std::string& path, std::string_view data);
// Does the name match a mask of "*" and "?" (case-sensitive).
bool matchesMask(std::string_view name, std::string_view mask);
