// The soak: the camera streams at 1980 x 1080 for a given time while a driver starts test
// writers that change sizes and stamps at random, sometimes hold the mutex for seconds and
// sometimes end holding it (the next writer takes it over abandoned). A line a minute reports
// samples, failures, the worst Stop, handles and committed memory.
#pragma once

namespace qz_test {

// Exit code 0 when nothing failed: no stall, no stream ended by itself, no failed Run or Stop,
// no sample of the wrong size.
int Soak(double minutes);

}  // namespace qz_test
