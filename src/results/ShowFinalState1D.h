// Draws the depth profiles of the projectiles of the run in the doping-histogram window.
#pragma once

#include <string>

// Reads the header of every projectile's profile "<OutputDirectory>/.<name>_<species>" and plots
// the profiles with the plot set-up text gpInit and the plot text gpPlot; with hardcopy set the
// plot is also printed to "<OutputDirectory>/<name>.ps". Exit 300 when a profile is missing.
void ShowFinalState1D(const std::string& name, const std::string& gpInit, const std::string& gpPlot,
                      int hardcopy);
