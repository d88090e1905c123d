#pragma once
// Machine-wide claim of one of the ten port chunks in which a private desktop
// stack can run, so parallel workers each get their own instance.
#include <filesystem>
#include <optional>
#include <string>

namespace kav {

inline constexpr int NUM_CHUNKS = 10;
// A lock file older than this (seconds) belongs to a holder that is gone.
inline constexpr int DEV_CHUNK_STALE_SECONDS = 3600;

// The lowest free chunk (1..10), or nothing when all are held. Never waits
// for a chunk; a caller that wants one loops itself. Throws
// std::filesystem::filesystem_error when the data folder cannot be created.
std::optional<int> claim_dev_chunk();
// Removes chunk n's lock file; a chunk not held is no error.
void release_dev_chunk(int n);

// Lock file of chunk n in the desktop user data folder (whatever the profile
// of the caller, so every worktree and shell sees the same files).
std::filesystem::path dev_chunk_lock_path(int n);

std::string chunk_context_name(int n);     // dev-desktop-chunk<n>: the KAV_CONTEXT to use
std::string chunk_desktop_profile(int n);  // dev-chunk<n>: KAV_DESKTOP_PROFILE of the instance
std::string chunk_db_dir(int n);           // db-desktop-dev-chunk<n>: KAV_DB_DIR of the instance

}  // namespace kav
