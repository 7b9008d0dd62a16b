// Running a batch of independent pieces of work side by side, so that the
// waits of one (a flush to the disk, say) overlap the work of the others.
#pragma once

#include <cstddef>
#include <functional>

namespace velk {

// Runs work(0) ... work(count - 1), each exactly once, on at most `threads`
// threads, the calling one among them; returns when all have ended. Pieces
// start in index order but may end in any order. When no further thread can
// be started the calling thread runs what is left. The first exception a
// piece throws is thrown again here, once every piece has ended (the pieces
// not yet started then do not start).
void run_side_by_side(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work);

}  // namespace velk
