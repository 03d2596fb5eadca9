// The stages of a run, called in order by the run sequence.
#pragma once

#include "config/Parameters.h"

struct Run;

// One warning on standard error for each table prefix (TABLES3DDIR, EDTDIR) that names an
// existing folder without a trailing '/' (the tables then go beside that folder).
void WarnAboutTablePrefixes();
// Set-up: model selection, plot pipes, seeding, axes, tables, layers, collision engine.
void SetUpRun(Run& run, char** argv, int buildTables, int openPipes);
// Copies the beam and dose values of an implant set (and its projectiles and rs0) into the run.
void CopyImplantSetValues(RunSetup& setup, const ImplantSet& set);
// Start of implant set `number` (1-based) from record `set`.
void BeginImplantSet(Run& run, const ImplantSet& set, int number);
// Follows one ion with its cascade.
void FollowRunIon(Run& run);
// Bookkeeping after one ion; returns the ion counter after its increment. Where the splitting
// depths are rebuilt, the profiles are written too, or left to WritePendingProfiles when
// `run.deferProfiles` is set.
unsigned AfterIon(Run& run);
// Writes the profiles that the last rebuild of the splitting depths left (nothing if none).
void WritePendingProfiles(Run& run);
// Statistics and final outputs of implant set `number`.
void ImplantSetSummary(Run& run, int number);
// Redraws the stored profiles of an earlier run.
void ShowOnly(Run& run);
