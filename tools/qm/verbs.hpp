#pragma once
// One small function per verb; the table in cli.cpp names them.
#include "core/base/result.hpp"
#include "tools/qm/args.hpp"

namespace qm::tool::verb {

// hooks the agents run
Status hook_stop(const Args&);
Status hook_input(const Args&);
Status hook_prompt(const Args&);
Status hook_progress(const Args&);
Status hook_unsent(const Args&);
Status hook_release(const Args&);
Status hook_codex_notify(const Args&);

// the attention door
Status door_owed(const Args&);
Status door_owed_dismiss(const Args&);
Status door_reply(const Args&);
Status door_goto(const Args&);
Status door_mute(const Args&);
Status door_device(const Args&);
Status door_volume(const Args&);
Status door_status(const Args&);
Status door_seen(const Args&);
Status door_next(const Args&);
Status door_prev(const Args&);
Status door_step(const Args&);
Status door_pane(const Args&);
Status door_side_pin(const Args&);
Status pill(const Args&);

// pane navigation bound to keys and hooks
Status viewing(const Args&);
Status size(const Args&);
Status repaint(const Args&);
Status lazy_start(const Args&);
Status bottom(const Args&);
Status jump(const Args&);
Status files(const Args&);
Status grab(const Args&);
Status keys(const Args&);
Status snap(const Args&);

// the worktree hooks Claude Code runs
Status worktree_create(const Args&);
Status worktree_remove(const Args&);

// the rest
Status mcp(const Args&);
Status dictate_watch(const Args&);

}  // namespace qm::tool::verb
