#pragma once

// For soaks and benchmarks only: Sleep returns at once, so that what a thread does between its
// sleeps can be run and measured on its own.
void SkipSleeps(bool skip);
