// The sizes the run asks for its pipes once the input shows it is bulk.
// They are the only sizes the confined run may set (sandbox_calls.h
// allows F_SETPIPE_SZ with these and no other), so both take them from
// here. Larger pipes let each side move more per system call, but their
// pages are the user's, shared with every other program: the run takes
// them only for a bulk text, keeps them until it ends, and adds at most
// 1 MiB to what it was given, all three sizes together. How they were
// chosen, and what they cost and bring: docs/performance.md.
#pragma once

inline constexpr int input_pipe_size = 256 * 1024;
inline constexpr int output_pipe_size = 512 * 1024;
inline constexpr int relay_pipe_size = 256 * 1024;

static_assert(input_pipe_size + output_pipe_size + relay_pipe_size <= 1024 * 1024);
