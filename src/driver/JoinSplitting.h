// Joins the per-step depth profiles of every dose-split implant set into one profile per
// declared set and projectile.
#pragma once

void JoinSplitting();
