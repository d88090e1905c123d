#pragma once
// Handlers of the Platform's `kav` commands, by area; the table is in commands.cpp.
#include "cli/command.hpp"

namespace kav::platform {

using cli::Args;

void cmd_notes_tree(const Args& args);
void cmd_notes_page(const Args& args);
void cmd_notes_add_group(const Args& args);
void cmd_notes_add_book(const Args& args);
void cmd_notes_add_page(const Args& args);
void cmd_notes_patch_page(const Args& args);
void cmd_notes_move_book(const Args& args);
void cmd_notes_move_page(const Args& args);
void cmd_notes_patch_group(const Args& args);
void cmd_notes_patch_book(const Args& args);
void cmd_notes_delete_page(const Args& args);
void cmd_notes_delete_book(const Args& args);
void cmd_notes_delete_group(const Args& args);

void cmd_list_jobs(const Args& args);
void cmd_log_job(const Args& args);
void cmd_create_job(const Args& args);
void cmd_update_job(const Args& args);
void cmd_delete_job(const Args& args);
void cmd_dispatch_job(const Args& args);

}  // namespace kav::platform
