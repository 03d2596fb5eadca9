// Follows one implanted ion and, unless only the ion is simulated, its whole cascade.
#pragma once

void FollowIon();
