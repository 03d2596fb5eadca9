// Draws the depth profiles of the projectiles of the run in the doping-histogram window.
#pragma once

#include <string>

struct Plots;

// Reads the header of the profile "<folder>/.<name>_<species>" of every projectile of
// `projectiles` (atom numbers up to the first 0) and plots the profiles with the plot set-up text
// gpInit and the plot text gpPlot; with hardcopy set the plot is also printed to
// "<folder>/<name>.ps". Exit 300 when a profile is missing.
void ShowFinalState1D(const std::string& folder, const int* projectiles, const std::string& name,
                      const std::string& gpInit, const std::string& gpPlot, int hardcopy,
                      Plots& plots);
