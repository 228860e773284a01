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

#include <string>

#include "platform/posix/ahead/prepared_copy.h"
#include "platform/posix/ahead/probes_ahead.h"

// Where a file copied ahead is made: in the open directory `into` (beside its
// namesake, or a staging directory), unnamed, or named after `destination`
// (see TemporaryFile).
struct AheadTemporary {
  int into = -1;
  bool unnamed = false;
  std::string destination;
  // Whether its file system may report a failed write only at a close, which
  // the copy then asks for before it counts as finished.
  bool closeMayReportWrites = true;
  // Whether the copy goes in place with a stand-in stamp until its content is
  // flushed (see durable_writes.h).
  bool stampWaitsForFlush = false;
};

// Copies the regular file `name` of the open directory `listed` into a new
// `temporary`, following `rules`. True with `prepared` finished; false when the
// file is not one to copy ahead (a sparse one is left to the walk) or a step
// failed, with nothing left open or on disk: the walk's own copy then meets
// what failed and reports it. An unnamed temporary the file system refuses
// sets `unnamedRefused`, and the file is copied in no other way.
bool CopyWholeAhead(int listed, const char* name, const AheadTemporary& temporary,
                    const CopyAheadRules& rules, PreparedCopy& prepared, bool& unnamedRefused);
