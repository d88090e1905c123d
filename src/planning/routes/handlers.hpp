#pragma once
// Route handlers, one per row of the route table (routes/table.cpp). Each is
// a few lines: read the request through Call, call a domain function, turn
// its result into the reply.
#include "planning/routes/call.hpp"

namespace kav::planning::handlers {

using http::Response;

// service level
Response get_config(Call&);
Response post_project_rename(Call&);

// epics, stories, comments, summaries, context
Response get_epics(Call&);
Response get_epic(Call&);
Response post_epics(Call&);
Response patch_epic(Call&);
Response patch_epic_archive(Call&);
Response patch_epic_rename(Call&);
Response get_stories(Call&);
Response get_story(Call&);
Response post_stories(Call&);
Response patch_story(Call&);
Response patch_story_status(Call&);
Response patch_story_branch(Call&);
Response patch_story_priority(Call&);
Response patch_story_active(Call&);
Response get_comments(Call&);
Response get_story_comments(Call&);
Response post_story_comment(Call&);
Response get_task_summaries(Call&);
Response post_task_summaries(Call&);
Response get_context(Call&);
Response get_check_deps(Call&);

}  // namespace kav::planning::handlers
