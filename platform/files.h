// Whole-file reads and crash-safe whole-file replacement, for the few files the server
// rewrites in place (its configuration) and the folders it creates at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wexa {

enum class ReadStatus { ok, missing, error };

// Reads at most max bytes from the start of the file into out. On error, *why says why.
ReadStatus read_file_prefix(const std::string& path, size_t max, std::vector<uint8_t>* out,
                            std::string* why);

// Writes data to temp_path (same folder as path), flushes it to the disk and renames it over
// path, so that path holds either the old or the new contents whatever happens in between.
bool replace_file(const std::string& path, const std::string& temp_path, const void* data,
                  size_t n, std::string* why);

// Renames from over to (to is replaced when it exists).
bool rename_file(const std::string& from, const std::string& to, std::string* why);

// Creates one folder level; an existing folder counts as success.
bool make_folder(const std::string& path);

// True when a new file can be created at path (it is created and removed again).
bool can_create_file(const std::string& path, std::string* why);

// True when the path names the same file from any working folder: "/..." here, a drive
// ("C:/...") or a share ("//host/...") on Windows.
bool is_absolute_path(const std::string& path);

// What separates the folders of a list such as PATH: ':' here, ';' on Windows (where ':'
// follows a drive letter).
char path_list_separator();

// Writes the bytes to standard output and flushes them, holding the stream's own lock, so no
// other output of the process comes between them.
void write_stdout_whole(const std::string& bytes);

// From now on write_stdout_whole appends to the file at `path` in place of standard output: a
// service that the system's manager starts has no console. False when it cannot be opened.
bool send_output_to(const std::string& path);

}  // namespace wexa
