#pragma once

#include <cstdint>

// Gives path, and everything below it when it is a folder, to uid:gid. Nothing is followed: a
// symbolic link (the given path included) gets its own owner changed, and folders are entered only
// through descriptors opened without following links. The deepest entries change first, the given
// path last. Returns 0, or -1 with errno at the first failure, the rest of the tree left as it is;
// folders nested more than 256 levels below path end the walk with ELOOP.
int32_t QVChownRecursive(const char* path, uint32_t uid, uint32_t gid);
