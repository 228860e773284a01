// Small files copied whole ahead of the walk, where the destination's requests
// wait.
//
// On a network share or a FUSE file system, each step of a small file's copy
// (making the temporary, writing it, setting its times, closing it) waits for
// an answer, and the copy is nothing but waiting. The threads that describe a
// waiting listing's entries ahead (stat_helper.h) therefore copy each small
// file the destination lacks whole, up to the point of putting it in place:
// the content, the permission bits, the times and, where the run may set
// them, the owner go into its temporary. Many such copies are in flight at
// once. The walk then only checks and puts each one in place under its name,
// in listing order; until then nothing is seen under the file's name, and a
// copy the walk never takes is removed with its batch.
#pragma once

#include "platform/posix/ahead/probes_ahead.h"

// Copies the regular file `name` of the open directory `listed` into a new
// temporary beside its namesake in the open directory `beside`, following
// `rules`, unnamed when `unnamedAllowed`. True with `opened` finished; false
// when the file is not one to copy ahead or a step failed, with nothing left
// open or on disk: the walk's own copy then meets what failed and reports it.
bool CopyWholeAhead(int listed, const char* name, int beside, const CopyAheadRules& rules,
                    bool unnamedAllowed, OpenedAhead& opened);
