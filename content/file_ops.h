// Small whole-file operations of the content store: existence, removal, renaming, parent
// folders and the atomic replacement used for resume files. Paths use '/'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wexa::files {

// True when the path names something that opens read-only.
bool can_open(const std::string& path);

// True when the path names a regular file (complete content files and partial ones).
bool is_regular(const std::string& path);

// Size of a regular file in bytes, -1 when there is none.
int64_t size_of(const std::string& path);

// Removes a file; true when it is gone afterwards (absent counts as gone).
bool remove(const std::string& path);

// Renames, replacing an existing target in one step.
bool rename(const std::string& from, const std::string& to);

// Creates every missing parent folder of a file path, one level at a time.
bool make_parents(const std::string& path);

// Reads a whole file of at most max_bytes; false when it cannot be read or is larger.
bool read_all(const std::string& path, size_t max_bytes, std::vector<uint8_t>& out);

// Replaces the file with exactly these bytes: a temporary file beside it is written, flushed
// to disk and renamed over the old one, so a crash leaves the old or the new file, never a mix.
bool replace_atomically(const std::string& path, const uint8_t* data, size_t n);

// ---- Open content files, for positioned reads and writes (content/data_file.h) ----
// A handle is a small non-negative number, -1 for none; programs this one starts never get it.

// Opens for reading and writing; with create, a missing file is made, as the umask allows
// (a web server or another user of the media folder may need to read it). -1 on failure.
int open_read_write(const std::string& path, bool create);
int open_read_only(const std::string& path);
void close_file(int handle);
// Bytes written or read at offset, fewer only when the system refused the rest.
uint64_t write_at(int handle, uint64_t offset, const uint8_t* data, uint64_t n);
uint64_t read_at(int handle, uint64_t offset, uint8_t* buffer, uint64_t n);
// Puts the file's data on the disk.
void flush_data(int handle);

}  // namespace wexa::files
